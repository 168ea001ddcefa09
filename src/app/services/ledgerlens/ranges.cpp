// Payments of an inclusive range of days, in the accounting view and in the
// cash-movement view, and the collection rules.
#include "internal.hpp"

#include <algorithm>

namespace ll {

namespace {

enum class View { accounting, cash };

struct Admitted {
    std::string day;  // the view's day, as computed (may be empty)
    long long id;
    py::object row;
};

struct Range {
    py::handle session, from, to;
    View view;
    py::dict cache;
    std::unordered_set<long long> seen;
    std::vector<Admitted> rows;

    void admit(py::handle row) {
        long long id = id_of(attr_or(row, a_id, py::int_(0)).ptr());
        if (id <= 0 || seen.count(id)) return;
        py::str day = view == View::accounting ? accounting_date(session, row, cache) : cash_movement_date(row);
        py::object test = PyUnicode_GET_LENGTH(day.ptr()) ? py::object(day) : s_zero_day.obj();
        int lo = PyObject_RichCompareBool(from.ptr(), test.ptr(), Py_LE);
        if (lo < 0) throw py::error_already_set();
        if (!lo) return;
        int hi = PyObject_RichCompareBool(test.ptr(), to.ptr(), Py_LE);
        if (hi < 0) throw py::error_already_set();
        if (!hi) return;
        seen.insert(id);
        rows.push_back({sup::utf8(day), id, py::reinterpret_borrow<py::object>(row)});
    }

    void admit_all(py::handle list) {
        Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) admit(PyList_GET_ITEM(list.ptr(), i));
    }

    py::list result() {
        std::sort(rows.begin(), rows.end(), [](const Admitted &a, const Admitted &b) {
            if (a.day != b.day) return a.day > b.day;
            return a.id > b.id;
        });
        py::list out(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) out[i] = rows[i].row;
        return out;
    }
};

py::object payments() { return q_select.call(m_Payment.obj()); }

py::list dated_rows(py::handle session, py::handle from, py::handle to) {
    py::object pdt = payment_date_text();
    py::object stmt = where(payments(), {rich(pdt, from, Py_GE), rich(pdt, to, Py_LE)});
    stmt = order_by(stmt, {col(m_Payment, a_payment_date).attr(a_desc.get())(), col(m_Payment, a_id).attr(a_desc.get())()});
    return exec_all(session, stmt);
}

// Rows without a payment day, created in the window: empty-text rows, then NULL rows.
std::pair<py::list, py::list> legacy_rows(py::handle session, py::handle start, py::handle end) {
    py::object pdt = payment_date_text();
    py::object created = col(m_Payment, a_created_at);
    auto run = [&](py::handle cond) {
        py::object stmt = where(payments(), {cond, rich(created, start, Py_GE), rich(created, end, Py_LT)});
        stmt = order_by(stmt, {created.attr(a_desc.get())(), col(m_Payment, a_id).attr(a_desc.get())()});
        return exec_all(session, stmt);
    };
    py::list blank = run(rich(pdt, s_empty.get(), Py_EQ));
    py::list null = run(col(m_Payment, a_payment_date).attr("is_")(py::none()));
    return {blank, null};
}

std::pair<py::object, py::object> window(py::handle from, py::handle to) {
    py::object pair = G("_date_range_start_end_utc")(from, to);
    return {pair[py::int_(0)], pair[py::int_(1)]};
}

}  // namespace

