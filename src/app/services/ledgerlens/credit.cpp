// A patient's credit on credit-holder invoices: the per-patient lock, the
// measurement, its use on open invoices (exam fees first), and the totals of
// standalone invoices.
#include "internal.hpp"

#include <algorithm>

namespace ledgerlens {

namespace {

// Measures how much credit a patient holds and spends it on that patient's unpaid invoices. Credit
// is the paid figure of invoices whose notes equal the credit-holder text; measure takes the
// patient lock before reading those figures into a Credit. apply_fn works from that single
// measurement: each use adds a positive payment to the target invoice and matching negative
// reversal rows to the holders, then resets the invoice's status from fresh totals. The holder
// balances are not read again during the run, so the in-memory figures must fall with each row
// written. The standalone totals are a separate, read-only calculation without the lock.
constexpr double kTail = 0.005;  // below this an amount is a rounding tail

struct Holder {
    long long id;
    // Falls as apply_fn draws on this holder, so later invoices in the same run see only what is
    // left.
    double available;
};

struct Credit {
    // Rounded once from the raw sum, so it can differ from the sum of the rounded holders: two
    // holders at 1.004 give 2.01 here but 1.00 each below.
    double amount = 0.0;
    std::vector<Holder> holders;  // ascending id
};

// Without a positive patient id, or on a database other than PostgreSQL, this does nothing and the
// caller goes on without a lock.
void lock_patient_credit(py::handle session, py::handle patient_id) {
    long long key = sup::ll_or_zero(patient_id);
    if (key <= 0) return;
    if (!sup::is_postgresql(session)) return;
    sup::advisory_xact_lock2(session, G("FINANCIAL_CREDIT_LOCK_NAMESPACE"), py::int_(key));
}

// A credit holder is an ordinary invoice recognised only by its exact notes text, so measure and
// apply_fn must share this one condition.
py::object holder_condition(py::handle patient_id) {
    return st.and_.call(sup::sql_eq(st.Invoice.attr("patient_id"), patient_id),
                        sup::sql_eq(st.Invoice.attr("notes"), G("PATIENT_CREDIT_NOTES")));
}

// Empty totals and a missing key both read as 0, so callers need no check of their own.
double figure(py::handle totals, const char *key) {
    if (!sup::truthy(totals)) return 0.0;
    return sup::float_or_zero(totals.attr("get")(key));
}

Credit measure(py::handle session, py::handle patient_id) {
    // Locked before the first read: two runs that measured the same credit side by side could
    // otherwise both spend it.
    lock_patient_credit(session, patient_id);
    Credit c;
    py::object stmt = sup::where(st.select.call(st.Invoice.attr(n_id)), {holder_condition(patient_id)});
    std::vector<long long> ids;
    for (py::handle row : sup::exec_all(session, stmt)) {
        py::handle v = row;
        // A one-column select may yield tuples or bare values; both forms end up as the id.
        if (PyTuple_Check(row.ptr()) && PyTuple_GET_SIZE(row.ptr()) > 0) v = PyTuple_GET_ITEM(row.ptr(), 0);
        long long id = sup::ll_or_zero(v);
        if (id > 0) ids.push_back(id);
    }
    if (ids.empty()) return c;
    py::list id_list;
    for (long long id : ids) id_list.append(py::int_(id));
    py::object totals = G("_invoice_totals_many")(session, id_list);
    double sum = 0.0;
    for (long long id : ids) {
        py::object entry = totals.attr("get")(py::int_(id));
        double paid = figure(entry, "paid");
        // A holder with a negative paid figure counts as 0 and cannot eat into another: -10 and 30
        // give a credit of 30, not 20.
        if (paid < 0.0) paid = 0.0;
        sum += paid;
        c.holders.push_back({id, sup::round2(paid)});
    }
    // The query sets no order, and apply_fn draws from the front of this list, so the sort is what
    // makes the lowest id go first.
    std::sort(c.holders.begin(), c.holders.end(), [](const Holder &a, const Holder &b) { return a.id < b.id; });
    c.amount = sup::round2(sum);
    return c;
}

py::object lock_fn(py::handle session, py::handle patient_id) {
    lock_patient_credit(session, patient_id);
    return py::none();
}

// Even this plain read goes through measure and so takes the patient lock.
py::object credit_fn(py::handle session, py::handle patient_id) { return py::float_(measure(session, patient_id).amount); }

// Gives 0 for a cancelled invoice, a credit holder, an invoice without items, and one with an item
// linked to a treatment plan.
double standalone_total(py::handle session, py::handle inv) {
    if (!sup::truthy(inv)) return 0.0;
    if (sup::equals(sup::getattr_or(inv, "status", py::str("")), py::str("Cancelled"))) return 0.0;
    if (sup::equals(sup::str_or_empty(sup::getattr_or_none(inv, "notes")), st.credit_notes.get())) return 0.0;
    py::object inv_id = sup::getattr_or_none(inv, n_id);
    py::object stmt = sup::where(st.select.call(st.InvoiceItem.get()), {sup::sql_eq(st.InvoiceItem.attr(n_invoice_id), inv_id)});
    py::list items = sup::exec_all(session, stmt);
    if (items.empty()) return 0.0;
    // One linked item rules out the whole invoice; its unlinked items are not counted separately.
    for (py::handle it : items)
        if (sup::truthy(sup::getattr_or_none(it, "treatment_plan_item_id"))) return 0.0;
    py::object totals = G("_invoice_totals")(session, py::int_(sup::to_ll(inv_id.ptr())));
    return figure(totals, "total");
}

py::object standalone_fn(py::handle session, py::handle inv) { return py::float_(standalone_total(session, inv)); }

py::object standalone_for_patient_fn(py::handle session, py::handle patient_id) {
    py::object stmt = sup::where(st.select.call(st.Invoice.get()), {sup::sql_eq(st.Invoice.attr("patient_id"), patient_id)});
    py::list invs = sup::exec_all(session, stmt);
    // A patient without invoices gets the integer 0, while the normal path returns a float.
    if (invs.empty()) return py::int_(0);
    double sum = 0.0;
    for (py::handle inv : invs) sum += standalone_total(session, inv);
    return py::float_(sum);
}

py::dict result(double applied, double remaining) {
    // A negative remainder left by rounding is reported as 0.
    return py::dict("ok"_a = true, "applied"_a = applied, "remaining_credit"_a = remaining > 0.0 ? remaining : 0.0);
}

py::object new_payment(py::handle invoice_id, double amount, py::handle note, py::handle actor_id, bool reversal) {
    // An ordinary payment leaves is_reversal out altogether, so the model's own default applies.
    if (reversal)
        return st.Payment.call("invoice_id"_a = invoice_id, "amount"_a = amount, "method"_a = G("INTERNAL_CREDIT_PAYMENT_METHOD"),
                               "note"_a = note, "received_by_user_id"_a = actor_id, "is_reversal"_a = true);
    return st.Payment.call("invoice_id"_a = invoice_id, "amount"_a = amount, "method"_a = G("INTERNAL_CREDIT_PAYMENT_METHOD"),
                           "note"_a = note, "received_by_user_id"_a = actor_id);
}

void add(py::handle session, py::handle obj) { session.attr("add")(obj); }
void flush(py::handle session) { session.attr("flush")(); }

py::object apply_fn(py::handle session, py::handle patient_id, py::handle actor_id, py::handle commit_arg) {
    bool commit = sup::truthy(commit_arg);
    Credit credit = measure(session, patient_id);
    if (credit.amount <= 0.0) return result(0.0, 0.0);

    py::object stmt = sup::where(st.select.call(st.Invoice.get()), {holder_condition(patient_id)});
    stmt = stmt.attr("order_by")(st.Invoice.attr(n_id));
    py::object oldest = session.attr("exec")(stmt).attr("first")();
    if (oldest.is_none()) {
        // Created inside the caller's transaction: the one commit is at the end.
        py::object holder = st.Invoice.call("patient_id"_a = patient_id, "discount"_a = 0.0,
                                            "notes"_a = G("PATIENT_CREDIT_NOTES"), "status"_a = "Paid");
        add(session, holder);
        flush(session);
    }

    py::object statuses = py::make_tuple("Open", "Partially Paid");
    stmt = sup::where(st.select.call(st.Invoice.get()), {sup::sql_eq(st.Invoice.attr("patient_id"), patient_id),
                                                         st.Invoice.attr("status").attr("in_")(statuses)});
    stmt = stmt.attr("order_by")(st.Invoice.attr(n_id));
    py::list open = sup::exec_all(session, stmt);

    struct Open {
        long long id;
        bool exam;
        py::object inv;
    };
    std::vector<Open> order;
    // The test runs once per invoice and its answer is kept in Open, so the sort does not call
    // back into Python.
    py::object exam_test = G("_finance_invoice_is_exam_fee");
    for (py::handle inv : open)
        order.push_back({sup::ll_or_zero(sup::getattr_or_none(inv, n_id)), sup::truthy(exam_test(inv)),
                         py::reinterpret_borrow<py::object>(inv)});
    // Exam fees come first, newest id leading; the others follow, oldest id first. Exam fees 3 and
    // 9 with invoices 4 and 7 are paid in the order 9, 3, 4, 7.
    std::stable_sort(order.begin(), order.end(), [](const Open &a, const Open &b) {
        if (a.exam != b.exam) return a.exam;
        return a.exam ? a.id > b.id : a.id < b.id;
    });

    double available = 0.0;
    for (const Holder &h : credit.holders) available += h.available;
    available = sup::round2(available);

    py::object prefix = G("PATIENT_CREDIT_USED_NOTE_PREFIX");
    py::object applied_note = G("PATIENT_CREDIT_APPLIED_NOTE");
    double remaining = credit.amount;
    double applied = 0.0;
    for (Open &o : order) {
        py::object inv_id = sup::getattr_or_none(o.inv, n_id);
        double debt = figure(G("_invoice_totals")(session, inv_id), "debt");
        // The status only selects candidates; the computed debt decides, so an invoice marked Open
        // that owes nothing is passed over.
        if (debt <= 0.0) continue;
        // Bounded by both credit figures as well as the debt, because the rounded total and the
        // sum of rounded holders can be a cent apart.
        double a = sup::round2(std::min({remaining, debt, available}));
        if (a < kTail) {
            // With the holders drained no later invoice can be paid, so the loop ends; otherwise
            // only this debt was too small and the next one may still qualify.
            if (available < kTail) break;
            continue;
        }
        py::object applied_row = new_payment(inv_id, a, applied_note, actor_id, false);
        add(session, applied_row);
        // The flush gives the new payment its id, which the note on the holder rows must quote.
        flush(session);
        long long applied_id = sup::ll_or_zero(sup::getattr_or_none(applied_row, n_id));
        std::string note_tail = std::to_string(o.id) + " payment #" + std::to_string(applied_id);
        // For invoice 12 and payment 40 the note is the prefix followed by "12 payment #40", which
        // ties each draw to the payment it funded.
        py::object note = prefix + py::str(note_tail);

        // Each use is drawn from holders that still hold credit, oldest first.
        double left = a;
        for (Holder &h : credit.holders) {
            if (h.available < kTail) continue;
            double part = sup::round2(std::min(left, h.available));
            // With holders at 30 and 40 and a use of 50, this writes -30 and then -20, leaving 0
            // and 20. The negative rows mirror the payment above.
            add(session, new_payment(py::int_(h.id), -part, note, actor_id, true));
            h.available = sup::round2(h.available - part);
            left = sup::round2(left - part);
            if (left < kTail) break;
        }
        flush(session);
        available = sup::round2(available - a);

        // Read after both sides are flushed, so the status reflects the payment just added.
        py::object after = G("_invoice_totals")(session, inv_id);
        double balance = sup::round2(figure(after, "balance"));
        double paid = figure(after, "paid");
        // The balance is already rounded, so a leftover of 0.004 counts as Paid.
        const char *status = balance <= 0.0 ? "Paid" : paid > 1e-06 ? "Partially Paid" : "Open";
        sup::setattr(o.inv, "status", py::str(status));
        add(session, o.inv);
        flush(session);

        remaining = sup::round2(remaining - a);
        applied = sup::round2(applied + a);
        if (remaining < kTail) break;
    }
    // When nothing was applied there is neither a commit nor a flush here.
    if (applied > 0.0) {
        if (commit)
            session.attr("commit")();
        else
            flush(session);
    }
    return result(applied, remaining);
}

}  // namespace

void register_credit(py::module_ &m) {
    sup::def(m, "_lock_patient_credit_for_update(session, patient_id)", &lock_fn);
    sup::def(m, "_get_patient_credit_amount(session, patient_id)", &credit_fn);
    sup::def(m, "_standalone_invoice_total(session, inv)", &standalone_fn);
    sup::def(m, "_standalone_invoice_total_for_patient(session, patient_id)", &standalone_for_patient_fn);
    // commit defaults to True, so a caller with more to write in the same transaction must pass
    // False and commit itself.
    sup::def(m, "_apply_credit_to_open_invoices(session, patient_id, actor_id, *, commit=True)", &apply_fn);
}

}  // namespace ledgerlens
