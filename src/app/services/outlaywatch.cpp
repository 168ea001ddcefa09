// Deleting a treatment-linked expense undoes the billing of its treatment
// item: the received payments of the item's invoices are offset by reversal
// rows, its invoice lines are deleted, emptied invoices are cancelled and
// marked, and the item goes back to "Planned". Invoices that also bill other
// services are refused before anything changes.
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/reusedstmt.hpp>
#include <sup/rollback.hpp>

#include <algorithm>
#include <set>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

// The Arabic text says that an expense tied to an item on a shared invoice with other services
// cannot be reversed. delete_and_reverse raises it as a ValueError before its first write.
constexpr const char *kSharedInvoiceRefusal = "لا يمكن عكس مصروف مرتبط ببند داخل فاتورة مشتركة تضم خدمات أخرى";

constexpr Py_ssize_t kInChunk = 500;  // ids per IN (...) list

// Imported objects and the texts of the reversal.
struct State {
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported models{"app.models"};
    sup::Imported outlaybooker{"app.services.outlaybooker"};
    sup::Imported tillcore{"app.services.tillcore"};
    // These handles are filled in the module body and read directly by the queries below.
    // Replacing a module attribute such as Payment after load therefore leaves the queries as they
    // are, whereas functions fetched through G follow the replacement.
    sup::Keep select;
    sup::Keep Expense, Invoice, InvoiceItem, Payment, TreatmentPlanItem;
    sup::Keep note_prefix, reason_sep, default_reason, marker, cash, cancelled, planned, blank, empty;
    // The possible "mode" values of the returned dict: no linked item, a link whose item no longer
    // exists, and a full reversal.
    sup::Keep direct, orphan, cascade;
};
State st;
sup::Globals G;  // this module's globals, read per call

// a + b of two texts
py::str concat(py::handle a, py::handle b) {
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_Concat(a.ptr(), b.ptr())));
}

// Reads the invoice's totals afresh and derives its status from them. Passing commit=false keeps
// the surrounding transaction open, so that the whole deletion is committed or rolled back as one.
void recompute_invoice_status(py::handle session, py::handle invoice) {
    py::object totals = G("invoice_totals")(session, sup::getattr(invoice, "id"));
    G("set_invoice_status_from_totals")(session, invoice, totals, "commit"_a = false);
}

// ---- private steps --------------------------------------------------------------------

// select(model).where(model.<column> == value): kept with a bound value for
// an exact integer, built afresh for anything else (None compares IS NULL)
py::list rows_where(py::handle session, sup::ReusedStatement &kept, py::handle model, const char *column,
                    py::handle value) {
    if (!sup::bindable_int(value))
        return sup::all(session, st.select.call(model).attr("where")(sup::sql_eq(model.attr(column), value)));
    // The placeholder name "value" has to match the key of the dict passed with the statement
    // below, because the kept statement holds no id of its own.
    py::object stmt = kept.get(model, [&] {
        return st.select.call(model).attr("where")(sup::sql_eq(model.attr(column), sup::bindparam("value")));
    });
    return sup::all(session, stmt, py::dict("value"_a = value));
}

// A holder's get receives the model but not the column, so two queries on the same model, such as
// lines_of_item and lines_of_invoice, each need their own holder.
sup::ReusedStatement lines_of_item, lines_of_invoice, payments_of_invoice, live_reversals;

py::list invoice_lines(py::handle session, py::handle invoice_id) {
    return rows_where(session, lines_of_invoice, st.InvoiceItem.get(), "invoice_id", invoice_id);
}

// Finds the item's lines across all invoices. The module exposes it as _linked_invoice_items, and
// delete_and_reverse calls it by that name through G, so a replacement in the module namespace
// takes effect there.
py::object linked_invoice_items(py::handle session, py::handle item_id) {
    return rows_where(session, lines_of_item, st.InvoiceItem.get(), "treatment_plan_item_id", item_id);
}

