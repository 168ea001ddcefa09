// Patient records: field rules, phone keys and the duplicate search, the first
// local file number and its lock, local file-number allocation, patient
// creation with retry, and the guarded permanent deletion of a patient.
#include "internal.hpp"

#include <string>

namespace chartdesk {

sup::Keep g_HTTPException;
sup::Keep g_get_setting, g_set_setting, g_scalar_ids, g_utc_now_naive;
sup::Keep g_select, g_delete, g_func, g_or;
sup::Keep g_IntegrityError;
sup::Keep g_normalize_phone_key, g_equivalent_phone_digit_keys;
sup::Keep g_invoice_totals;
sup::Keep g_runtime_paths;
sup::Keep g_credit_notes, g_internal_credit_method;
sup::Keep g_Patient, g_SystemSetting, g_PatientFileAlias, g_Invoice, g_Payment, g_InvoiceItem, g_Prescription,
    g_PrescriptionItem, g_PrescriptionAftercareItem, g_Appointment, g_WhatsAppMessageLog, g_Expense, g_ToothEntry,
    g_DiagnosisRecord, g_TreatmentPlanItem, g_PatientFamilyLink, g_Attachment, g_AuditLog;

sup::Globals G;

namespace {
[[noreturn]] void throw_instance(py::object exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}
}  // namespace

void http_error(int status, std::string_view detail) { throw_instance(g_HTTPException.call(status, sup::text(detail))); }
void http_error(int status) { throw_instance(g_HTTPException.call(status)); }

py::str text_form(py::handle v) { return sup::strip(sup::str_or_empty(v)); }

bool all_digits(py::handle s) {
    PyObject *o = s.ptr();
    if (!PyUnicode_Check(o)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    if (n == 0) return false;
    int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

bool contains(py::handle haystack, const char *needle) {
    py::str n(needle);
    int r = PySequence_Contains(haystack.ptr(), n.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

namespace {
py::object rich(py::handle a, py::handle b, int op) { return sup::compare(a, b, op); }
bool rich_bool(py::handle a, py::handle b, int op) { return sup::compare_bool(a, b, op); }
}  // namespace

py::object x_eq(py::handle a, py::handle b) { return rich(a, b, Py_EQ); }
py::object x_ne(py::handle a, py::handle b) { return rich(a, b, Py_NE); }
py::object x_ge(py::handle a, py::handle b) { return rich(a, b, Py_GE); }
py::object x_in(py::handle column, py::handle values) { return column.attr("in_")(values); }
py::object col(const sup::Keep &model, const char *name) { return sup::getattr(model.get(), name); }
py::object select_(py::handle what) { return g_select.call(what); }
bool py_lt(py::handle a, py::handle b) { return rich_bool(a, b, Py_LT); }
bool py_gt(py::handle a, py::handle b) { return rich_bool(a, b, Py_GT); }
bool py_eq(py::handle a, py::handle b) { return rich_bool(a, b, Py_EQ); }
py::object py_add(py::handle a, long long b) {
    py::int_ n(b);
    return sup::steal(PyNumber_Add(a.ptr(), n.ptr()));
}

namespace {

void keep(sup::Keep &k, py::module_ &m, const char *name) { k.set(m.attr(name)); }
}  // namespace

}  // namespace chartdesk

using namespace chartdesk;

SUP_MODULE(chartdesk, "Patient records and local file numbers.") {
    G.bind(m);

    sup::bind_names(m, "app.gatekit",
                    "Appointment Attachment AuditLog DiagnosisRecord Expense Invoice InvoiceItem Patient "
                    "PatientFamilyLink PatientFileAlias Payment Prescription PrescriptionItem SystemSetting ToothEntry "
                    "TreatmentPlanItem WhatsAppMessageLog Session select delete func HTTPException get_setting "
                    "set_setting _scalar_ids utc_now_naive json os");
    sup::bind_names(m, "app.models", "PrescriptionAftercareItem");
    sup::bind_names(m, "app.dialnorm", "normalize_phone_key equivalent_phone_digit_keys");
    sup::bind_names(m, "app.services.tillcore", "invoice_totals");
    sup::bind_names(m, "app.constants", "INTERNAL_CREDIT_PAYMENT_METHOD PATIENT_CREDIT_NOTES");
    m.attr("or_") = sup::import("sqlalchemy", "or_");
    m.attr("IntegrityError") = sup::import("sqlalchemy.exc", "IntegrityError");

    keep(g_HTTPException, m, "HTTPException");
    keep(g_get_setting, m, "get_setting");
    keep(g_set_setting, m, "set_setting");
    keep(g_scalar_ids, m, "_scalar_ids");
    keep(g_utc_now_naive, m, "utc_now_naive");
    keep(g_select, m, "select");
    keep(g_delete, m, "delete");
    keep(g_func, m, "func");
    keep(g_or, m, "or_");
    keep(g_IntegrityError, m, "IntegrityError");
    keep(g_normalize_phone_key, m, "normalize_phone_key");
    keep(g_equivalent_phone_digit_keys, m, "equivalent_phone_digit_keys");
    keep(g_invoice_totals, m, "invoice_totals");
    keep(g_credit_notes, m, "PATIENT_CREDIT_NOTES");
    keep(g_internal_credit_method, m, "INTERNAL_CREDIT_PAYMENT_METHOD");
    g_runtime_paths.set(sup::import("app.runtime_paths"));

    keep(g_Patient, m, "Patient");
    keep(g_SystemSetting, m, "SystemSetting");
    keep(g_PatientFileAlias, m, "PatientFileAlias");
    keep(g_Invoice, m, "Invoice");
    keep(g_Payment, m, "Payment");
    keep(g_InvoiceItem, m, "InvoiceItem");
    keep(g_Prescription, m, "Prescription");
    keep(g_PrescriptionItem, m, "PrescriptionItem");
    keep(g_PrescriptionAftercareItem, m, "PrescriptionAftercareItem");
    keep(g_Appointment, m, "Appointment");
    keep(g_WhatsAppMessageLog, m, "WhatsAppMessageLog");
    keep(g_Expense, m, "Expense");
    keep(g_ToothEntry, m, "ToothEntry");
    keep(g_DiagnosisRecord, m, "DiagnosisRecord");
    keep(g_TreatmentPlanItem, m, "TreatmentPlanItem");
    keep(g_PatientFamilyLink, m, "PatientFamilyLink");
    keep(g_Attachment, m, "Attachment");
    keep(g_AuditLog, m, "AuditLog");

    register_fields(m);
    register_phones(m);
    register_numbers(m);
    register_create(m);
    register_remove(m);
}
