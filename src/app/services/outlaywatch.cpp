// Deleting a treatment-linked expense undoes the billing of its treatment
// item: the received payments of the item's invoices are offset by reversal
// rows, its invoice lines are deleted, emptied invoices are cancelled and
// marked, and the item goes back to "Planned". Invoices that also bill other
// services are refused before anything changes.
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <set>

namespace {

namespace py = pybind11;

constexpr const char *kSharedInvoiceRefusal = "لا يمكن عكس مصروف مرتبط ببند داخل فاتورة مشتركة تضم خدمات أخرى";

sup::Keep g_select;
sup::Keep m_Expense, m_Invoice, m_InvoiceItem, m_Payment, m_TreatmentPlanItem;
sup::Keep s_note_prefix, s_reason_sep, s_default_reason, s_marker, s_cash, s_cancelled, s_planned, s_blank, s_empty;
sup::Keep s_direct, s_orphan, s_cascade;

sup::Globals G;  // this module's globals, read per call

py::object cmp(py::handle a, py::handle b, int op) { return sup::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

// int(v or 0) as a C integer
long long int_or_zero(py::handle v) {
    if (!sup::truthy(v)) return 0;
    return sup::to_ll(v);
}

py::str concat(py::handle a, py::handle b) {
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_Concat(a.ptr(), b.ptr())));
}

