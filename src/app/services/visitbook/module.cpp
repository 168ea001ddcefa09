// Appointment rules: time range, closed weekdays, backdating, arrival time,
// the per-doctor slot lock and overlap test, overdue no-show marking,
// treatment completion into its own invoice, and appointment documents.
#include "internal.hpp"

namespace vb {

sup::Keep a_id, a_patient_id, a_doctor_user_id, a_start_at, a_end_at, a_status, a_arrived_at, a_deleted_at,
    a_patient_uid, a_global_uid, a_source_doctor_name, a_full_name, a_username, a_phone, a_global_file_no,
    a_medical_alerts, a_title, a_suggested_price, a_discount, a_executed_final_price, a_updated_at,
    a_treatment_plan_item_id, a_is_foreign, a_review, a_get;
sup::Keep s_scheduled, s_confirmed, s_arrived, s_in_treatment, s_no_show, s_cancelled, s_empty;

sup::Globals G;

py::object attr(py::handle obj, const sup::Keep &name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

long long id_of(py::handle v) {
    PyObject *o = v.ptr();
    if (PyLong_CheckExact(o)) {
        long long r = PyLong_AsLongLong(o);
        if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
        return r;
    }
    if (o == Py_None || !sup::truthy(o)) return 0;
    return sup::to_ll(o);
}

bool py_eq(py::handle a, py::handle b) { return sup::compare_bool(a, b, Py_EQ); }
bool py_lt(py::handle a, py::handle b) { return sup::compare_bool(a, b, Py_LT); }
bool py_gt(py::handle a, py::handle b) { return sup::compare_bool(a, b, Py_GT); }

py::object cmp(py::handle a, py::handle b, int op) { return sup::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }


static py::object make_http(int status, std::string_view detail) {
    return G("HTTPException")(status, sup::text(detail));
}

void http_error(int status, std::string_view detail) {
    py::object exc = make_http(status, detail);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void http_error_from(int status, std::string_view detail, const py::error_already_set &cause) {
    py::object exc = make_http(status, detail);
    PyObject *value = cause.value().ptr();
    if (value) {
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
        if (!tb) PyException_SetTraceback(value, e.trace().ptr());
        Py_XDECREF(tb);
    }
    PyObject *previous = PyErr_GetHandledException();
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

}  // namespace vb

using namespace vb;

namespace {

void intern(sup::Keep &k, const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    k.set(py::reinterpret_steal<py::object>(s));
}

}  // namespace

SUP_MODULE(visitbook, "Appointment rules, treatment completion and appointment documents.") {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    G.bind(m);

    sup::bind_names(m, "app.gatekit",
                    "Appointment Invoice InvoiceItem TreatmentPlanItem Patient User Session select sql_text "
                    "HTTPException datetime serialize_model utc_now_naive _parse_iso_local _now_local_naive "
                    "_setting_int _setting_bool");
    sup::bind_names(m, "datetime", "timedelta");
    sup::bind_names(m, "app.constants", "APPOINTMENT_SLOT_LOCK_NAMESPACE");
    sup::bind_names(m, "app.logging_utils", "log_exception");
    sup::bind_names(m, "app.cache", "invalidate_prefix");
    sup::bind_names(m, "app.services.rostergrid", "is_clinic_closed");
    sup::bind_names(m, "app.services.tillcore", "lock_treatment_billing_item invoice_totals");
    sup::bind_names(m, "app.services.ledgerlens", "_apply_credit_to_open_invoices");
    sup::bind_names(m, "app.services.chartrelay", "ownership_for_record");

    intern(a_id, "id");
    intern(a_patient_id, "patient_id");
    intern(a_doctor_user_id, "doctor_user_id");
    intern(a_start_at, "start_at");
    intern(a_end_at, "end_at");
    intern(a_status, "status");
    intern(a_arrived_at, "arrived_at");
    intern(a_deleted_at, "deleted_at");
    intern(a_patient_uid, "patient_uid");
    intern(a_global_uid, "global_uid");
    intern(a_source_doctor_name, "source_doctor_name");
    intern(a_full_name, "full_name");
    intern(a_username, "username");
    intern(a_phone, "phone");
    intern(a_global_file_no, "global_file_no");
    intern(a_medical_alerts, "medical_alerts");
    intern(a_title, "title");
    intern(a_suggested_price, "suggested_price");
    intern(a_discount, "discount");
    intern(a_executed_final_price, "executed_final_price");
    intern(a_updated_at, "updated_at");
    intern(a_treatment_plan_item_id, "treatment_plan_item_id");
    intern(a_is_foreign, "is_foreign");
    intern(a_review, "review");
    intern(a_get, "get");
    intern(s_scheduled, "Scheduled");
    intern(s_confirmed, "Confirmed");
    intern(s_arrived, "Arrived");
    intern(s_in_treatment, "In Treatment");
    intern(s_no_show, "No-show");
    intern(s_cancelled, "Cancelled");
    intern(s_empty, "");

    register_time_rules(m);
    register_slots(m);
    register_no_show(m);
    register_completion(m);
    register_documents(m);
}
