// Payments of an inclusive range of days, in the accounting view and in the
// cash-movement view, and the collection rules.
#include "internal.hpp"

#include <shared/money/collected.hpp>

#include <algorithm>

namespace ledgerlens {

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
        long long id = sup::ll_or_zero(sup::getattr_or(row, n_id, py::int_(0)));
        if (id <= 0 || seen.count(id)) return;
        py::str day = view == View::accounting ? accounting_date(session, row, cache) : cash_movement_date(row);
        py::object test = PyUnicode_GET_LENGTH(day.ptr()) ? py::object(day) : py::str("0000-00-00");
        if (!sup::less_equal(from, test) || !sup::less_equal(test, to)) return;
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

py::object payments() { return st.select.call(st.Payment.get()); }

py::list dated_rows(py::handle session, py::handle from, py::handle to) {
    py::object pdt = payment_date_text(st.Payment.attr(n_payment_date));
    py::object stmt = sup::where(payments(), {sup::sql_ge(pdt, from), sup::sql_le(pdt, to)});
    stmt = stmt.attr("order_by")(st.Payment.attr(n_payment_date).attr("desc")(), st.Payment.attr(n_id).attr("desc")());
    return sup::exec_all(session, stmt);
}

// Rows without a payment day, created in the window: empty-text rows, then NULL rows.
std::pair<py::list, py::list> legacy_rows(py::handle session, py::handle start, py::handle end) {
    py::object pdt = payment_date_text(st.Payment.attr(n_payment_date));
    py::object created = st.Payment.attr(n_created_at);
    auto run = [&](py::handle cond) {
        py::object stmt = sup::where(payments(), {cond, sup::sql_ge(created, start), sup::sql_lt(created, end)});
        stmt = stmt.attr("order_by")(created.attr("desc")(), st.Payment.attr(n_id).attr("desc")());
        return sup::exec_all(session, stmt);
    };
    py::list blank = run(sup::sql_eq(pdt, py::str("")));
    py::list null = run(st.Payment.attr(n_payment_date).attr("is_")(py::none()));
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
    py::object orig = st.aliased.call(st.Payment.get());
    py::object pay_orig = st.Payment.attr(n_original_payment_id);
    py::object orig_pd = orig.attr(n_payment_date.get());
    py::object orig_pdt = py::isinstance(st.Payment.attr(n_payment_date).attr("type"), st.String.get())
                              ? orig_pd
                              : st.cast.call(orig_pd, st.String.get());
    py::object orig_created = orig.attr(n_created_at.get());
    py::object in_range = st.and_.call(sup::sql_ge(orig_pdt, from_date), sup::sql_le(orig_pdt, to_date));
    py::object undated = st.and_.call(st.or_.call(sup::sql_eq(orig_pdt, py::str("")), orig_pd.attr("is_")(py::none())),
                                      sup::sql_ge(orig_created, start), sup::sql_lt(orig_created, end));
    py::object stmt = st.select.call(st.Payment.get(), orig).attr("join")(orig, sup::sql_eq(pay_orig, orig.attr(n_id.get())));
    stmt = sup::where(stmt, {sup::sql_eq(st.Payment.attr(n_is_reversal), py::bool_(true)), pay_orig.attr("is_not")(py::none()),
                             st.or_.call(in_range, undated)});
    stmt = stmt.attr("order_by")(st.Payment.attr(n_id).attr("desc")());
    for (py::handle pair : sup::exec_all(session, stmt)) {
        py::object rev = pair[py::int_(0)];
        py::object reversed = pair[py::int_(1)];
        long long oid = sup::ll_or_zero(sup::getattr_or(rev, n_original_payment_id, py::int_(0)));
        if (oid > 0 && !reversed.is_none()) r.cache[py::int_(oid)] = reversed;
        r.admit(rev);
    }
    return r.result();
}

py::list cashflow_payments_in_date_range(py::handle session, py::handle from_date, py::handle to_date) {
    Range r{session, from_date, to_date, View::cash, py::dict(), {}, {}};
    r.admit_all(dated_rows(session, from_date, to_date));
    auto [start, end] = window(from_date, to_date);
    py::object created = st.Payment.attr(n_created_at);
    py::object stmt = sup::where(payments(), {sup::sql_eq(st.Payment.attr(n_is_reversal), py::bool_(true)),
                                              sup::sql_ge(created, start), sup::sql_lt(created, end)});
    stmt = stmt.attr("order_by")(created.attr("desc")(), st.Payment.attr(n_id).attr("desc")());
    r.admit_all(sup::exec_all(session, stmt));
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
        if (row_is_active(row) && !is_transfer(row) && money::counts_in_figures(sup::getattr_or_none(row, n_voided_at)))
            out.append(row);
    }
    return out;
}

long long collection_count(py::handle rows) {
    long long count = 0;
    py::object seq = sup::steal(PySequence_Fast(rows.ptr(), "rows must be iterable"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle row = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        if (money::is_collection(sup::getattr_or(row, n_amount, py::float_(0.0)),
                                 sup::getattr_or(row, n_is_reversal, Py_False)))
            ++count;
    }
    return count;
}

namespace {
py::object range_fn(py::handle s, py::handle f, py::handle t) { return payments_in_date_range(s, f, t); }
py::object cash_fn(py::handle s, py::handle f, py::handle t) { return cashflow_payments_in_date_range(s, f, t); }
py::object report_fn(py::handle rows) { return collection_report_payments(rows); }
py::object count_fn(py::handle rows) { return py::int_(collection_count(rows)); }
}  // namespace

void register_ranges(py::module_ &m) {
    sup::def(m, "_payments_in_date_range(session, from_date, to_date)", &range_fn);
    sup::def(m, "_cashflow_payments_in_date_range(session, from_date, to_date)", &cash_fn);
    sup::def(m, "_collection_report_payments(rows)", &report_fn);
    sup::def(m, "_collection_count(rows)", &count_fn);
}

}  // namespace ledgerlens
