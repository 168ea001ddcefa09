// Appointment rules: time range, closed weekdays, backdating, arrival time,
// the per-doctor slot lock and overlap test, overdue no-show marking,
// treatment completion into its own invoice, and appointment documents.
#include "internal.hpp"

namespace visitbook {

// Holds what the module's source files share, raises and logs Python exceptions for them, and
// fills the module on import. Initialisation attaches `G`, binds the imported names, then lets
// each source file register its functions, which look those names up through `G` when they run.
// Errors travel as pybind11's error_already_set: the http_error pair throws a new one, and
// log_handled reports one that a caller has caught.
sup::Globals G;

namespace {

py::object make_http(int status, std::string_view detail) {
    return G("HTTPException")(status, sup::text(detail));
}

}  // namespace

// The Python error must be set before the throw, because error_already_set picks up the pending
// error when it is constructed.
void http_error(int status, std::string_view detail) {
    py::object exc = make_http(status, detail);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void http_error_from(int status, std::string_view detail, const py::error_already_set &cause) {
    py::object exc = make_http(status, detail);
    PyObject *value = cause.value().ptr();
    if (value) {
        // PyException_SetContext and PyException_SetCause each steal a reference, so each gets a
        // new one of its own.
        PyException_SetContext(exc.ptr(), Py_NewRef(value));
        PyException_SetCause(exc.ptr(), Py_NewRef(value));
    }
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

bool is_http_exception(const py::error_already_set &e) { return sup::error_matches(e, G("HTTPException")); }

void log_handled(const py::error_already_set &e, const char *event, py::dict fields) {
    PyObject *value = e.value().ptr();
    if (value && e.trace()) {
        PyObject *tb = PyException_GetTraceback(value);
        // A traceback held beside the exception is attached to it here, unless the exception
        // already carries one.
        if (!tb) PyException_SetTraceback(value, e.trace().ptr());
        Py_XDECREF(tb);
    }
    PyObject *previous = PyErr_GetHandledException();
    // Makes `e` what sys.exc_info() reports during the log call; Restore puts the previous
    // exception back even when that call throws.
    PyErr_SetHandledException(value ? value : Py_None);
    struct Restore {
        PyObject *prev;
        ~Restore() {
            PyErr_SetHandledException(prev ? prev : Py_None);
            Py_XDECREF(prev);
        }
    } restore{previous};
    py::tuple args = py::make_tuple(py::str(event));
    sup::steal(PyObject_Call(G("log_exception").ptr(), args.ptr(), fields.ptr()));
}

}  // namespace visitbook

using namespace visitbook;

namespace visitbook {
State st;
}  // namespace visitbook

SUP_MODULE(visitbook, "Appointment rules, treatment completion and appointment documents.") {
    // The macro leaves PyDateTimeAPI null with a Python error set when the import fails, so the
    // test must come straight after it.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    G.bind(m);

    sup::bind_names(m, st.gatekit,
                    "Appointment Invoice InvoiceItem TreatmentPlanItem Patient User Session select sql_text "
                    "HTTPException datetime serialize_model utc_now_naive _parse_iso_local _now_local_naive "
                    "_setting_int _setting_bool");
    sup::bind_names(m, st.datetime, "timedelta");
    sup::bind_names(m, st.constants, "APPOINTMENT_SLOT_LOCK_NAMESPACE");
    sup::bind_names(m, st.logging_utils, "log_exception");
    sup::bind_names(m, st.cache, "invalidate_prefix");
    sup::bind_names(m, st.rostergrid, "is_clinic_closed");
    sup::bind_names(m, st.tillcore, "lock_treatment_billing_item invoice_totals");
    sup::bind_names(m, st.ledgerlens, "_apply_credit_to_open_invoices");
    sup::bind_names(m, st.chartrelay, "ownership_for_record _capture_refusal");

    register_time_rules(m);
    register_slots(m);
    register_no_show(m);
    register_completion(m);
    register_documents(m);
}
