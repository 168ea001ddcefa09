// A patient's credit on credit-holder invoices: the per-patient lock, the
// measurement, its use on open invoices (exam fees first), and the totals of
// standalone invoices.
#include "internal.hpp"

#include <sup/orm.hpp>

#include <algorithm>

namespace ll {

namespace {

constexpr double kTail = 0.005;  // below this an amount is a rounding tail

struct Holder {
    long long id;
    double available;
};

struct Credit {
    double amount = 0.0;
    std::vector<Holder> holders;  // ascending id
};

void lock_patient_credit(py::handle session, py::handle patient_id) {
    long long key = id_of(patient_id.ptr());
    if (key <= 0) return;
    if (sup::dialect_name(session) != "postgresql") return;
    sup::advisory_xact_lock2(session, G("FINANCIAL_CREDIT_LOCK_NAMESPACE"), integer(key));
}

py::object eq(py::handle a, py::handle b) { return rich(a, b, Py_EQ); }

py::object holder_condition(py::handle patient_id) {
    return q_and.call(eq(col(m_Invoice, a_patient_id), patient_id), eq(col(m_Invoice, a_notes), G("PATIENT_CREDIT_NOTES")));
}

double figure(py::handle totals, const char *key) {
    if (totals.is_none() || !sup::truthy(totals)) return 0.0;
    py::object v = totals.attr(a_get.get())(key);
    return num(v.ptr());
}

Credit measure(py::handle session, py::handle patient_id) {
    lock_patient_credit(session, patient_id);
    Credit c;
    py::object stmt = where(q_select.call(col(m_Invoice, a_id)), {holder_condition(patient_id)});
    py::list rows = exec_all(session, stmt);
    std::vector<long long> ids;
    each_row(rows, [&](PyObject *row) {
        PyObject *v = row;
        if (PyTuple_Check(row) && PyTuple_GET_SIZE(row) > 0) v = PyTuple_GET_ITEM(row, 0);
        long long id = id_of(v);
        if (id > 0) ids.push_back(id);
    });
    if (ids.empty()) return c;
    py::list id_list;
    for (long long id : ids) id_list.append(integer(id));
    py::object totals = G("_invoice_totals_many")(session, id_list);
    double sum = 0.0;
    for (long long id : ids) {
        py::object entry = totals.attr(a_get.get())(integer(id));
        double paid = figure(entry, "paid");
        if (paid < 0.0) paid = 0.0;
        sum += paid;
        c.holders.push_back({id, sup::round2(paid)});
    }
    std::sort(c.holders.begin(), c.holders.end(), [](const Holder &a, const Holder &b) { return a.id < b.id; });
    c.amount = sup::round2(sum);
    return c;
}

py::object lock_fn(py::handle session, py::handle patient_id) {
    lock_patient_credit(session, patient_id);
    return py::none();
}

py::object credit_fn(py::handle session, py::handle patient_id) { return fl(measure(session, patient_id).amount); }

double standalone_total(py::handle session, py::handle inv) {
    if (inv.is_none() || !sup::truthy(inv)) return 0.0;
    if (same_text(attr_or(inv, a_status, s_empty.get()).ptr(), s_cancelled.ptr())) return 0.0;
    if (same_text(text_of(attr(inv, a_notes).ptr()).ptr(), c_credit_notes.ptr())) return 0.0;
    py::object inv_id = attr(inv, a_id);
    py::object stmt = where(q_select.call(m_InvoiceItem.obj()), {eq(col(m_InvoiceItem, a_invoice_id), inv_id)});
    py::list items = exec_all(session, stmt);
    if (PyList_GET_SIZE(items.ptr()) == 0) return 0.0;
    bool linked = false;
    each_row(items, [&](PyObject *it) { linked = linked || flag(attr(it, a_treatment_plan_item_id).ptr()); });
    if (linked) return 0.0;
    py::object totals = G("_invoice_totals")(session, integer(sup::to_ll(inv_id.ptr())));
    return figure(totals, "total");
}

py::object standalone_fn(py::handle session, py::handle inv) { return fl(standalone_total(session, inv)); }

py::object standalone_for_patient_fn(py::handle session, py::handle patient_id) {
    py::object stmt = where(q_select.call(m_Invoice.obj()), {eq(col(m_Invoice, a_patient_id), patient_id)});
    py::list invs = exec_all(session, stmt);
    if (PyList_GET_SIZE(invs.ptr()) == 0) return integer(0);
    double sum = 0.0;
    each_row(invs, [&](PyObject *inv) { sum += standalone_total(session, inv); });
    return fl(sum);
}

py::dict result(double applied, double remaining) {
    py::dict out;
    out["ok"] = py::bool_(true);
    out["applied"] = fl(applied);
    out["remaining_credit"] = fl(remaining > 0.0 ? remaining : 0.0);
    return out;
}

py::object new_payment(py::handle invoice_id, double amount, py::handle note, py::handle actor_id, bool reversal) {
    py::dict kw;
    kw["invoice_id"] = invoice_id;
    kw["amount"] = fl(amount);
    kw["method"] = G("INTERNAL_CREDIT_PAYMENT_METHOD");
    kw["note"] = note;
    kw["received_by_user_id"] = actor_id;
    if (reversal) kw["is_reversal"] = py::bool_(true);
    return sup::call_kw(m_Payment.get(), kw);
}

void add(py::handle session, py::handle obj) { session.attr(a_add.get())(obj); }
void flush(py::handle session) { sup::steal(PyObject_CallMethodNoArgs(session.ptr(), a_flush.ptr())); }

py::object apply_fn(py::handle session, py::handle patient_id, py::handle actor_id, py::handle commit_arg) {
    bool commit = sup::truthy(commit_arg);
    Credit credit = measure(session, patient_id);
    if (credit.amount <= 0.0) return result(0.0, 0.0);

    py::object stmt = where(q_select.call(m_Invoice.obj()), {holder_condition(patient_id)});
    stmt = order_by(stmt, {col(m_Invoice, a_id)});
    py::object oldest = session.attr(a_exec.get())(stmt).attr(a_first.get())();
    if (oldest.is_none()) {
        // Created inside the caller's transaction: the one commit is at the end.
        py::dict kw;
        kw["patient_id"] = patient_id;
        kw["discount"] = fl(0.0);
        kw["notes"] = G("PATIENT_CREDIT_NOTES");
        kw["status"] = s_paid.obj();
        py::object holder = sup::call_kw(m_Invoice.get(), kw);
        add(session, holder);
        flush(session);
    }

    py::object statuses = py::make_tuple(s_open.obj(), s_partial.obj());
    stmt = where(q_select.call(m_Invoice.obj()), {eq(col(m_Invoice, a_patient_id), patient_id),
                                              col(m_Invoice, a_status).attr(a_in_.get())(statuses)});
    stmt = order_by(stmt, {col(m_Invoice, a_id)});
    py::list open = exec_all(session, stmt);

    struct Open {
        long long id;
        bool exam;
        py::object inv;
    };
    std::vector<Open> order;
    py::object exam_test = G("_finance_invoice_is_exam_fee");
    each_row(open, [&](PyObject *inv) {
        order.push_back({id_of(attr(inv, a_id).ptr()), sup::truthy(exam_test(py::handle(inv))),
                         py::reinterpret_borrow<py::object>(inv)});
    });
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
        py::object inv_id = attr(o.inv, a_id);
        double debt = figure(G("_invoice_totals")(session, inv_id), "debt");
        if (debt <= 0.0) continue;
        double a = sup::round2(std::min({remaining, debt, available}));
        if (a < kTail) {
            if (available < kTail) break;
            continue;
        }
        py::object applied_row = new_payment(inv_id, a, applied_note, actor_id, false);
        add(session, applied_row);
        flush(session);
        long long applied_id = id_of(attr(applied_row, a_id).ptr());
        std::string note_tail = std::to_string(o.id) + " payment #" + std::to_string(applied_id);
        py::object note = sup::steal(PyNumber_Add(prefix.ptr(), sup::text(note_tail).ptr()));

        // Each use is drawn from holders that still hold credit, oldest first.
        double left = a;
        for (Holder &h : credit.holders) {
            if (h.available < kTail) continue;
            double part = sup::round2(std::min(left, h.available));
            add(session, new_payment(integer(h.id), -part, note, actor_id, true));
            h.available = sup::round2(h.available - part);
            left = sup::round2(left - part);
            if (left < kTail) break;
        }
        flush(session);
        available = sup::round2(available - a);

        py::object after = G("_invoice_totals")(session, inv_id);
        double balance = sup::round2(figure(after, "balance"));
        double paid = figure(after, "paid");
        py::object status = balance <= 0.0 ? s_paid.obj() : paid > 1e-06 ? s_partial.obj() : s_open.obj();
        o.inv.attr("status") = status;
        add(session, o.inv);
        flush(session);

        remaining = sup::round2(remaining - a);
        applied = sup::round2(applied + a);
        if (remaining < kTail) break;
    }
    if (applied > 0.0) {
        if (commit)
            sup::steal(PyObject_CallMethodNoArgs(session.ptr(), a_commit.ptr()));
        else
            flush(session);
    }
    return result(applied, remaining);
}

}  // namespace

void def_credit(py::module_ &m) {
    sup::def(m, "_lock_patient_credit_for_update(session, patient_id)", &lock_fn);
    sup::def(m, "_get_patient_credit_amount(session, patient_id)", &credit_fn);
    sup::def(m, "_standalone_invoice_total(session, inv)", &standalone_fn);
    sup::def(m, "_standalone_invoice_total_for_patient(session, patient_id)", &standalone_for_patient_fn);
    sup::def(m, "_apply_credit_to_open_invoices(session, patient_id, actor_id, *, commit=True)", &apply_fn);
}

}  // namespace ll
