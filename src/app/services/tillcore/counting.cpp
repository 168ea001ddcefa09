// Which payments count toward their invoice's paid amount, and the billing
// lock of a treatment-plan item.
#include "state.hpp"

namespace tillcore {

// is_reversed is looked at only on reversal rows, so an ordinary payment that has been reversed
// still counts here. A row lacking the is_reversal attribute is treated as an ordinary payment.
bool payment_counts(py::handle pay) {
    if (pay.is_none()) return false;
    if (!sup::truthy(sup::getattr_or_none(pay, "is_reversal"))) return true;
    return !sup::truthy(sup::getattr_or_none(pay, "is_reversed"));
}

namespace {

py::object counts_toward_invoice_paid(py::handle pay) { return py::bool_(payment_counts(pay)); }

py::object lock_treatment_billing_item(py::handle session, py::handle treatment_item_id) {
    long long id = sup::ll_or_zero(treatment_item_id);
    // Leaves before any statement is sent, so unusable ids never end up sharing one lock on key 0.
    if (id <= 0) return py::none();
    // The namespace is the first key and the item id the second. The lock belongs to the
    // transaction, so there is no matching unlock call.
    sup::advisory_xact_lock2(session, st.lock_namespace.get(), py::int_(id));
    return py::none();
}

}  // namespace

void register_counting(py::module_ &m) {
    sup::def(m, "lock_treatment_billing_item(session, treatment_item_id)", &lock_treatment_billing_item,
             "Takes the transaction lock that serialises billing changes of one treatment item (on\n"
             "PostgreSQL; nothing elsewhere, nothing for an id not above zero). Returns None. Raises\n"
             "the lock statement's errors.");
    // Both Python names are bound to the same function.
    sup::def(m, "_counts_toward_invoice_paid(pay)", &counts_toward_invoice_paid);
    sup::def(m, "payment_counts_toward_invoice_paid(pay)", &counts_toward_invoice_paid,
             "Returns whether a payment counts in its invoice's paid total: any payment but a\n"
             "reversal row whose reversal was itself reversed; False for None. Raises nothing\n"
             "ordinary.");
}

}  // namespace tillcore
