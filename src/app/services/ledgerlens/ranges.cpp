// Payments of an inclusive range of days, in the accounting view and in the
// cash-movement view, and the collection rules.
#include "internal.hpp"

#include <shared/money/collected.hpp>
#include <shared/money/storedbound.hpp>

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
        if (money::is_collection(money::Amount(sup::getattr_or(row, n_amount, py::float_(0.0))),
                                 money::IsReversal(sup::getattr_or(row, n_is_reversal, Py_False))))
            ++count;
    }
    return count;
}

// ---- the collected figures of a range, read as columns ------------------------------

namespace {

// Rows per fetch: the cursor holds the result, a batch of rows is all the
// interpreter holds of it at once.
constexpr Py_ssize_t kBatch = 100;

// The columns the rules read, of every payment one of the range's statements
// above gives (the same conditions, joined in one statement), with the columns
// of the payment a reversal row reverses.
enum Col { c_id, c_amount, c_method, c_note, c_day, c_created, c_rev, c_revd, c_orig_id, c_voided, o_id, o_day, o_created, i_voided, kCols };

py::object range_columns(py::handle from_date, py::handle to_date, py::handle start, py::handle end) {
    py::object P = st.Payment.attr("__table__");
    py::object O = P.attr("alias")();
    py::object I = st.Invoice.attr("__table__");  // the payment's invoice: voided, it takes its payments out
    py::object p = P.attr("c"), o = O.attr("c"), i = I.attr("c");
    auto c = [](py::handle cols, const sup::Name &name) { return cols.attr(name.get()); };
    py::object pday = c(p, n_payment_date), oday = c(o, n_payment_date);
    py::object pdt = payment_date_text(pday), odt = payment_date_text(oday);
    py::object created = c(p, n_created_at), ocreated = c(o, n_created_at);
    auto in_window = [&](py::handle when) { return st.and_.call(sup::sql_ge(when, start), sup::sql_lt(when, end)); };
    py::object dated = st.and_.call(sup::sql_ge(pdt, from_date), sup::sql_le(pdt, to_date));
    py::object blank = st.and_.call(sup::sql_eq(pdt, py::str("")), in_window(created));
    py::object null = st.and_.call(pday.attr("is_")(py::none()), in_window(created));
    py::object orig_in_range = st.or_.call(
        st.and_.call(sup::sql_ge(odt, from_date), sup::sql_le(odt, to_date)),
        st.and_.call(st.or_.call(sup::sql_eq(odt, py::str("")), oday.attr("is_")(py::none())), in_window(ocreated)));
    py::object reversal = st.and_.call(sup::sql_eq(c(p, n_is_reversal), py::bool_(true)),
                                       c(p, n_original_payment_id).attr("is_not")(py::none()),
                                       c(o, n_id).attr("is_not")(py::none()), orig_in_range);
    py::object stmt = st.select.call(c(p, n_id), c(p, n_amount), p.attr("method"), p.attr("note"), pday, created,
                                     c(p, n_is_reversal), c(p, n_is_reversed), c(p, n_original_payment_id), c(p, n_voided_at),
                                     c(o, n_id).attr("label")("original_id"), oday.attr("label")("original_payment_date"),
                                     ocreated.attr("label")("original_created_at"),
                                     c(i, n_voided_at).attr("label")("invoice_voided_at"));
    py::object joined = P.attr("outerjoin")(O, sup::sql_eq(c(o, n_id), c(p, n_original_payment_id)));
    joined = joined.attr("outerjoin")(I, sup::sql_eq(c(i, n_id), c(p, n_invoice_id)));
    stmt = stmt.attr("select_from")(joined);
    return sup::where(stmt, {st.or_.call(dated, blank, null, reversal)});
}

// The accounting core's transfer test reads a payment's method and note
// only; its answers are kept by those two texts (payments share a few), so
// the test runs once per pair. Values of other types are asked every time.
class TransferAnswers {
public:
    bool of(py::handle row, py::handle method, py::handle note) {
        bool keyed = is_text_or_none(method) && is_text_or_none(note);
        if (keyed)
            for (const Answer &a : answers_)
                if (same(a.method, method) && same(a.note, note)) return a.moved;
        bool moved = sup::truthy(st.transfer_test.call(row));
        if (keyed && answers_.size() < kKept)
            answers_.push_back({py::reinterpret_borrow<py::object>(method), py::reinterpret_borrow<py::object>(note), moved});
        return moved;
    }

private:
    static constexpr size_t kKept = 16;
    struct Answer {
        py::object method, note;
        bool moved;
    };
    static bool is_text_or_none(py::handle v) { return v.is_none() || PyUnicode_CheckExact(v.ptr()); }
    static bool same(const py::object &kept, py::handle v) {
        if (kept.is_none() || v.is_none()) return kept.is_none() && v.is_none();
        int r = PyUnicode_Compare(kept.ptr(), v.ptr());
        if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
        return r == 0;
    }
    std::vector<Answer> answers_;
};

struct Kept {
    std::string day;
    long long id;
    double amount;
    bool takes_in;  // counted: an amount above 0, not a reversal row
};

}  // namespace