bool contains(py::handle text, py::handle needle) {
    int r = PySequence_Contains(text.ptr(), needle.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void recompute_invoice_status(py::handle session, py::handle invoice) {
    py::object totals = G("invoice_totals")(session, sup::getattr(invoice, "id"));
    py::dict kw;
    kw["commit"] = py::bool_(false);
    py::tuple args = py::make_tuple(session, invoice, totals);
    sup::steal(PyObject_Call(G("set_invoice_status_from_totals").ptr(), args.ptr(), kw.ptr()));
}

// ---- private steps --------------------------------------------------------------------

py::object linked_invoice_items(py::handle session, py::handle item_id) {
    py::handle cls = m_InvoiceItem.get();
    return sup::all(session,
                    g_select.call(cls).attr("where")(cmp(cls.attr("treatment_plan_item_id"), item_id, Py_EQ)));
}

py::object shared_invoice_item_exists(py::handle session, py::handle invoice_id, py::handle item_id) {
    py::handle cls = m_InvoiceItem.get();
    py::list lines = sup::all(session, g_select.call(cls).attr("where")(cmp(cls.attr("invoice_id"), invoice_id, Py_EQ)));
    long long target = sup::to_ll(item_id);
    for (py::handle line : lines)
        if (int_or_zero(sup::getattr_or_none(line, "treatment_plan_item_id")) != target) return py::bool_(true);
    return py::bool_(false);
}

py::object reverse_invoice_payments(py::handle session, py::handle invoice_id, py::handle actor_id,
                                    py::handle reason) {
    py::handle cls = m_Payment.get();
    py::list payments =
        sup::all(session, g_select.call(cls)
                              .attr("where")(cmp(cls.attr("invoice_id"), invoice_id, Py_EQ))
                              .attr("order_by")(cls.attr("id").attr("asc")()));
    bool has_reason = sup::truthy(reason);
    py::list created;
    for (py::handle pay : payments) {
        long long pid = int_or_zero(sup::getattr_or_none(pay, "id"));
        py::object raw_amount = sup::getattr_or_none(pay, "amount");
        double amount = sup::truthy(raw_amount) ? sup::to_double(raw_amount) : 0.0;
        if (pid <= 0 || amount <= 0.0 || sup::truthy(sup::getattr_or(pay, "is_reversal", Py_False))) continue;

        // A live reversal row already offsets it. Null flags read as false,
        // as in the paid-counting rule.
        py::object id = py::int_(pid);
        py::object live = sup::first(
            session, g_select.call(cls)
                         .attr("where")(cmp(cls.attr("original_payment_id"), id, Py_EQ),
                                        cls.attr("is_reversal").attr("is_")(py::bool_(true)),
                                        cls.attr("is_reversed").attr("is_not")(py::bool_(true)))
                         .attr("limit")(1));
        if (!live.is_none()) continue;

        py::object method = sup::getattr_or_none(pay, "method");
        py::str note = concat(s_note_prefix.get(), sup::to_str(id));
        if (has_reason) note = concat(concat(note, s_reason_sep.get()), sup::to_str(reason));
        py::dict kw;
        kw["invoice_id"] = sup::to_int(sup::getattr(pay, "invoice_id"));
        kw["amount"] = py::float_(-amount);
        kw["method"] = sup::truthy(method) ? method : s_cash.obj();
        kw["note"] = note;
        kw["received_by_user_id"] = actor_id;
        kw["is_reversal"] = py::bool_(true);
        kw["original_payment_id"] = id;
        py::object reversal = sup::call_kw(cls, kw);
        session.attr("add")(reversal);

        sup::setattr(pay, "is_reversed", py::bool_(true));
        sup::setattr(pay, "reversed_at", G("utc_now_naive")());
        sup::setattr(pay, "reversed_by_user_id", actor_id);
        sup::setattr(pay, "reversed_reason", has_reason ? py::reinterpret_borrow<py::object>(reason) : s_default_reason.obj());
        session.attr("add")(pay);

        session.attr("flush")();
        created.append(sup::to_int(sup::getattr(reversal, "id")));
    }
    py::object invoice = session.attr("get")(m_Invoice.get(), invoice_id);
    if (!invoice.is_none()) recompute_invoice_status(session, invoice);
    return created;
}

// ---- the deletion ---------------------------------------------------------------------

py::dict result(const sup::Keep &mode, py::list reversal_ids, py::handle item_id = py::handle()) {
    py::dict out;
    out["ok"] = py::bool_(true);
    out["mode"] = mode.get();
    out["reversal_ids"] = reversal_ids;
    if (item_id) out["treatment_item_id"] = item_id;
    return out;
}

py::object delete_alone(py::handle session, py::handle expense, const sup::Keep &mode, bool commit) {
    session.attr("delete")(expense);
    session.attr("flush")();
    py::dict out = result(mode, py::list());
    if (commit) session.attr("commit")();
    return out;
}

py::object delete_and_reverse(py::handle session, py::handle expense, long long item_no, py::handle actor_id,
                   py::handle reason, bool commit) {
    py::object item_id = py::int_(item_no);
    if (item_no <= 0) return delete_alone(session, expense, s_direct, commit);

    G("lock_treatment_billing_item")(session, item_id);
    py::object item = session.attr("get")(m_TreatmentPlanItem.get(), item_id);
    if (item.is_none()) return delete_alone(session, expense, s_orphan, commit);

    py::object lines = G("_linked_invoice_items")(session, item_id);
    std::set<long long> ids;
    for (py::handle line : lines) {
        py::object iid = sup::getattr_or_none(line, "invoice_id");
        if (sup::truthy(iid)) ids.insert(sup::to_ll(iid));
    }
    py::list invoice_ids;
    for (long long id : ids) invoice_ids.append(py::int_(id));

    // Every invoice is checked before anything changes.
    py::object shared = G("_shared_invoice_item_exists");
    for (py::handle iid : invoice_ids)
        if (sup::truthy(shared(session, iid, item_id))) sup::raise_value_error(kSharedInvoiceRefusal);

    py::list reversal_ids;
    py::object reverse = G("_reverse_invoice_payments");
    for (py::handle iid : invoice_ids) {
        py::dict kw;
        kw["reason"] = reason;
        py::tuple args = py::make_tuple(session, iid, actor_id);
        py::object created = sup::steal(PyObject_Call(reverse.ptr(), args.ptr(), kw.ptr()));
        for (py::handle rid : created) reversal_ids.append(rid);
    }

    for (py::handle line : lines) session.attr("delete")(line);
    session.attr("flush")();

    py::handle line_cls = m_InvoiceItem.get();
    for (py::handle iid : invoice_ids) {
        py::object invoice = session.attr("get")(m_Invoice.get(), iid);
        if (invoice.is_none()) continue;
        py::list remaining =
            sup::all(session, g_select.call(line_cls).attr("where")(cmp(line_cls.attr("invoice_id"), iid, Py_EQ)));
        if (remaining.empty()) {
            sup::setattr(invoice, "status", s_cancelled.get());
            py::object raw = sup::getattr_or_none(invoice, "notes");
            py::str notes = sup::strip(raw.is_none() ? s_empty.obj() : raw);
            if (!contains(notes, s_marker.get()))
                sup::setattr(invoice, "notes", sup::strip(concat(concat(notes, s_blank.get()), s_marker.get())));
            session.attr("add")(invoice);
            continue;
        }
        recompute_invoice_status(session, invoice);
    }

    sup::setattr(item, "status", s_planned.get());
    sup::setattr(item, "executed_final_price", py::none());
    sup::setattr(item, "updated_at", G("utc_now_naive")());
    session.attr("add")(item);

    session.attr("delete")(expense);
    session.attr("flush")();

    py::dict kw;
    kw["item_id"] = item_id;
    kw["commit"] = py::bool_(false);
    py::tuple args = py::make_tuple(session);
    sup::steal(PyObject_Call(G("recompute_linked_expense_posting").ptr(), args.ptr(), kw.ptr()));
    session.attr("flush")();

    py::dict out = result(s_cascade, reversal_ids, item_id);
    if (commit) session.attr("commit")();
    return out;
}

py::object reverse_linked_expense_delete(py::handle session, py::handle expense, py::handle actor_id,
                                         py::handle reason, py::handle commit_flag) {
    long long item_no = int_or_zero(sup::getattr_or_none(expense, "related_treatment_plan_item_id"));
    bool commit = sup::truthy(commit_flag);
    try {
        return delete_and_reverse(session, expense, item_no, actor_id, reason, commit);
    } catch (py::error_already_set &e) {
        if (!commit || !sup::is_ordinary(e)) throw;
        try {
            session.attr("rollback")();
        } catch (py::error_already_set &late) {
            // as `raise` inside the handler would: the rollback's error, with
            // the original as its context
            PyException_SetContext(late.value().ptr(), e.value().inc_ref().ptr());
            throw;
        }
        throw;
    }
}

}  // namespace

SUP_MODULE(outlaywatch, "Reversal of a treatment-linked expense on delete.") {
    G.bind(m);
    py::object sqlmodel = sup::import("sqlmodel");
    m.attr("Session") = sqlmodel.attr("Session");
    g_select.set(sqlmodel.attr("select"));
    m.attr("select") = g_select.obj();
    m.attr("utc_now_naive") = sup::import("app.gatekit", "utc_now_naive");
    py::object models = sup::import("app.models");
    m_Expense.set(models.attr("Expense"));
    m_Invoice.set(models.attr("Invoice"));
    m_InvoiceItem.set(models.attr("InvoiceItem"));
    m_Payment.set(models.attr("Payment"));
    m_TreatmentPlanItem.set(models.attr("TreatmentPlanItem"));
    m.attr("Expense") = m_Expense.obj();
    m.attr("Invoice") = m_Invoice.obj();
    m.attr("InvoiceItem") = m_InvoiceItem.obj();
    m.attr("Payment") = m_Payment.obj();
    m.attr("TreatmentPlanItem") = m_TreatmentPlanItem.obj();
    m.attr("recompute_linked_expense_posting") =
        sup::import("app.services.outlaybooker", "recompute_linked_expense_posting");
    py::object tillcore = sup::import("app.services.tillcore");
    for (const char *name : {"invoice_totals", "lock_treatment_billing_item", "set_invoice_status_from_totals"})
        m.attr(name) = tillcore.attr(name);

    s_note_prefix.set(py::str("Refund for linked expense reversal #"));
    s_reason_sep.set(py::str(" \u2014 "));
    s_default_reason.set(py::str("Linked expense reversal"));
    s_marker.set(py::str("[Linked expense reversal]"));
    s_cash.set(py::str("Cash"));
    s_cancelled.set(py::str("Cancelled"));
    s_planned.set(py::str("Planned"));
    s_blank.set(py::str(" "));
    s_empty.set(py::str(""));
    s_direct.set(py::str("direct"));
    s_orphan.set(py::str("orphan-expense"));
    s_cascade.set(py::str("cascade-linked-treatment-reversal"));

    sup::def(m, "_linked_invoice_items(session, item_id)", &linked_invoice_items);
    sup::def(m, "_shared_invoice_item_exists(session, invoice_id, item_id)", &shared_invoice_item_exists);
    sup::def(m, "_reverse_invoice_payments(session, invoice_id, actor_id, reason='')", &reverse_invoice_payments);
    sup::def(m, "reverse_linked_expense_delete(session, expense, actor_id, *, reason='', commit=True)",
             &reverse_linked_expense_delete);
}
