// Invoice totals, one invoice and a batch, the paid amount without one
// payment, and the invoice status the totals give.
#include "state.hpp"
#include <sup/idsequence.hpp>
#include <shared/money/storedbound.hpp>

#include <algorithm>

namespace tillcore {

namespace {

// The totals arithmetic, from the three figures: every value rounded to two
// places, total and debt/credit never below 0.
Totals totals_of(double subtotal, double discount, double paid) {
    Totals t;
    // Subtotal and discount are rounded before they are subtracted, so the total agrees with the
    // two figures shown beside it.
    t.subtotal = sup::round2(subtotal);
    t.discount = sup::round2(discount);
    t.total = sup::round2(max0(t.subtotal - t.discount));
    t.paid = sup::round2(paid);
    // The balance keeps its sign, and debt and credit are its two halves, so at most one of them
    // is above 0. Subtotal 100, discount 10 and paid 120 give total 90, balance -30, debt 0 and
    // credit 30.
    t.balance = sup::round2(t.total - t.paid);
    t.debt = sup::round2(max0(t.balance));
    t.credit = sup::round2(max0(-t.balance));
    return t;
}

}  // namespace

// The keys are read by name elsewhere: set_invoice_status_from_totals takes "balance" and "paid"
// from such a mapping.
py::dict document(const Totals &t) {
    return py::dict("subtotal"_a = t.subtotal, "discount"_a = t.discount, "total"_a = t.total, "paid"_a = t.paid,
                    "balance"_a = t.balance, "debt"_a = t.debt, "credit"_a = t.credit);
}

std::vector<long long> normalize_ids(py::handle ids) {
    std::vector<long long> out;
    // None or an empty sequence gives an empty list, for which totals_many returns before it runs
    // a query.
    if (!sup::truthy(ids)) return out;
    for (py::handle v : ids) {
        long long id = sup::ll_or_zero(v);
        if (id > 0) out.push_back(id);
    }
    // Sorting brings equal ids together, which unique needs to remove them: 3, 0, 3, 1 ends as 1,
    // 3, the 0 having been dropped above.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Exact sums (the order of the rows cannot change them); the carried exam-fee
// money is added to the rounded counted payments (see exam_fee.cpp).
Totals totals_one(py::handle session, py::handle invoice_id) {
    sup::rows::Sql sql(session);
    py::dict params("key"_a = invoice_id);
    // Both row queries share this condition. The invoice id is passed as the bound parameter "key"
    // and is not written into the SQL text. The cell numbers used below follow the order of the
    // column list, so a change to one needs the same change to the other.
    auto where_invoice = [&](py::handle model, sup::rows::Keys keys) {
        return sql.select(model, keys) + " WHERE " + sql.column(model, "invoice_id") + " = :key";
    };

    // Only lines that pass counts_in_figures on their voided_at cell are added. The line's id goes
    // along with its quantity and price.
    sup::ExactSum lines;
    for (PyObject *row :
         sup::rows::fetch(session, where_invoice(st.InvoiceItem.get(), {"id", "qty", "unit_price", "voided_at"}), 4, params))
        if (money::counts_in_figures(sup::rows::cell(row, 3)))
            lines.add(money::stored::line_figure(sup::rows::cell(row, 1), sup::rows::cell(row, 2), "invoiceitem",
                                                 sup::rows::cell(row, 0)));

    // The invoice row is needed for its discount and for finding carried payments. When it does
    // not exist the discount is taken as 0.
    py::object invoice = session.attr("get")(st.Invoice.get(), invoice_id);
    double discount = invoice.is_none() ? 0.0
                                        : money::stored::figure(sup::getattr_or_none(invoice, "discount"), "invoice",
                                                                invoice_id, "discount");

    // A payment is left out when it is both a reversal and itself reversed, or when its voided_at
    // cell fails counts_in_figures. With only one of the two flags set it is still summed.
    sup::ExactSum counted;
    for (PyObject *row : sup::rows::fetch(
             session, where_invoice(st.Payment.get(), {"id", "amount", "is_reversal", "is_reversed", "voided_at"}), 5, params))
        if (counts(sup::rows::cell(row, 2), sup::rows::cell(row, 3)) && money::counts_in_figures(sup::rows::cell(row, 4)))
            counted.add(money::stored::figure(sup::rows::cell(row, 1), "payment", sup::rows::cell(row, 0), "amount"));

    sup::ExactSum carried;
    for (py::handle pay : active_reassigned_exam_fee_payments(session, invoice))
        carried.add(money::stored::figure(sup::getattr_or_none(pay, "amount"), "payment", sup::getattr_or_none(pay, "id"),
                                          "amount"));
    // Only the counted sum is rounded before the addition; totals_of then rounds the result.
    // Counted 10.004 and carried 0.004 give 10.00 + 0.004, so paid becomes 10.00.
    double paid = sup::round2(counted.value()) + carried.value();

    return totals_of(lines.value(), discount, paid);
}

// Exact sums, as in the single form; the carried exam-fee money is added
// before the one rounding (see exam_fee.cpp).
std::vector<Found> totals_many(py::handle session, const std::vector<long long> &ids) {
    std::vector<Found> out;
    if (ids.empty()) return out;
    sup::rows::Sql sql(session);

    // Running sums of one invoice. Its own payments and the money carried onto it go into the same
    // paid sum, which stays unrounded until totals_of.
    struct Sums {
        double discount = 0.0;
        sup::ExactSum subtotal, paid;
    };
    std::unordered_map<long long, Sums> by_id;
    std::vector<LiveExamFee> live;
    sup::rows::Rows invoices = sup::rows::fetch(
        session, sql.select_in(st.Invoice.get(), {"id", "discount", "patient_id", "status", "notes", "voided_at", "created_at", "global_uid"},
                               "id", ids), 8);
    // Makes room for every invoice row up front, so the map does not rehash while it is filled.
    by_id.reserve(static_cast<size_t>(invoices.size()) * 2 + 1);
    for (PyObject *row : invoices) {
        long long id = sup::ll_or_zero(sup::rows::cell(row, 0));
        // Only an exam-fee invoice that is neither cancelled nor voided can receive carried money.
        // The two Python values are stored with references of their own, since carried_in_batch
        // reads them later.
        if (notes_are_exam_fee(sup::rows::cell(row, 4)) && !text_is(sup::rows::cell(row, 3), kCancelled) &&
            !sup::truthy(sup::rows::cell(row, 5)))
            live.push_back({id, sup::ll_or_zero(sup::rows::cell(row, 2)),
                            py::reinterpret_borrow<py::object>(sup::rows::cell(row, 6)),
                            py::reinterpret_borrow<py::object>(sup::rows::cell(row, 7))});
        if (id <= 0) continue;
        // Indexing creates the entry, so an invoice without lines or payments still gets its
        // figures. From here on the keys of by_id are the invoices that exist, and the later loops
        // add none.
        by_id[id].discount = money::stored::figure(sup::rows::cell(row, 1), "invoice", sup::rows::cell(row, 0), "discount");
    }
    // None of the ids exists, so the item and payment queries are skipped.
    if (by_id.empty()) return out;
    std::vector<long long> found;
    found.reserve(by_id.size());
    for (auto &kv : by_id) found.push_back(kv.first);
    // The hash map has no useful order. Sorting here is what makes the result ascend by invoice
    // id.
    std::sort(found.begin(), found.end());

    for (PyObject *row : sup::rows::fetch(
             session, sql.select_in(st.InvoiceItem.get(), {"invoice_id", "qty", "unit_price", "voided_at", "id"}, "invoice_id", found), 5)) {
        // Looked up with find, not by indexing, so a row whose invoice id is not in the batch is
        // skipped without creating an entry.
        auto it = by_id.find(sup::ll_or_zero(sup::rows::cell(row, 0)));
        if (it == by_id.end() || !money::counts_in_figures(sup::rows::cell(row, 3))) continue;
        it->second.subtotal.add(money::stored::line_figure(sup::rows::cell(row, 1), sup::rows::cell(row, 2), "invoiceitem",
                                                           sup::rows::cell(row, 4)));
    }

    for (PyObject *row : sup::rows::fetch(
             session,
             sql.select_in(st.Payment.get(), {"invoice_id", "amount", "is_reversal", "is_reversed", "voided_at", "id"},
                           "invoice_id", found), 6)) {
        auto it = by_id.find(sup::ll_or_zero(sup::rows::cell(row, 0)));
        if (it == by_id.end() || !money::counts_in_figures(sup::rows::cell(row, 4))) continue;
        // The same two tests as in totals_one. A change to which payments count must reach both
        // places, or one invoice would show different figures alone and in a batch.
        if (!counts(sup::rows::cell(row, 2), sup::rows::cell(row, 3))) continue;
        it->second.paid.add(money::stored::figure(sup::rows::cell(row, 1), "payment", sup::rows::cell(row, 5), "amount"));
    }

    // Runs after the invoice loop because it needs the complete list of live exam-fee invoices. An
    // amount for an invoice outside by_id is dropped.
    for (auto &[invoice_id, amount] : carried_in_batch(session, sql, live)) {
        auto it = by_id.find(invoice_id);
        if (it != by_id.end()) it->second.paid.add(amount);
    }

    out.reserve(found.size());
    for (long long id : found) {
        // Each id in found came from by_id, so indexing finds an existing entry here.
        const Sums &s = by_id[id];
        out.push_back({id, totals_of(s.subtotal.value(), s.discount, s.paid.value())});
    }
    return out;
}

namespace {

py::object invoice_totals(py::handle session, py::handle invoice_id) { return document(totals_one(session, invoice_id)); }

py::object invoice_totals_many(py::handle session, py::handle invoice_ids) {
    // A Python string can be looped over too, so without this check a text would be taken
    // character by character as ids.
    sup::refuse_text_ids(invoice_ids, "invoice_ids");
    py::dict out;
    // Invoices that do not exist leave no key in the result, whereas invoice_totals gives zeros
    // for one.
    for (const Found &f : totals_many(session, normalize_ids(invoice_ids))) out[py::int_(f.id)] = document(f.totals);
    return out;
}

// Starts from the full paid total and takes the payment off only once it is known to be part of
// it. Each early return leaves the total as it is: no usable payment id, no such payment, another
// invoice's payment, or one that does not count.
py::object invoice_paid_excluding_payment(py::handle session, py::handle invoice_id, py::handle payment_id) {
    long long invoice = sup::ll_or_zero(invoice_id);
    double paid = sup::round2(totals_one(session, py::int_(invoice)).paid);
    long long pid = sup::ll_or_zero(payment_id);
    if (pid <= 0) return py::float_(paid);
    py::object pay = session.attr("get")(st.Payment.get(), py::int_(pid));
    if (pay.is_none()) return py::float_(paid);
    if (sup::ll_or_zero(sup::getattr_or_none(pay, "invoice_id")) != invoice) return py::float_(paid);
    if (!payment_counts(pay)) return py::float_(paid);
    // With 150 paid, leaving out a payment of 50 gives 100. An amount below 0 raises the result
    // instead: 70 without a payment of -30 is 100.
    return py::float_(sup::round2(paid - sup::float_none_as_zero(sup::getattr_or_none(pay, "amount"))));
}

// Works from the figures it is given and does not compute them again, so the caller must pass
// totals that are up to date.
py::object set_invoice_status_from_totals(py::handle session, py::handle inv, py::handle totals, py::handle commit) {
    double balance = sup::round2(sup::float_or_zero(sup::mapping_get(totals, "balance")));
    double paid = sup::round2(sup::float_or_zero(sup::mapping_get(totals, "paid")));
    // The balance is tested first, so an invoice with a total of 0 is "Paid" even when no money
    // came in. Balance 40 with 60 paid is "Partially Paid"; balance 100 with 0 paid is "Open".
    const char *status = balance <= 0.0 ? "Paid" : paid > kPaidEpsilon ? "Partially Paid" : "Open";
    sup::setattr(inv, "status", py::str(status));
    session.attr("add")(inv);
    if (sup::truthy(commit)) {
        // The commit ends the caller's transaction, including its other pending changes, and the
        // refresh reloads the invoice. The flush in the other branch sends the change but leaves
        // the commit to the caller.
        session.attr("commit")();
        session.attr("refresh")(inv);
    } else {
        session.attr("flush")();
    }
    return py::reinterpret_borrow<py::object>(inv);
}

}  // namespace

// The signature texts set the Python names and defaults. The "*" makes commit a keyword-only
// argument, which is True unless the caller says otherwise.
void register_totals(py::module_ &m) {
    sup::def(m, "invoice_paid_excluding_payment(session, invoice_id, payment_id)", &invoice_paid_excluding_payment,
             "Returns what is paid on an invoice (as invoice_totals counts it) without one of its\n"
             "payments: the paid total less that payment's amount when it belongs to the invoice and\n"
             "counts, else the paid total itself. Raises the database's errors.");
    sup::def(m, "invoice_totals(session, invoice_id)", &invoice_totals,
             "Returns an invoice's figures, to the cent: subtotal (its non-voided lines), discount,\n"
             "total, paid (counting, non-voided payments, reversals netted, plus exam-fee payments\n"
             "carried onto it), balance, debt and credit. A missing invoice gives zeros. Raises the\n"
             "database's errors.");
    sup::def(m, "invoice_totals_many(session, invoice_ids)", &invoice_totals_many,
             "Returns {invoice id: figures as invoice_totals gives them} for the existing invoices\n"
             "among `invoice_ids` (ids not above zero ignored). Raises TypeError when `invoice_ids` is a\n"
             "text, not a sequence of ids, and the database's errors.");
    sup::def(m, "set_invoice_status_from_totals(session, inv, totals, *, commit=True)", &set_invoice_status_from_totals,
             "Sets the invoice's status from its figures: 'Paid' when nothing is owed, 'Partially Paid'\n"
             "when something is paid, else 'Open'; commits and refreshes it (or flushes, with commit\n"
             "false). Returns the invoice. Raises the session's errors.");
}

}  // namespace tillcore
