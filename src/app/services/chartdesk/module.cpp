// Patient records: field rules, phone keys and the duplicate search, the first
// local file number and its lock, local file-number allocation, patient
// creation with retry, and the guarded permanent deletion of a patient.
#include "internal.hpp"

#include <string>

namespace chartdesk {

// Loading publishes the host's names as attributes of the module, copies them into st, and then
// lets each source file register its functions. The shared code reaches host objects in two ways:
// st holds what was there at load, while G looks a name up in the module when a call runs. The
// http_error helpers build their exception from st, so they work only once the module body has
// filled it.
State st;
sup::Globals G;

namespace {
// Sets the instance as Python's current error under its own type, then throws the C++ exception
// that carries it back to the interpreter.
[[noreturn]] void throw_instance(py::object exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}
}  // namespace

void http_error(int status, std::string_view detail) { throw_instance(st.HTTPException.call(status, sup::text(detail))); }
void http_error(int status) { throw_instance(st.HTTPException.call(status)); }

}  // namespace chartdesk

using namespace chartdesk;

SUP_MODULE(chartdesk, "Patient records and local file numbers.") {
    // Gives G the module whose names it looks up, as create_patient_with_retry does for
    // next_patient_file_no.
    G.bind(m);

    sup::bind_names(m, st.gatekit,
                    "Appointment Attachment AuditLog DiagnosisRecord Expense Invoice InvoiceItem Patient "
                    "PatientFamilyLink PatientFileAlias Payment Prescription PrescriptionItem SystemSetting ToothEntry "
                    "TreatmentPlanItem WhatsAppMessageLog Session select delete func HTTPException get_setting "
                    "set_setting _scalar_ids utc_now_naive json os");
    sup::bind_names(m, st.models, "PrescriptionAftercareItem TreatmentInventoryConsumption");
    sup::bind_names(m, st.dialnorm, "normalize_phone_key equivalent_phone_digit_keys");
    sup::bind_names(m, st.tillcore, "invoice_totals");
    sup::bind_names(m, st.constants, "INTERNAL_CREDIT_PAYMENT_METHOD PATIENT_CREDIT_NOTES");
    m.attr("or_") = st.sqlalchemy.attr("or_");
    m.attr("IntegrityError") = st.exc.attr("IntegrityError");

    // Read back from the module, so the names must be bound above first. Some fields differ from
    // the attribute they hold: scalar_ids takes _scalar_ids, and delete_ takes delete.
    st.HTTPException.set(m.attr("HTTPException"));
    st.get_setting.set(m.attr("get_setting"));
    st.set_setting.set(m.attr("set_setting"));
    st.scalar_ids.set(m.attr("_scalar_ids"));
    st.utc_now_naive.set(m.attr("utc_now_naive"));
    st.select.set(m.attr("select"));
    st.delete_.set(m.attr("delete"));
    st.func.set(m.attr("func"));
    st.or_.set(m.attr("or_"));
    st.IntegrityError.set(m.attr("IntegrityError"));
    st.normalize_phone_key.set(m.attr("normalize_phone_key"));
    st.equivalent_phone_digit_keys.set(m.attr("equivalent_phone_digit_keys"));
    st.invoice_totals.set(m.attr("invoice_totals"));
    st.credit_notes.set(m.attr("PATIENT_CREDIT_NOTES"));
    st.internal_credit_method.set(m.attr("INTERNAL_CREDIT_PAYMENT_METHOD"));

    st.Patient.set(m.attr("Patient"));
    st.SystemSetting.set(m.attr("SystemSetting"));
    st.PatientFileAlias.set(m.attr("PatientFileAlias"));
    st.Invoice.set(m.attr("Invoice"));
    st.Payment.set(m.attr("Payment"));
    st.InvoiceItem.set(m.attr("InvoiceItem"));
    st.Prescription.set(m.attr("Prescription"));
    st.PrescriptionItem.set(m.attr("PrescriptionItem"));
    st.PrescriptionAftercareItem.set(m.attr("PrescriptionAftercareItem"));
    st.Appointment.set(m.attr("Appointment"));
    st.WhatsAppMessageLog.set(m.attr("WhatsAppMessageLog"));
    st.Expense.set(m.attr("Expense"));
    st.ToothEntry.set(m.attr("ToothEntry"));
    st.DiagnosisRecord.set(m.attr("DiagnosisRecord"));
    st.TreatmentPlanItem.set(m.attr("TreatmentPlanItem"));
    st.TreatmentInventoryConsumption.set(m.attr("TreatmentInventoryConsumption"));
    st.PatientFamilyLink.set(m.attr("PatientFamilyLink"));
    st.Attachment.set(m.attr("Attachment"));
    st.AuditLog.set(m.attr("AuditLog"));

    // The registrations come last because some build their SQL statements at once:
    // register_numbers and register_create read st.select and the models while the module loads. A
    // model added for such a statement has to be set above this point.
    register_fields(m);
    register_phones(m);
    register_numbers(m);
    register_create(m);
    register_remove(m);
}
