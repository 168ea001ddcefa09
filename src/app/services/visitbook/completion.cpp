// Treatment completion: a finished treatment-plan item billed through its
// own invoice with one line, under the item's billing lock, with the
// patient's credit applied, as one transaction.
#include "internal.hpp"

#include <sup/rollback.hpp>

#include <cmath>
#include <string>

namespace visitbook {

using namespace pybind11::literals;

namespace {

// Threshold for calling an invoice partly paid: the paid total must exceed it, so a zero total
// with float noise such as 1e-09 still counts as nothing paid.
constexpr double kPaidEpsilon = 1e-06;
constexpr const char *kBadPrice = "القيمة المالية للعلاج غير صالحة";
constexpr const char *kBadFinal = "القيمة النهائية للعلاج غير صالحة";
constexpr const char *kFailed = "فشل إنشاء فاتورة الإجراء تلقائياً، لم يتم حفظ فاتورة جزئية";

// A usable amount is finite and not negative; zero passes, so a free treatment can still be
// billed. NaN needs the isfinite test, because the comparison with 0.0 alone would let it through.
bool usable(double v) { return std::isfinite(v) && !(v < 0.0); }


py::dict fields_of(py::handle patient_id, long long item_id) {
    return py::dict("patient_id"_a = patient_id, "treatment_item_id"_a = py::int_(item_id));
}

// The guarded transaction: everything from settling the price to the commit.
py::object bill(py::handle session, py::handle item, py::handle actor_id, long long item_id, bool commit) {
    // The price is settled only while it is None; an already recorded final price, even 0, is kept
    // and the discount is not taken off it again.
    if (sup::getattr_or_none(item, "executed_final_price").is_none()) {
        double suggested = sup::float_or_zero(sup::getattr_or_none(item, "suggested_price"));
        double discount = sup::float_or_zero(sup::getattr_or_none(item, "discount"));
        if (!usable(suggested) || !usable(discount)) http_error(400, kBadPrice);
        double final_price = suggested - discount;
        // A discount larger than the price gives a free treatment instead of a negative invoice:
        // 100 less 30 bills 70, while 50 less 80 gives -30 and bills 0.
        if (final_price < 0.0) final_price = 0.0;
        sup::setattr(item, "executed_final_price", py::float_(final_price));
        sup::setattr(item, "updated_at", G("utc_now_naive")());
        session.attr("add")(item);
        session.attr("flush")();
    }
    // Read back from the item so that a price settled above and one recorded earlier go through
    // the same check.
    double final_price = sup::float_or_zero(sup::getattr_or_none(item, "executed_final_price"));
    if (!usable(final_price)) http_error(400, kBadFinal);

    py::object patient_id = sup::getattr_or_none(item, n_patient_id);
    py::object invoice = G("Invoice")("patient_id"_a = patient_id, "discount"_a = 0.0,
                                      "notes"_a = py::str("Auto from treatment #" + std::to_string(item_id)),
                                      "status"_a = "Open");
    session.attr("add")(invoice);
    // The flush makes the database assign the invoice its id, which the line below needs for
    // invoice_id.
    session.attr("flush")();

    // A missing doctor reads as 0 here and is stored as None on the line, so no reference to a
    // user with id 0 is written.
    long long doctor = sup::ll_or_zero(sup::getattr_or_none(item, n_doctor_user_id));
    py::object line = G("InvoiceItem")(
        "invoice_id"_a = sup::getattr_or_none(invoice, n_id), "description"_a = sup::getattr_or_none(item, "title"),
        "qty"_a = 1.0, "unit_price"_a = py::float_(final_price), "treatment_plan_item_id"_a = py::int_(item_id),
        "doctor_user_id"_a = doctor ? py::object(py::int_(doctor)) : py::none());
    session.attr("add")(line);
    // The line must be in the database before the totals are computed for this invoice id.
    session.attr("flush")();

    py::object totals = G("invoice_totals")(session, sup::getattr_or_none(invoice, n_id));
    double balance = sup::round2(sup::float_or_zero(sup::mapping_get(totals, "balance")));
    double paid = sup::round2(sup::float_or_zero(sup::mapping_get(totals, "paid")));
    // The balance is tested first, so a free treatment becomes Paid although nothing was paid.
    // With a price of 70, paid 20 and balance 50 give Partially Paid; paid 0 and balance 70 give
    // Open.
    const char *status = balance <= 0.0 ? "Paid" : paid > kPaidEpsilon ? "Partially Paid" : "Open";
    sup::setattr(invoice, n_status, py::str(status));
    session.attr("add")(invoice);
    session.attr("flush")();

    // Passing commit=False keeps the credit inside this transaction, so it is saved or undone
    // together with the invoice.
    G("_apply_credit_to_open_invoices")(session, patient_id, actor_id, "commit"_a = false);

    if (commit)
        session.attr("commit")();
    else
        session.attr("flush")();
    return invoice;
}

// After the commit the invoice is saved: a failure to refresh the records or
// to drop the cached reports is logged, never reported as a lost invoice.
void after_commit(py::handle session, py::handle item, py::handle invoice, py::handle patient_id, long long item_id) {
    try {
        session.attr("refresh")(item);
        session.attr("refresh")(invoice);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        log_handled(e, "auto_treatment_billing_refresh_failed", fields_of(patient_id, item_id));
        // The rollback clears the failed refresh from the session. It can't take back the invoice,
        // which is already committed, and an ordinary failure of the rollback itself is swallowed
        // for the same reason.
        try {
            session.attr("rollback")();
        } catch (py::error_already_set &again) {
            if (!sup::is_ordinary(again)) throw;
        }
    }
    // A separate try, so the cached reports are dropped even when the refresh above failed.
    try {
        G("invalidate_prefix")("reports");
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        log_handled(e, "auto_treatment_billing_cache_invalidation_failed", fields_of(patient_id, item_id));
    }
}

py::object complete_treatment_item(py::handle session, py::handle item, py::handle actor_id, py::handle commit_flag) {
    long long item_id = sup::ll_or_zero(sup::getattr_or_none(item, n_id));
    // The lock comes before the search for an existing line; in the other order, two concurrent
    // calls could both find none and bill the item twice.
    G("lock_treatment_billing_item")(session, py::int_(item_id));

    py::object IIt = G("InvoiceItem");
    py::object billed =
        sup::where(G("select")(IIt), {sup::sql_eq(IIt.attr("treatment_plan_item_id"), py::int_(item_id))});
    if (!sup::first(session, billed.attr("limit")(1)).is_none()) return py::none();

    bool commit = sup::truthy(commit_flag);
    // Read before billing starts, so the error log below need not load it from an item whose
    // session has just failed or been rolled back.
    py::object patient_id = sup::getattr_or_none(item, n_patient_id);
    py::object invoice;
    try {
        invoice = bill(session, item, actor_id, item_id, commit);
    } catch (py::error_already_set &e) {
        // With commit false the transaction belongs to the caller, who must roll it back; here the
        // error is only passed on.
        if (commit) sup::roll_back_for(session, e);
        // The 400 errors for bad amounts keep their own status and detail; other ordinary errors
        // are logged and turned into the 500 below.
        if (!sup::is_ordinary(e) || is_http_exception(e)) throw;
        log_handled(e, "auto_treatment_billing_transaction_failed", fields_of(patient_id, item_id));
        http_error_from(500, kFailed, e);
    }
    if (commit) after_commit(session, item, invoice, patient_id, item_id);
    return invoice;
}

}  // namespace

void register_completion(py::module_ &m) {
    sup::def(m, "complete_treatment_item(session, item, actor_id, *, commit=True)", &complete_treatment_item,
             "Bills a finished treatment-plan item once, under the item's billing lock: its own Open\n"
             "invoice with one line at the item's final price, the status from its totals, the\n"
             "patient's credit applied; commits (or only flushes, with commit false) and then drops the\n"
             "reports cache. Returns the new invoice, or None when the item is already billed. Raises\n"
             "HTTPException 400 (Arabic detail) for a price or final value that is no usable amount, and\n"
             "500 (Arabic detail, after a rollback) when the billing fails otherwise.");
}

}  // namespace visitbook