py::object shared_invoice_item_exists(py::handle session, py::handle invoice_id, py::handle item_id) {
    py::list lines = invoice_lines(session, invoice_id);
    long long target = sup::to_ll(item_id);
    for (py::handle line : lines)
        if (sup::ll_or_zero(sup::getattr_or_none(line, "treatment_plan_item_id")) != target) return py::bool_(true);
    return py::bool_(false);
}

// The ids among `payments` that a live reversal row already offsets: the
// payments that may be offset (id and amount above 0, not a reversal row)
// looked up in one read, `original_payment_id` in their ids, `is_reversal`
// true, `is_reversed` not true. Rows written while the payments are offset
// name other ids, so one read before the loop answers as a read per payment
// would. A row whose values do not read is left to the loop, which fails on
// it where it comes.
py::set live_reversal_targets(py::handle session, py::handle payments) {
    py::list ids;
    for (py::handle pay : payments) {
        try {
            // This filter has to stay in step with the one in reverse_invoice_payments. A payment
            // accepted there but left out here would not be looked up, and would be offset a
            // second time despite its live reversal row.
            long long pid = sup::ll_or_zero(sup::getattr_or_none(pay, "id"));
            py::object raw_amount = sup::getattr_or_none(pay, "amount");
            double amount = sup::truthy(raw_amount) ? sup::to_double(raw_amount) : 0.0;
            if (pid <= 0 || amount <= 0.0 || sup::truthy(sup::getattr_or(pay, "is_reversal", Py_False))) continue;
            ids.append(py::int_(pid));
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
    }
    py::set out;
    py::handle cls = st.Payment.get();
    // The expanding parameter takes a list at each execution, so one statement serves runs of any
    // length. IS NOT TRUE also matches null, so a reversal row whose is_reversed flag was never
    // set still counts as live.
    py::object stmt = live_reversals.get(cls, [&] {
        py::object target = cls.attr("original_payment_id");
        return st.select.call(target).attr("where")(target.attr("in_")(sup::expanding_bindparam("ids")),
                                                    cls.attr("is_reversal").attr("is_")(py::bool_(true)),
                                                    cls.attr("is_reversed").attr("is_not")(py::bool_(true)));
    });
    Py_ssize_t n = py::len(ids);
    // Splits the ids to keep each IN list bounded: 1,200 ids are read as 500, 500 and 200. With no
    // ids the loop does not run, nothing is queried and the set stays empty.
    for (Py_ssize_t i = 0; i < n; i += kInChunk) {
        py::list run = ids[py::slice(i, std::min(n, i + kInChunk), 1)];
        for (py::handle row : session.attr("execute")(stmt, py::dict("ids"_a = run)).attr("all")())
            out.add(sup::to_int(row[py::int_(0)]));
    }
    return out;
}

// Writes one negative row for each received payment of the invoice, marks the payment as reversed
// and returns the new row ids in payment id order. A live reversal row, not the payment's own
// is_reversed flag, decides whether a payment is skipped, so a repeated call adds no second offset
// while the first one is live.
py::object reverse_invoice_payments(py::handle session, py::handle invoice_id, py::handle actor_id,
                                    py::handle reason) {
    py::handle cls = st.Payment.get();
    // Both branches below use this builder, so the filter and the id order are the same whether
    // the statement is kept or built afresh.
    auto build = [&](py::handle value) {
        return st.select.call(cls)
            .attr("where")(sup::sql_eq(cls.attr("invoice_id"), value))
            .attr("order_by")(cls.attr("id").attr("asc")());
    };
    py::list payments =
        sup::bindable_int(invoice_id)
            ? sup::all(session, payments_of_invoice.get(cls, [&] { return build(sup::bindparam("value")); }),
                       py::dict("value"_a = invoice_id))
            : sup::all(session, build(invoice_id));
    py::set live = live_reversal_targets(session, payments);
    bool has_reason = sup::truthy(reason);
    py::list created;
    for (py::handle pay : payments) {
        long long pid = sup::ll_or_zero(sup::getattr_or_none(pay, "id"));
        py::object raw_amount = sup::getattr_or_none(pay, "amount");
        // A null or zero amount reads as 0.0 and is skipped by the next test, as are negative rows
        // and rows flagged as reversals.
        double amount = sup::truthy(raw_amount) ? sup::to_double(raw_amount) : 0.0;
        if (pid <= 0 || amount <= 0.0 || sup::truthy(sup::getattr_or(pay, "is_reversal", Py_False))) continue;

        // A live reversal row already offsets it. Null flags read as false,
        // as in the paid-counting rule.
        py::object id = py::int_(pid);
        if (sup::contains(live, id)) continue;

        py::object method = sup::getattr_or_none(pay, "method");
        py::str note = concat(st.note_prefix.get(), sup::to_str(id));
        if (has_reason) note = concat(concat(note, st.reason_sep.get()), sup::to_str(reason));
        // The reversal cancels the payment in a sum over the invoice. Payment 12 of 150.0 gets a
        // row of -150.0 with original_payment_id 12 and a note ending in "#12", followed by the
        // reason if one was given. The payment method is carried over, with "Cash" standing in for
        // a missing one.
        py::object reversal = cls("invoice_id"_a = sup::to_int(sup::getattr(pay, "invoice_id")),
                                  "amount"_a = py::float_(-amount),
                                  "method"_a = sup::truthy(method) ? method : st.cash.obj(), "note"_a = note,
                                  "received_by_user_id"_a = actor_id, "is_reversal"_a = true,
                                  "original_payment_id"_a = id);
        session.attr("add")(reversal);

        // The original row keeps its amount and is only flagged, so the history shows both the
        // payment and its offset.
        sup::setattr(pay, "is_reversed", py::bool_(true));
        sup::setattr(pay, "reversed_at", G("utc_now_naive")());
        sup::setattr(pay, "reversed_by_user_id", actor_id);
        sup::setattr(pay, "reversed_reason",
                     has_reason ? py::reinterpret_borrow<py::object>(reason) : st.default_reason.obj());
        session.attr("add")(pay);

        // The flush inserts the reversal row, which gives it the database id read on the next
        // line. Before that the id is not yet assigned.
        session.attr("flush")();
        created.append(sup::to_int(sup::getattr(reversal, "id")));
    }
    // The status is worked out once, after the loop has flushed the reversal rows, so the totals
    // can take them into account. This also happens when no payment needed an offset.
    py::object invoice = session.attr("get")(st.Invoice.get(), invoice_id);
    if (!invoice.is_none()) recompute_invoice_status(session, invoice);
    return created;
}

// ---- the deletion ---------------------------------------------------------------------

py::dict result(const sup::Keep &mode, py::list reversal_ids, py::handle item_id = py::handle()) {
    py::dict out("ok"_a = true, "mode"_a = mode.get(), "reversal_ids"_a = reversal_ids);
    if (item_id) out["treatment_item_id"] = item_id;
    return out;
}

// Deletes the expense without touching any billing, for an expense that has no item or whose item
// is gone. The flush brings database errors out here even when the caller is the one to commit.
py::object delete_alone(py::handle session, py::handle expense, const sup::Keep &mode, bool commit) {
    session.attr("delete")(expense);
    session.attr("flush")();
    py::dict out = result(mode, py::list());
    if (commit) session.attr("commit")();
    return out;
}

// Runs in a fixed order: lock, read, check every invoice, offset payments, delete lines, settle
// invoices, reset the item, delete the expense, recompute the posting. The commit comes last, so
// with commit false the caller still holds every change in its open transaction.
py::object delete_and_reverse(py::handle session, py::handle expense, long long item_no, py::handle actor_id,
                   py::handle reason, bool commit) {
    py::object item_id = py::int_(item_no);
    if (item_no <= 0) return delete_alone(session, expense, st.direct, commit);

    // The lock is taken before the item and its lines are read, so that another billing step using
    // the same lock cannot change them between the reading and the writing.
    G("lock_treatment_billing_item")(session, item_id);
    py::object item = session.attr("get")(st.TreatmentPlanItem.get(), item_id);
    if (item.is_none()) return delete_alone(session, expense, st.orphan, commit);

    py::object lines = G("_linked_invoice_items")(session, item_id);
    // The set drops duplicates and sorts the ids: lines on invoices 9, 4 and 9 give 4 and 9, so
    // each invoice is reversed once. Lines without an invoice add no id here but are still deleted
    // below.
    std::set<long long> ids;
    for (py::handle line : lines) {
        py::object iid = sup::getattr_or_none(line, "invoice_id");
        if (sup::truthy(iid)) ids.insert(sup::to_ll(iid));
    }
    py::list invoice_ids;
    for (long long id : ids) invoice_ids.append(py::int_(id));

    // Every invoice is checked before anything changes.
    py::object shared = G("_shared_invoice_item_exists");
    // This stays a separate pass. Checking inside the reversal loop could refuse the second
    // invoice after the first one's payments had already been offset.
    for (py::handle iid : invoice_ids)
        if (sup::truthy(shared(session, iid, item_id))) sup::raise_value_error(kSharedInvoiceRefusal);

    py::list reversal_ids;
    py::object reverse = G("_reverse_invoice_payments");
    for (py::handle iid : invoice_ids) {
        py::object created = reverse(session, iid, actor_id, "reason"_a = reason);
        for (py::handle rid : created) reversal_ids.append(rid);
    }

    for (py::handle line : lines) session.attr("delete")(line);
    // Sends the line deletions to the database before the invoices are read again, so that the
    // emptiness test below does not count lines that are about to go.
    session.attr("flush")();

    for (py::handle iid : invoice_ids) {
        py::object invoice = session.attr("get")(st.Invoice.get(), iid);
        if (invoice.is_none()) continue;
        py::list remaining = invoice_lines(session, iid);
        if (remaining.empty()) {
            sup::setattr(invoice, "status", st.cancelled.get());
            py::object raw = sup::getattr_or_none(invoice, "notes");
            // The marker is added only if the notes lack it, so it does not pile up. "Paid at
            // desk" becomes "Paid at desk [Linked expense reversal]", and the outer strip removes
            // the joining blank when the notes held only spaces.
            py::str notes = sup::strip(raw.is_none() ? st.empty.obj() : raw);
            if (!sup::contains(notes, st.marker.get()))
                sup::setattr(invoice, "notes", sup::strip(concat(concat(notes, st.blank.get()), st.marker.get())));
            session.attr("add")(invoice);
            // Skips the recomputation, which would derive a status from the totals and could
            // replace "Cancelled".
            continue;
        }
        recompute_invoice_status(session, invoice);
    }

    // Puts the item back to its state before execution, so the final price is cleared together
    // with the status.
    sup::setattr(item, "status", st.planned.get());
    sup::setattr(item, "executed_final_price", py::none());
    sup::setattr(item, "updated_at", G("utc_now_naive")());
    session.attr("add")(item);

    session.attr("delete")(expense);
    // The deletion is flushed first so that the posting recomputed next for this item is worked
    // out without the deleted expense.
    session.attr("flush")();

    G("recompute_linked_expense_posting")(session, "item_id"_a = item_id, "commit"_a = false);
    session.attr("flush")();

    py::dict out = result(st.cascade, reversal_ids, item_id);
    if (commit) session.attr("commit")();
    return out;
}

// Entry point of the module. A missing link reads as 0 and leads to the plain deletion. With
// commit set, this call owns the transaction and rolls it back on a Python error before passing
// the error on; without it, the rollback is left to the caller.
py::object reverse_linked_expense_delete(py::handle session, py::handle expense, py::handle actor_id,
                                         py::handle reason, py::handle commit_flag) {
    long long item_no = sup::ll_or_zero(sup::getattr_or_none(expense, "related_treatment_plan_item_id"));
    bool commit = sup::truthy(commit_flag);
    try {
        return delete_and_reverse(session, expense, item_no, actor_id, reason, commit);
    } catch (py::error_already_set &e) {
        if (commit) sup::roll_back_for(session, e);
        throw;
    }
}

}  // namespace

