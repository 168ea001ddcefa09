// Invoice accounting core: which payments count, the treatment billing lock,
// exam-fee payments carried over to the patient's live exam-fee invoice,
// invoice totals and status, payment allocation per invoice item, treatment
// billing totals and payment labels.
#include "state.hpp"

namespace tillcore {

State st;

}  // namespace tillcore

using namespace tillcore;

SUP_MODULE(tillcore, "Invoice accounting: totals, paid-counting, status, allocation and the billing lock.") {
    m.attr("_PAID_EPSILON") = kPaidEpsilon;
    m.attr("_EXAM_FEE_NOTE_PREFIX") = kExamFeePrefix;

    sup::bind_names(m, st.constants, "PATIENT_CREDIT_NOTES TREATMENT_BILLING_LOCK_NAMESPACE");
    sup::bind_names(m, st.gatekit, "Session select func sql_text Invoice InvoiceItem Payment TreatmentPlanItem");
    sup::bind_names(m, st.tendersplit, "allocate_invoice_item_payments allocate_invoice_payment_events");
    st.credit_notes.set(m.attr("PATIENT_CREDIT_NOTES"));
    st.lock_namespace.set(m.attr("TREATMENT_BILLING_LOCK_NAMESPACE"));
    st.select.set(m.attr("select"));
    st.Invoice.set(m.attr("Invoice"));
    st.InvoiceItem.set(m.attr("InvoiceItem"));
    st.Payment.set(m.attr("Payment"));
    st.TreatmentPlanItem.set(m.attr("TreatmentPlanItem"));
    st.allocate_invoice_item_payments.set(m.attr("allocate_invoice_item_payments"));
    st.allocate_invoice_payment_events.set(m.attr("allocate_invoice_payment_events"));

    register_counting(m);
    register_exam_fee(m);
    register_totals(m);
    register_allocation(m);
    register_billing(m);
    register_labels(m);
}
