// Finance reporting and patient credit: payment days and row rules, range
// queries, patient credit and its use on open invoices, payment history,
// collections, cash flow, production, treatment summaries, debtors,
// creditors and unpaid invoices.
#include "internal.hpp"

namespace ledgerlens {

// Defined here once for the whole module; internal.hpp declares both objects extern. The Keep
// members of st get their values in the module body below, so functions that read them depend on
// that body having run.
State st;
sup::Globals G;


}  // namespace ledgerlens

using namespace ledgerlens;

// The module's own globals are read at call time (G), so replaced names are seen.
SUP_MODULE(ledgerlens, "Finance reporting and patient credit.") {
    G.bind(m);

    sup::bind_names(m, st.typing, "Any Dict List Optional");
    sup::bind_names(m, st.datetime, "date datetime timedelta");
    sup::bind_names(m, st.fastapi, "Query");
    sup::bind_names(m, st.constants,
                    "PATIENT_CREDIT_NOTES INTERNAL_CREDIT_PAYMENT_METHOD PATIENT_CREDIT_APPLIED_NOTE "
                    "PATIENT_CREDIT_USED_NOTE_PREFIX PATIENT_CREDIT_REFUND_NOTE_PREFIX FINANCIAL_CREDIT_LOCK_NAMESPACE");
    sup::bind_names(m, st.gatekit,
                    "Session select func Depends get_session HTTPException Patient Invoice InvoiceItem Payment "
                    "TreatmentPlanItem Expense _date_range_start_end_utc _now_local_naive _utc_naive_to_local_naive");
    // In each pair the left side is the name this module gets and the right side the name read
    // from the source: the transfer test is later read back as _is_internal_credit_transfer.
    sup::bind_names(m, st.tillbalance, "_is_internal_credit_transfer=is_internal_credit_transfer_payment");
    sup::bind_names(m, st.tillcore,
                    "_invoice_totals=invoice_totals _invoice_totals_many=invoice_totals_many "
                    "_finance_invoice_is_exam_fee=_invoice_is_exam_fee");

    // These reads need the names bound above. They hold the objects as they are at load, so a
    // later replacement in the module is seen through G and not through st.
    st.credit_notes.set(m.attr("PATIENT_CREDIT_NOTES"));
    st.Patient.set(m.attr("Patient"));
    st.Invoice.set(m.attr("Invoice"));
    st.InvoiceItem.set(m.attr("InvoiceItem"));
    st.Payment.set(m.attr("Payment"));
    st.TreatmentPlanItem.set(m.attr("TreatmentPlanItem"));
    st.Expense.set(m.attr("Expense"));
    st.select.set(m.attr("select"));
    st.func.set(m.attr("func"));
    // Kept for identity tests: collected_in_range and debtors_fn compare them with the current
    // global and take their shortcut while both are the same object.
    st.transfer_test.set(m.attr("_is_internal_credit_transfer"));
    st.exam_fee_test.set(m.attr("_finance_invoice_is_exam_fee"));
    st.exam_fee_notes.set(st.tillcore.attr("_EXAM_FEE_NOTE_PREFIX") + py::str(":"));

    py::object sa = st.sqlalchemy.obj();
    st.cast.set(sa.attr("cast"));
    st.String.set(sa.attr("String"));
    st.and_.set(sa.attr("and_"));
    st.or_.set(sa.attr("or_"));

    py::object namedtuple = st.collections.attr("namedtuple");
    // The module argument sets the class's __module__, by which pickle finds it again.
    m.attr("_PatientPaymentRow") = namedtuple("_PatientPaymentRow", py::make_tuple("is_reversal", "is_reversed"),
                                              "module"_a = "app.services.ledgerlens");
    m.attr("_InvoiceMeta") = namedtuple("_InvoiceMeta", py::make_tuple("notes"), "module"_a = "app.services.ledgerlens");

    // Registered last, as signatures name Query, Depends, Session and get_session, which are bound
    // above.
    register_dates(m);
    register_ranges(m);
    register_credit(m);
    register_history(m);
    register_collections(m);
    register_summaries(m);
    register_reports(m);
}