bool collected_in_range(py::handle session, py::handle from_date, py::handle to_date, Collected &out) {
    if (G("_is_internal_credit_transfer").ptr() != st.transfer_test.ptr()) return false;  // a test reading more than the columns
    // what is not a session is left to the payments' path, which raises its errors
    for (const char *name : {"exec", "execute", "flush", "autoflush", "dirty", "deleted"})
        if (!py::hasattr(session, name)) return false;
    // a select of table columns runs no autoflush of its own; the range's ORM selects do
    if (sup::truthy(sup::getattr_or_none(session, "autoflush"))) session.attr("flush")();
    // changes not written (autoflush off) are read by the ORM selects from the
    // session's own objects, never by a select of columns
    if (sup::truthy(session.attr("dirty")) || sup::truthy(session.attr("deleted"))) return false;
    auto [start, end] = window(from_date, to_date);
    py::object res = session.attr("execute")(range_columns(from_date, to_date, start, end));
    std::unordered_set<long long> seen;
    std::vector<Kept> kept;
    TransferAnswers transfers;
    try {
        py::object fetchmany = res.attr("fetchmany");
        while (true) {
            py::object batch = fetchmany(kBatch);
            py::object seq = sup::steal(PySequence_Fast(batch.ptr(), "rows"));
            sup::rows::Rows cells = sup::rows::tuples(seq, kCols);  // each row's cells, checked to be as wide
            Py_ssize_t n = cells.size();
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *row = PySequence_Fast_GET_ITEM(seq.ptr(), i);
                auto at = [t = cells[i]](int col) { return py::handle(sup::rows::cell(t, col)); };
                long long id = sup::ll_or_zero(at(c_id));
                if (id <= 0 || seen.count(id)) continue;
                bool rev = sup::truthy(at(c_rev));
                bool moved = transfers.of(row, at(c_method), at(c_note));
                py::str day;
                if (rev && sup::ll_or_zero(at(c_orig_id)) > 0 && !moved && !at(o_id).is_none())
                    day = date_from_values(at(o_day), at(o_created));
                if (PyUnicode_GET_LENGTH(day.ptr()) == 0) day = date_from_values(at(c_day), at(c_created));
                py::object test = PyUnicode_GET_LENGTH(day.ptr()) ? py::object(day) : py::str("0000-00-00");
                if (!sup::less_equal(from_date, test) || !sup::less_equal(test, to_date)) continue;
                seen.insert(id);
                if (money::is_settled_reversal(money::IsReversal(rev), money::IsReversed(at(c_revd))) || moved ||
                    !money::counts_as_collected(at(c_voided), at(i_voided)))
                    continue;
                double amount = money::stored::figure(at(c_amount), "payment", at(c_id), "amount");
                kept.push_back({sup::utf8(day), id, amount, money::is_collection(money::Amount(amount), money::IsReversal(rev))});
            }
            if (n < kBatch) break;
        }
    } catch (py::error_already_set &e) {
        try {
            res.attr("close")();
        } catch (py::error_already_set &) {  // the first error is the one raised
        }
        // A stored value that cannot be read (SQLite keeps any text): the
        // payments' path reads only the rows it needs, in its order, and
        // raises (or not) as it does.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
        throw;
    }
    res.attr("close")();
    // the order of payments_in_date_range, so the sum is taken as there
    std::sort(kept.begin(), kept.end(), [](const Kept &a, const Kept &b) {
        if (a.day != b.day) return a.day > b.day;
        return a.id > b.id;
    });
    out = Collected{};
    for (const Kept &k : kept) {
        out.count += k.takes_in;
        out.sum += k.amount;
    }
    out.any = !kept.empty();
    return true;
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