SUP_MODULE(outlaywatch, "Reversal of a treatment-linked expense on delete.") {
    // The imported names are module attributes, read through G at call time.
    G.bind(m);
    py::object sqlmodel = st.sqlmodel.obj();
    m.attr("Session") = sqlmodel.attr("Session");
    st.select.set(sqlmodel.attr("select"));
    m.attr("select") = st.select.obj();
    m.attr("utc_now_naive") = st.gatekit.attr("utc_now_naive");
    py::object models = st.models.obj();
    st.Expense.set(models.attr("Expense"));
    st.Invoice.set(models.attr("Invoice"));
    st.InvoiceItem.set(models.attr("InvoiceItem"));
    st.Payment.set(models.attr("Payment"));
    st.TreatmentPlanItem.set(models.attr("TreatmentPlanItem"));
    m.attr("Expense") = st.Expense.obj();
    m.attr("Invoice") = st.Invoice.obj();
    m.attr("InvoiceItem") = st.InvoiceItem.obj();
    m.attr("Payment") = st.Payment.obj();
    m.attr("TreatmentPlanItem") = st.TreatmentPlanItem.obj();
    m.attr("recompute_linked_expense_posting") =
        st.outlaybooker.attr("recompute_linked_expense_posting");
    py::object tillcore = st.tillcore.obj();
    // G looks these up by name at call time, so the attribute names must match the strings used in
    // the functions above.
    for (const char *name : {"invoice_totals", "lock_treatment_billing_item", "set_invoice_status_from_totals"})
        m.attr(name) = tillcore.attr(name);

    st.note_prefix.set(py::str("Refund for linked expense reversal #"));
    st.reason_sep.set(py::str(" \u2014 "));
    st.default_reason.set(py::str("Linked expense reversal"));
    // This text is both written to the notes and searched for in them. If it changes, invoices
    // marked with the former text no longer count as marked.
    st.marker.set(py::str("[Linked expense reversal]"));
    st.cash.set(py::str("Cash"));
    st.cancelled.set(py::str("Cancelled"));
    st.planned.set(py::str("Planned"));
    st.blank.set(py::str(" "));
    st.empty.set(py::str(""));
    st.direct.set(py::str("direct"));
    st.orphan.set(py::str("orphan-expense"));
    st.cascade.set(py::str("cascade-linked-treatment-reversal"));

    // The underscored names are part of the control flow: delete_and_reverse fetches these three
    // functions through G under exactly these names.
    sup::def(m, "_linked_invoice_items(session, item_id)", &linked_invoice_items);
    sup::def(m, "_shared_invoice_item_exists(session, invoice_id, item_id)", &shared_invoice_item_exists);
    sup::def(m, "_reverse_invoice_payments(session, invoice_id, actor_id, reason='')", &reverse_invoice_payments);
    sup::def(m, "reverse_linked_expense_delete(session, expense, actor_id, *, reason='', commit=True)",
             &reverse_linked_expense_delete,
             "Deletes an expense and, when it is linked to a treatment item, undoes that item's\n"
             "billing under the item's billing lock: received payments of its invoices are offset by\n"
             "reversal rows, its invoice lines deleted, emptied invoices cancelled and marked, the\n"
             "others' status recomputed, and the item set back to Planned. Returns {'ok': True,\n"
             "'mode': 'direct' | 'orphan-expense' | 'cascade-linked-treatment-reversal',\n"
             "'reversal_ids': [...]} (with 'treatment_item_id' for a cascade).\n"
             "Raises ValueError (the Arabic refusal of a shared invoice) before anything changes when\n"
             "an invoice also bills other services; on any error with `commit` the session is rolled\n"
             "back and the error raised.");
}