py::list payments_in_date_range(py::handle session, py::handle from_date, py::handle to_date) {
    Range r{session, from_date, to_date, View::accounting, py::dict(), {}, {}};
    r.admit_all(dated_rows(session, from_date, to_date));
    auto [start, end] = window(from_date, to_date);
    auto [blank, null] = legacy_rows(session, start, end);
    py::list legacy = py::reinterpret_steal<py::list>(sup::check(PySequence_InPlaceConcat(blank.ptr(), null.ptr())));
    r.admit_all(legacy);

    // reversal rows whose reversed payment lies in the range
    py::object orig = q_aliased.call(m_Payment.obj());
    py::object pay_orig = col(m_Payment, a_original_payment_id);
    py::object orig_pd = orig.attr(a_payment_date.get());
    py::object orig_pdt = orig_pd;
    {
        py::object type = col(m_Payment, a_payment_date).attr("type");
        int is_text = PyObject_IsInstance(type.ptr(), q_String.ptr());
        if (is_text < 0) throw py::error_already_set();
        if (!is_text) orig_pdt = q_cast.call(orig_pd, q_String.obj());
    }
    py::object orig_created = orig.attr(a_created_at.get());
    py::object in_range = q_and.call(rich(orig_pdt, from_date, Py_GE), rich(orig_pdt, to_date, Py_LE));
    py::object undated = q_and.call(q_or.call(rich(orig_pdt, s_empty.get(), Py_EQ), orig_pd.attr("is_")(py::none())),
                                    rich(orig_created, start, Py_GE), rich(orig_created, end, Py_LT));
    py::object stmt = q_select.call(m_Payment.obj(), orig).attr("join")(orig, rich(pay_orig, orig.attr(a_id.get()), Py_EQ));
    stmt = where(stmt, {rich(col(m_Payment, a_is_reversal), py::bool_(true), Py_EQ), pay_orig.attr(a_is_not.get())(py::none()),
                        q_or.call(in_range, undated)});
    stmt = order_by(stmt, {col(m_Payment, a_id).attr(a_desc.get())()});
    py::list pairs = exec_all(session, stmt);
    each_row(pairs, [&](PyObject *pair) {
        py::object rev = sup::steal(PySequence_GetItem(pair, 0));
        py::object reversed = sup::steal(PySequence_GetItem(pair, 1));
        long long oid = id_of(attr_or(rev, a_original_payment_id, py::int_(0)).ptr());
        if (oid > 0 && !reversed.is_none()) r.cache[integer(oid)] = reversed;
        r.admit(rev);
    });
    return r.result();
}

py::list cashflow_payments_in_date_range(py::handle session, py::handle from_date, py::handle to_date) {
    Range r{session, from_date, to_date, View::cash, py::dict(), {}, {}};
    r.admit_all(dated_rows(session, from_date, to_date));
    auto [start, end] = window(from_date, to_date);
    py::object created = col(m_Payment, a_created_at);
    py::object stmt = where(payments(), {rich(col(m_Payment, a_is_reversal), py::bool_(true), Py_EQ),
                                         rich(created, start, Py_GE), rich(created, end, Py_LT)});
    stmt = order_by(stmt, {created.attr(a_desc.get())(), col(m_Payment, a_id).attr(a_desc.get())()});
    r.admit_all(exec_all(session, stmt));
    auto [blank, null] = legacy_rows(session, start, end);
    r.admit_all(blank);
    r.admit_all(null);
    return r.result();
}

py::list collection_report_payments(py::handle rows) {
    py::list out;
    py::object seq = sup::steal(PySequence_Fast(rows.ptr(), "rows must be iterable"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle row = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        if (row_is_active(row) && !is_transfer(row)) out.append(row);
    }
    return out;
}

long long collection_count(py::handle rows) {
    long long count = 0;
    py::object seq = sup::steal(PySequence_Fast(rows.ptr(), "rows must be iterable"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle row = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        if (num(attr_or(row, a_amount, py::float_(0.0)).ptr()) > 0.0 && !flag(attr_or(row, a_is_reversal, Py_False).ptr()))
            ++count;
    }
    return count;
}

namespace {
py::object range_fn(py::handle s, py::handle f, py::handle t) { return payments_in_date_range(s, f, t); }
py::object cash_fn(py::handle s, py::handle f, py::handle t) { return cashflow_payments_in_date_range(s, f, t); }
py::object report_fn(py::handle rows) { return collection_report_payments(rows); }
py::object count_fn(py::handle rows) { return integer(collection_count(rows)); }
}  // namespace

void def_ranges(py::module_ &m) {
    sup::def(m, "_payments_in_date_range(session, from_date, to_date)", &range_fn);
    sup::def(m, "_cashflow_payments_in_date_range(session, from_date, to_date)", &cash_fn);
    sup::def(m, "_collection_report_payments(rows)", &report_fn);
    sup::def(m, "_collection_count(rows)", &count_fn);
}

}  // namespace ll
