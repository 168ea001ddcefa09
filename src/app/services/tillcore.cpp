// Invoice accounting core: which payments count, the treatment billing lock,
// exam-fee payments carried over to the patient's live exam-fee invoice,
// invoice totals and status, payment allocation per invoice item, treatment
// billing totals and payment labels.
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>

#include <datetime.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;

// Derives invoice figures from the caller's session: totals, status, shares per item, billing per
// treatment and payment labels. Models, helper functions and interned names are bound once at
// load, and the functions below rely on that. Single-invoice calls mix SQL text with ORM objects,
// while the batch calls fetch plain tuples and join them in hash maps by id. Both apply the same
// rule for which payments count. Treatment billing takes its paid sums from totals_many and passes
// them, with the item values, to the allocation function from tendersplit.
constexpr double kPaidEpsilon = 1e-06;
constexpr const char *kExamFeePrefix = "Auto exam fee";
// The comparison form of the prefix, with its colon. The LIKE pattern on the next line is the same
// text plus a wildcard, so the two have to change together.
constexpr const char *kExamFeeNotes = "Auto exam fee:";
constexpr const char *kExamFeeLike = "Auto exam fee:%";
constexpr const char *kCancelled = "Cancelled";

// Host objects bound at load.
sup::Keep m_Invoice, m_InvoiceItem, m_Payment, m_TreatmentPlanItem;
sup::Keep q_select, q_sql_text;
sup::Keep f_alloc_items, f_alloc_events;
sup::Keep c_credit_notes, c_lock_ns;
sup::Keep g_cursor_fetch;  // sqlalchemy.engine.cursor.CursorFetchStrategy (may be unset)

// Interned names.
sup::Keep a_id, a_invoice_id, a_patient_id, a_notes, a_status, a_discount, a_qty, a_unit_price, a_amount;
sup::Keep a_is_reversal, a_is_reversed, a_tpi, a_doctor, a_description, a_payment_date, a_created_at;
sup::Keep a_original, a_title;
sup::Keep k_subtotal, k_discount, k_total, k_paid, k_balance, k_debt, k_credit;
sup::Keep k_billing_state, k_billing_due, k_billing_paid, k_billing_remaining;
sup::Keep k_invoice_id, k_invoice_item_id, k_tpi, k_doctor, k_description, k_amount, k_item_amounts, k_due;
sup::Keep k_invoice_discount, k_payment_events, k_net_paid;
sup::Keep st_no_due, st_paid, st_partial, st_due;
sup::Keep st_inv_paid, st_inv_partial, st_inv_open;
sup::Keep s_empty, s_cancelled, s_like, s_exam_notes, s_label_sep, s_label_word, s_label_word_hash;
sup::Keep n_where, n_exec, n_execute, n_all, n_in, n_like, n_order_by, n_desc, n_get, n_add, n_commit, n_refresh,
    n_flush, n_autoflush, n_cursor, n_cursor_strategy, n_fetchall, n_close, n_columns, n_date, n_isoformat;

// ---- reading row values ---------------------------------------------------

py::object attr(py::handle obj, const sup::Keep &name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    // Only a missing attribute turns into None. Any other error, such as one raised while the
    // value is being loaded, goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// The three common values are settled by identity. Others go through Python truth, which covers
// the 0 and 1 that a plain cursor may return for a boolean column.
bool flag(PyObject *v) {
    if (v == Py_None || v == Py_False) return false;
    if (v == Py_True) return true;
    return sup::truthy(v);
}

// int(v or 0)
long long id_of(PyObject *v) {
    if (PyLong_CheckExact(v)) {
        long long r = PyLong_AsLongLong(v);
        // -1 is also a legal result, so only the error flag shows a failure. An integer that does
        // not fit 64 bits raises here.
        if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
        return r;
    }
    if (v == Py_None || v == Py_False) return 0;
    // None, 0 and empty text all give 0, which the callers treat as "no id".
    if (!sup::truthy(v)) return 0;
    return sup::to_ll(v);
}

// A null amount counts as 0.0, anything else through float().
double num(PyObject *v) {
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    if (v == Py_None) return 0.0;
    return sup::to_double(v);
}

// float(v or 0)
double loose(PyObject *v) {
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    if (v == Py_None || v == Py_False) return 0.0;
    // Unlike num, which passes an empty text on to the conversion, this takes any false value as
    // 0.0.
    if (!sup::truthy(v)) return 0.0;
    return sup::to_double(v);
}

// NaN fails the comparison and so gives 0.0. Negative zero does too, which keeps "-0.0" out of the
// results.
inline double max0(double x) { return x > 0.0 ? x : 0.0; }
inline double r2(double x) { return sup::round2(x); }

py::object fl(double d) { return sup::steal(PyFloat_FromDouble(d)); }
py::object ll(long long v) { return sup::steal(PyLong_FromLongLong(v)); }

// str(v or "")
py::str text_or_empty(PyObject *v) {
    if (PyUnicode_CheckExact(v)) return py::reinterpret_borrow<py::str>(v);
    return sup::str_or_empty(v);
}

bool text_is(PyObject *v, const char *s) {
    py::str t = text_or_empty(v);
    // The comparison is exact, with no trimming or case folding, and `s` has to be plain ASCII.
    return PyUnicode_CompareWithASCIIString(t.ptr(), s) == 0;
}

// Notes beginning with the exam-fee prefix and its colon, compared exactly.
bool exam_fee_notes(PyObject *notes) {
    py::str t = text_or_empty(notes);
    return sup::startswith(t, s_exam_notes.get());
}

// The counting rule on the two flags.
inline bool counts(PyObject *is_reversal, PyObject *is_reversed) {
    // Only a row with both flags set is left out. A reversed payment and the reversal row that
    // undoes it carry one flag each and both count, so amounts of 100 and -100 cancel to 0 in the
    // sum.
    return !(flag(is_reversal) && flag(is_reversed));
}

// The same rule as counts, for a payment object. The second flag is read only when the first is
// set, and None does not count.
bool pay_counts(py::handle pay) {
    if (pay.is_none()) return false;
    py::object rev = attr(pay, a_is_reversal);
    if (!flag(rev.ptr())) return true;
    py::object revd = attr(pay, a_is_reversed);
    return !flag(revd.ptr());
}

void set_item(PyObject *d, const sup::Keep &k, PyObject *v) {
    if (PyDict_SetItem(d, k.ptr(), v) < 0) throw py::error_already_set();
}

// PyDict_SetItem takes its own reference, so the temporary float may die after the call.
void set_item(PyObject *d, const sup::Keep &k, double v) { set_item(d, k, fl(v).ptr()); }

py::object mapping_get(py::handle m, const sup::Keep &key) {
    if (PyDict_CheckExact(m.ptr())) {
        // A missing key is not an error here and gives None, as `get` does on other mappings.
        PyObject *v = PyDict_GetItemWithError(m.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v ? v : Py_None);
    }
    return sup::steal(PyObject_CallMethodOneArg(m.ptr(), n_get.ptr(), key.ptr()));
}

// ---- statements through the ORM ---------------------------------------------

py::object cmp(py::handle a, py::handle b, int op) { return sup::compare(a, b, op); }

py::object where(py::object stmt, std::initializer_list<py::handle> conds) {
    py::tuple args(conds.size());
    size_t i = 0;
    // The conditions go into a single where() call, which joins them with AND.
    for (auto c : conds) args[i++] = py::reinterpret_borrow<py::object>(c);
    py::object meth = stmt.attr(n_where.get());
    return sup::steal(PyObject_Call(meth.ptr(), args.ptr(), nullptr));
}

// Goes through the session's `exec` and reads the whole result at once, so the callers can walk it
// more than once and run other queries meanwhile.
py::object exec_all(py::handle session, py::handle stmt) {
    py::object res = sup::steal(PyObject_CallMethodOneArg(session.ptr(), n_exec.ptr(), stmt.ptr()));
    return sup::steal(PyObject_CallMethodNoArgs(res.ptr(), n_all.ptr()));
}

py::object col(const sup::Keep &model, const sup::Keep &name) { return model.get().attr(name.get()); }

py::object ids_list(const std::vector<long long> &ids) {
    py::object out = sup::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    for (size_t i = 0; i < ids.size(); ++i) PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), ll(ids[i]).release().ptr());
    return out;
}

// ---- batch reads ----------------------------------------------------------------
//
// The batch forms read only the columns they need, with one SELECT per step
// whose IN list holds the (integer) ids as literals: a large batch then costs
// no bound parameter per id, and SQLite's parameter limit does not apply.
// The statements run through the caller's session (its transaction, with
// autoflush as for any query); untyped rows are taken from the DBAPI cursor
// as plain tuples.

struct Names {
    py::object prep;  // the dialect's identifier preparer
    std::string table(const sup::Keep &model) const {
        py::object t = model.get().attr("__table__");
        return sup::utf8(prep.attr("format_table")(t));
    }
    std::string column(const sup::Keep &model, const sup::Keep &key) const {
        // The column is found by its key in the table, but its database name is what goes into the
        // SQL, since the two may differ.
        py::object c = model.get().attr("__table__").attr("c")[key.get()];
        return sup::utf8(prep.attr("quote")(c.attr("name")));
    }
};

Names names_for(py::handle session) {
    py::object bind = session.attr("get_bind")();
    // The preparer comes from the bind this session uses, so names are quoted the way that
    // database expects.
    return Names{bind.attr("dialect").attr("identifier_preparer")};
}

void append_ids(std::string &sql, const std::vector<long long> &ids) {
    sql += '(';
    // A 64-bit integer needs at most 20 characters with its sign, so the buffer is large enough.
    // Only integers are written into the text, so nothing needs escaping. An empty list would give
    // "()", so callers check for that first.
    char buf[24];
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) sql += ',';
        auto r = std::to_chars(buf, buf + sizeof buf, ids[i]);
        sql.append(buf, r.ptr);
    }
    sql += ')';
}

// "SELECT a, b FROM t"
std::string select_from(const Names &nm, const sup::Keep &model, std::initializer_list<const sup::Keep *> cols) {
    // The order of `cols` is the order of the cells in each fetched tuple. The callers read cells
    // by position, so both have to change together.
    std::string sql = "SELECT ";
    bool first = true;
    for (const sup::Keep *c : cols) {
        if (!first) sql += ", ";
        first = false;
        sql += nm.column(model, *c);
    }
    sql += " FROM " + nm.table(model);
    return sql;
}

// "SELECT a, b FROM t WHERE <in_col> IN (ids)"
std::string select_in(const Names &nm, const sup::Keep &model, std::initializer_list<const sup::Keep *> cols,
                      const sup::Keep &in_col, const std::vector<long long> &ids) {
    std::string sql = select_from(nm, model, cols);
    sql += " WHERE " + nm.column(model, in_col) + " IN ";
    append_ids(sql, ids);
    return sql;
}

void autoflush(py::handle session) {
    py::object af = attr(session, n_autoflush);
    // Pending changes are sent first, so the SQL text that follows sees them. A session without
    // the attribute reads as None and is not flushed.
    if (flag(af.ptr())) sup::steal(PyObject_CallMethodNoArgs(session.ptr(), n_flush.ptr()));
}

py::object rows_as_tuples(py::handle rows) {
    // Makes a new list, so swapping rows in place below does not alter the list that was passed
    // in.
    py::object out = sup::steal(PySequence_List(rows.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(out.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *row = PyList_GET_ITEM(out.ptr(), i);
        if (PyTuple_CheckExact(row)) continue;
        PyObject *t = sup::check(PySequence_Tuple(row));
        PyList_SET_ITEM(out.ptr(), i, t);
        // PyList_SET_ITEM does not release what it overwrites, so the old row is released by hand
        // once the tuple is in its place.
        Py_DECREF(row);
    }
    return out;
}

// Runs `sql` in the session; a list of tuples. With `typed` columns the
// column types' result conversions apply (dates on SQLite, for instance).
py::object fetch(py::handle session, const std::string &sql, py::handle params = py::handle(),
                 py::handle typed = py::handle()) {
    autoflush(session);
    py::object stmt = q_sql_text.call(sup::text(sql));
    if (typed) {
        // The columns are matched to the SELECT list by position, so `typed` must list them in the
        // same order as the SQL text.
        py::object meth = stmt.attr(n_columns.get());
        stmt = sup::steal(PyObject_Call(meth.ptr(), typed.ptr(), nullptr));
    }
    py::object res = params ? session.attr(n_execute.get())(stmt, params) : session.attr(n_execute.get())(stmt);
    if (!typed && g_cursor_fetch) {
        py::object strategy = attr(res, n_cursor_strategy);
        py::object cursor = attr(res, n_cursor);
        // The shortcut needs an exact match of the strategy class. A subclass, or a result without
        // a cursor, may hold rows elsewhere and takes the normal path further down. The raw cursor
        // applies none of the column types' conversions, which is why typed reads never come here.
        if (reinterpret_cast<PyObject *>(Py_TYPE(strategy.ptr())) == g_cursor_fetch.ptr() && !cursor.is_none()) {
            py::object rows;
            try {
                rows = sup::steal(PyObject_CallMethodNoArgs(cursor.ptr(), n_fetchall.ptr()));
            } catch (py::error_already_set &) {
                // The result is closed on failure as well. An error from closing is dropped, so
                // the caller sees the fetch error.
                PyObject *r = PyObject_CallMethodNoArgs(res.ptr(), n_close.ptr());
                if (r)
                    Py_DECREF(r);
                else
                    PyErr_Clear();
                throw;
            }
            // The cursor was emptied without the result object knowing, so it is closed
            // explicitly.
            sup::steal(PyObject_CallMethodNoArgs(res.ptr(), n_close.ptr()));
            return rows_as_tuples(rows);
        }
    }
    py::object rows = sup::steal(PyObject_CallMethodNoArgs(res.ptr(), n_all.ptr()));
    return rows_as_tuples(rows);
}

// Gives a borrowed reference and checks neither the type nor the index, so `row` must be a real
// tuple that stays alive while the cell is used.
inline PyObject *cell(PyObject *row, Py_ssize_t i) { return PyTuple_GET_ITEM(row, i); }

// Passes borrowed rows to `f` and expects the exact list that fetch returns. A pointer kept by `f`
// is valid only as long as that list lives.
template <class F>
void each_row(py::handle rows, F f) {
    Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) f(PyList_GET_ITEM(rows.ptr(), i));
}

// The ids of a batch: int(x or 0) of each, those above 0, once each, ascending.
std::vector<long long> normalize_ids(py::handle ids) {
    std::vector<long long> out;
    if (ids.is_none() || !sup::truthy(ids)) return out;
    py::object it = sup::steal(PyObject_GetIter(ids.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object hold = py::reinterpret_steal<py::object>(raw);
        long long v = id_of(raw);
        // Null, zero and negative ids are dropped here: [7, None, 3, 7, -1] ends as [3, 7].
        if (v > 0) out.push_back(v);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// ---- counting rule and billing lock -----------------------------------------

py::object counts_toward_invoice_paid(py::handle pay) { return py::bool_(pay_counts(pay)); }

py::object lock_treatment_billing_item(py::handle session, py::handle treatment_item_id) {
    long long id = id_of(treatment_item_id.ptr());
    // No item has such an id, so no lock is requested. Otherwise the namespace constant and the id
    // together form the lock key.
    if (id <= 0) return py::none();
    sup::advisory_xact_lock2(session, c_lock_ns.get(), ll(id));
    return py::none();
}

// ---- exam-fee invoices --------------------------------------------------------

bool invoice_is_exam_fee(py::handle inv) {
    if (inv.is_none()) return false;
    return exam_fee_notes(attr(inv, a_notes).ptr());
}

py::object invoice_is_exam_fee_fn(py::handle inv) { return py::bool_(invoice_is_exam_fee(inv)); }

// True only for an invoice that has at least one item and none tied to a treatment. One linked
// item is enough to make it false.
bool standalone_without_treatment(py::handle session, py::handle invoice_id) {
    py::object stmt = q_select.call(col(m_InvoiceItem, a_tpi));
    stmt = where(stmt, {cmp(col(m_InvoiceItem, a_invoice_id), invoice_id, Py_EQ)});
    // The select has a single column, and the loop below feeds each element straight to id_of, so
    // this relies on `exec` giving bare values and not one-element rows.
    py::object values = exec_all(session, stmt);
    py::object seq = sup::steal(PySequence_Fast(values.ptr(), "rows"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    // An invoice without items does not count as standalone, so its payments are not carried over.
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (id_of(PySequence_Fast_GET_ITEM(seq.ptr(), i)) != 0) return false;
    return true;
}

py::object standalone_fn(py::handle session, py::handle invoice_id) {
    return py::bool_(standalone_without_treatment(session, invoice_id));
}

// The payments of the patient's cancelled standalone exam-fee invoices that
// `inv` receives, when it is the patient's newest live exam-fee invoice.
py::object active_reassigned_exam_fee_payments(py::handle session, py::handle inv) {
    py::list out;
    // The tests before the first query turn away invoices that cannot receive anything: not an
    // exam fee, cancelled, or without a patient. Each returns the empty list, which adds 0 to the
    // totals.
    if (inv.is_none() || !invoice_is_exam_fee(inv)) return out;
    if (text_is(attr(inv, a_status).ptr(), kCancelled)) return out;
    long long patient = id_of(attr(inv, a_patient_id).ptr());
    if (patient <= 0) return out;
    long long inv_id = id_of(attr(inv, a_id).ptr());

    py::object id_col = col(m_Invoice, a_id), notes_col = col(m_Invoice, a_notes);
    py::object status_col = col(m_Invoice, a_status), patient_col = col(m_Invoice, a_patient_id);
    py::object patient_v = ll(patient);
    py::object like = sup::steal(PyObject_CallMethodOneArg(notes_col.ptr(), n_like.ptr(), s_like.ptr()));

    // Receiving invoice: the newest live one. LIKE may ignore letter case on
    // some databases, so the prefix is checked again here.
    py::object stmt = q_select.call(id_col, notes_col);
    stmt = where(stmt, {cmp(patient_col, patient_v, Py_EQ), like, cmp(status_col, s_cancelled.get(), Py_NE)});
    // "Newest" means the highest id. Only one live invoice may receive the payments, or the same
    // money would show on two. With live invoices 12 and 15, 15 gets them and 12 gets none.
    py::object desc = sup::steal(PyObject_CallMethodNoArgs(id_col.ptr(), n_desc.ptr()));
    stmt = sup::steal(PyObject_CallMethodOneArg(stmt.ptr(), n_order_by.ptr(), desc.ptr()));
    long long receiving = 0;
    {
        py::object rows = exec_all(session, stmt);
        py::object seq = sup::steal(PySequence_Fast(rows.ptr(), "rows"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
            py::object row = sup::steal(PySequence_Tuple(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
            // The rows come with the highest id first, so the first one with the exact prefix is
            // the receiver and the loop can stop.
            if (!exam_fee_notes(cell(row.ptr(), 1))) continue;
            receiving = id_of(cell(row.ptr(), 0));
            break;
        }
    }
    // Also true when no row matched, since `receiving` is then still 0.
    if (receiving != inv_id) return out;

    stmt = q_select.call(id_col, notes_col);
    // The sources are the same patient's cancelled invoices, without `inv` itself.
    stmt = where(stmt, {cmp(patient_col, patient_v, Py_EQ), cmp(id_col, ll(inv_id), Py_NE), like,
                        cmp(status_col, s_cancelled.get(), Py_EQ)});
    std::vector<long long> sources;
    {
        py::object rows = exec_all(session, stmt);
        py::object seq = sup::steal(PySequence_Fast(rows.ptr(), "rows"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
            py::object row = sup::steal(PySequence_Tuple(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
            if (!exam_fee_notes(cell(row.ptr(), 1))) continue;
            long long cid = id_of(cell(row.ptr(), 0));
            // This runs one more query for each candidate, so the two tests before it keep the
            // number down.
            if (cid > 0 && standalone_without_treatment(session, cell(row.ptr(), 0))) sources.push_back(cid);
        }
    }
    // Returns before the payments query, which would otherwise get an empty IN list.
    if (sources.empty()) return out;

    stmt = q_select.call(m_Payment.obj());
    py::object in = sup::steal(
        PyObject_CallMethodOneArg(col(m_Payment, a_invoice_id).ptr(), n_in.ptr(), ids_list(sources).ptr()));
    stmt = where(stmt, {in});
    py::object pays = exec_all(session, stmt);
    py::object seq = sup::steal(PySequence_Fast(pays.ptr(), "rows"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        py::handle pay = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        if (!pay_counts(pay)) continue;
        if (flag(attr(pay, a_is_reversal).ptr())) continue;
        // A payment refunded by a reversal is not carried over: its reversal
        // row is not, so carrying it would show refunded money as paid.
        if (flag(attr(pay, a_is_reversed).ptr())) continue;
        // Written as a negated comparison so that NaN is dropped along with zero and negative
        // amounts.
        if (!(num(attr(pay, a_amount).ptr()) > 0.0)) continue;
        out.append(pay);
    }
    return out;
}

// ---- invoice totals -------------------------------------------------------------

struct Totals {
    // Rounded figures with fixed relations: total is not below 0, balance is total less paid and
    // may be negative, and debt and credit are its positive and negative sides. At most one of
    // those two is above 0.
    double subtotal, discount, total, paid, balance, debt, credit;
};

// Takes unrounded sums, so callers can add up raw values and leave the rounding to this step. With
// 100 of items, a discount of 20 and 90 paid, the total is 80, the balance -10, the debt 0 and the
// credit 10.
Totals finish(double subtotal_raw, double discount_raw, double paid_raw) {
    Totals t;
    t.subtotal = r2(subtotal_raw);
    t.discount = r2(discount_raw);
    t.total = r2(max0(t.subtotal - t.discount));
    t.paid = r2(paid_raw);
    t.balance = r2(t.total - t.paid);
    t.debt = r2(max0(t.balance));
    t.credit = r2(max0(-t.balance));
    return t;
}

// The dict form of the totals. The status and payment-exclusion functions read "balance" and
// "paid" back from it by key, so these names matter inside this module too.
py::object document(const Totals &t) {
    py::object d = sup::steal(PyDict_New());
    set_item(d.ptr(), k_subtotal, t.subtotal);
    set_item(d.ptr(), k_discount, t.discount);
    set_item(d.ptr(), k_total, t.total);
    set_item(d.ptr(), k_paid, t.paid);
    set_item(d.ptr(), k_balance, t.balance);
    set_item(d.ptr(), k_debt, t.debt);
    set_item(d.ptr(), k_credit, t.credit);
    return d;
}

// "SELECT a, b FROM t WHERE <key> = :key", the value bound as given.
std::string select_eq(const Names &nm, const sup::Keep &model, std::initializer_list<const sup::Keep *> cols,
                      const sup::Keep &key) {
    std::string sql = select_from(nm, model, cols);
    // The `:key` placeholder belongs to the parameter dict built in totals_one, which must use the
    // same name.
    sql += " WHERE " + nm.column(model, key) + " = :key";
    return sql;
}

// Item and payment rows come through SQL text, but the invoice is loaded as an object because the
// carry-over step reads its attributes. An id without an invoice still gives a full set of
// figures.
Totals totals_one(py::handle session, py::handle invoice_id) {
    Names nm = names_for(session);
    py::dict params;
    params["key"] = invoice_id;
    py::object items = fetch(session, select_eq(nm, m_InvoiceItem, {&a_qty, &a_unit_price}, a_invoice_id), params);
    sup::Sum lines;
    // Line values are added unrounded, and only the sum is rounded. Null quantities or prices
    // count as 0.
    each_row(items, [&](PyObject *row) { lines.add(num(cell(row, 0)) * num(cell(row, 1))); });
    double subtotal = r2(lines.value());

    py::object inv = sup::steal(
        PyObject_CallMethodObjArgs(session.ptr(), n_get.ptr(), m_Invoice.ptr(), invoice_id.ptr(), nullptr));
    // With no invoice found the discount is 0, and the carry-over function below returns an empty
    // list for None.
    double discount = inv.is_none() ? 0.0 : r2(num(attr(inv, a_discount).ptr()));
    double total = r2(max0(subtotal - discount));

    py::object pays =
        fetch(session, select_eq(nm, m_Payment, {&a_amount, &a_is_reversal, &a_is_reversed}, a_invoice_id), params);
    sup::Sum counted;
    each_row(pays, [&](PyObject *row) {
        if (counts(cell(row, 1), cell(row, 2))) counted.add(num(cell(row, 0)));
    });
    double paid = r2(counted.value());

    // These payments belong to other, cancelled invoices, so the query above did not see them and
    // nothing is counted twice.
    py::object extra = active_reassigned_exam_fee_payments(session, inv);
    sup::Sum carried;
    {
        py::object seq = sup::steal(PySequence_Fast(extra.ptr(), "rows"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
            carried.add(num(attr(PySequence_Fast_GET_ITEM(seq.ptr(), i), a_amount).ptr()));
    }
    paid = r2(paid + carried.value());

    Totals t;
    t.subtotal = subtotal;
    t.discount = discount;
    t.total = total;
    t.paid = paid;
    t.balance = r2(total - paid);
    t.credit = r2(max0(-t.balance));
    t.debt = r2(max0(t.balance));
    return t;
}

py::object invoice_totals(py::handle session, py::handle invoice_id) { return document(totals_one(session, invoice_id)); }

struct Found {
    // The result for one invoice. The id travels with the totals because totals_many leaves out
    // ids it did not find.
    long long id;
    Totals t;
};

// Batch form of totals_one with a fixed number of queries at most, whatever the number of ids.
// Each fetch narrows the ids for the next, and amounts gather in `by_id` until finish rounds them.
// The result is in ascending id order and has no entry for an id without an invoice, whereas
// totals_one returns figures for it.
std::vector<Found> totals_many(py::handle session, const std::vector<long long> &ids) {
    std::vector<Found> out;
    if (ids.empty()) return out;
    Names nm = names_for(session);

    struct Inv {
        double discount = 0.0, subtotal = 0.0, paid = 0.0;
    };
    py::object invs = fetch(session, select_in(nm, m_Invoice, {&a_id, &a_discount, &a_patient_id, &a_status, &a_notes},
                                               a_id, ids));
    std::unordered_map<long long, Inv> by_id;
    by_id.reserve(static_cast<size_t>(PyList_GET_SIZE(invs.ptr())) * 2 + 1);
    struct Live {
        long long id, patient;
    };
    std::vector<Live> live;
    each_row(invs, [&](PyObject *row) {
        long long id = id_of(cell(row, 0));
        // Live exam-fee invoices are noted while the rows are at hand; the carry-over step below
        // picks its receivers from this list.
        if (exam_fee_notes(cell(row, 4)) && !text_is(cell(row, 3), kCancelled))
            live.push_back({id, id_of(cell(row, 2))});
        if (id <= 0) return;
        // This is the only place that creates entries, so `by_id` holds exactly the invoices that
        // were found. Later steps use find, which cannot add any.
        by_id[id].discount = num(cell(row, 1));
    });
    if (by_id.empty()) return out;
    std::vector<long long> found;
    found.reserve(by_id.size());
    for (auto &kv : by_id) found.push_back(kv.first);
    // A hash map has no useful order, so the ids are sorted for the queries and for the result.
    std::sort(found.begin(), found.end());

    py::object items = fetch(session, select_in(nm, m_InvoiceItem, {&a_invoice_id, &a_qty, &a_unit_price}, a_invoice_id, found));
    each_row(items, [&](PyObject *row) {
        auto it = by_id.find(id_of(cell(row, 0)));
        if (it == by_id.end()) return;
        // Not rounded here. Rounding each line could move the subtotal by cents against the
        // single-invoice form.
        it->second.subtotal += num(cell(row, 1)) * num(cell(row, 2));
    });

    py::object pays = fetch(session, select_in(nm, m_Payment, {&a_invoice_id, &a_amount, &a_is_reversal, &a_is_reversed},
                                               a_invoice_id, found));
    each_row(pays, [&](PyObject *row) {
        auto it = by_id.find(id_of(cell(row, 0)));
        if (it == by_id.end()) return;
        if (!counts(cell(row, 2), cell(row, 3))) return;
        it->second.paid += num(cell(row, 1));
    });

    // Exam-fee payments carried over, within the batch.
    std::vector<long long> patients;
    // Only patients with a live exam-fee invoice in this batch can receive anything, so the
    // queries for cancelled invoices are skipped when there are none.
    for (const Live &l : live)
        if (l.patient > 0) patients.push_back(l.patient);
    std::sort(patients.begin(), patients.end());
    patients.erase(std::unique(patients.begin(), patients.end()), patients.end());
    if (!patients.empty()) {
        std::string sql = select_in(nm, m_Invoice, {&a_id, &a_patient_id, &a_notes}, a_patient_id, patients);
        // The patient ids stand in the text as integers, while the pattern and the status are
        // bound as parameters.
        sql += " AND " + nm.column(m_Invoice, a_notes) + " LIKE :pattern AND " + nm.column(m_Invoice, a_status) +
               " = :cancelled";
        py::dict params;
        params["pattern"] = s_like.get();
        params["cancelled"] = s_cancelled.get();
        py::object cancelled = fetch(session, sql, params);
        std::vector<long long> cancelled_ids;
        std::unordered_map<long long, long long> patient_of;
        each_row(cancelled, [&](PyObject *row) {
            // LIKE may ignore letter case on some databases, so the prefix is compared again
            // exactly.
            if (!exam_fee_notes(cell(row, 2))) return;
            long long id = id_of(cell(row, 0));
            if (id <= 0) return;
            cancelled_ids.push_back(id);
            // Remembers whose money it is, since the payment rows fetched later carry only the
            // invoice id.
            patient_of.emplace(id, id_of(cell(row, 1)));
        });
        if (!cancelled_ids.empty()) {
            std::vector<long long> sorted_ids = cancelled_ids;
            std::sort(sorted_ids.begin(), sorted_ids.end());
            sorted_ids.erase(std::unique(sorted_ids.begin(), sorted_ids.end()), sorted_ids.end());
            py::object lines = fetch(session, select_in(nm, m_InvoiceItem, {&a_invoice_id, &a_tpi}, a_invoice_id, sorted_ids));
            struct Lines {
                // `any` records that the invoice has an item at all, and `linked` that one of them
                // belongs to a treatment. An invoice without items never gets an entry.
                bool any = false, linked = false;
            };
            std::unordered_map<long long, Lines> lines_of;
            each_row(lines, [&](PyObject *row) {
                Lines &l = lines_of[id_of(cell(row, 0))];
                l.any = true;
                if (id_of(cell(row, 1)) > 0) l.linked = true;
            });
            std::vector<long long> standalone;
            for (long long id : cancelled_ids) {
                auto it = lines_of.find(id);
                // The batch version of standalone_without_treatment: at least one item, and none
                // linked to a treatment.
                if (it != lines_of.end() && it->second.any && !it->second.linked) standalone.push_back(id);
            }
            if (!standalone.empty()) {
                std::vector<long long> sids = standalone;
                std::sort(sids.begin(), sids.end());
                sids.erase(std::unique(sids.begin(), sids.end()), sids.end());
                py::object spays = fetch(session, select_in(nm, m_Payment, {&a_invoice_id, &a_amount, &a_is_reversal, &a_is_reversed},
                                                            a_invoice_id, sids));
                std::unordered_map<long long, double> carried;
                each_row(spays, [&](PyObject *row) {
                    if (!counts(cell(row, 2), cell(row, 3))) return;
                    // Only plain payments are carried over, as in the single-invoice form. The
                    // reversal flag and the reversed flag each rule a row out, and so does an
                    // amount that is not above 0.
                    if (flag(cell(row, 2))) return;
                    // refunded payments stay behind (their reversal rows do)
                    if (flag(cell(row, 3))) return;
                    double amount = num(cell(row, 1));
                    if (!(amount > 0.0)) return;
                    auto p = patient_of.find(id_of(cell(row, 0)));
                    long long patient = p == patient_of.end() ? 0 : p->second;
                    if (patient <= 0) return;
                    // One sum per patient, across all of that patient's cancelled standalone
                    // invoices.
                    carried[patient] += amount;
                });
                std::unordered_map<long long, long long> receiving;
                // Keeps the highest live id for each patient, so that one invoice receives the
                // money.
                for (const Live &l : live) {
                    if (l.patient <= 0) continue;
                    auto r = receiving.find(l.patient);
                    if (r == receiving.end())
                        receiving.emplace(l.patient, l.id);
                    else if (l.id > r->second)
                        r->second = l.id;
                }
                for (auto &[patient, inv_id] : receiving) {
                    auto it = by_id.find(inv_id);
                    if (it == by_id.end()) continue;
                    auto c = carried.find(patient);
                    // If a patient's cancelled invoices hold payments of 20 and 30 and the live
                    // ones are 12 and 15, the 50 goes to 15 and 12 stays as it was.
                    if (c != carried.end()) it->second.paid += c->second;
                }
            }
        }
    }

    out.reserve(found.size());
    for (long long id : found) {
        const Inv &inv = by_id[id];
        out.push_back({id, finish(inv.subtotal, inv.discount, inv.paid)});
    }
    return out;
}

py::object invoice_totals_many(py::handle session, py::handle invoice_ids) {
    std::vector<long long> ids = normalize_ids(invoice_ids);
    py::object out = sup::steal(PyDict_New());
    // Ids without an invoice are simply absent from the dict, so callers have to allow for a
    // missing key.
    for (const Found &f : totals_many(session, ids))
        if (PyDict_SetItem(out.ptr(), ll(f.id).ptr(), document(f.t).ptr()) < 0) throw py::error_already_set();
    return out;
}

// ---- paid amount without one payment -----------------------------------------------

py::object invoice_paid_excluding_payment(py::handle session, py::handle invoice_id, py::handle payment_id) {
    long long iid = id_of(invoice_id.ptr());
    // The id goes in as a plain integer, so a null id becomes 0 and is looked up as such.
    py::object totals = document(totals_one(session, ll(iid)));
    double paid = r2(loose(mapping_get(totals, k_paid).ptr()));
    long long pid = id_of(payment_id.ptr());
    // Without a payment to leave out, the full paid sum is the answer. The same holds in the
    // checks below for a payment that does not exist.
    if (pid <= 0) return fl(paid);
    py::object pay = sup::steal(
        PyObject_CallMethodObjArgs(session.ptr(), n_get.ptr(), m_Payment.ptr(), ll(pid).ptr(), nullptr));
    if (pay.is_none()) return fl(paid);
    // A payment held by another invoice was not added from this one's rows, so there is nothing to
    // take out. This includes payments carried over from a cancelled invoice, which keep that
    // invoice's id.
    if (id_of(attr(pay, a_invoice_id).ptr()) != iid) return fl(paid);
    // A payment that does not count was never in the sum, so subtracting it would make the result
    // wrong.
    if (!pay_counts(pay)) return fl(paid);
    // Leaving out a negative row raises the result: with 100 and -30 the paid sum is 70, and
    // without the -30 it is 100.
    return fl(r2(paid - num(attr(pay, a_amount).ptr())));
}

// ---- status from totals ----------------------------------------------------------------

py::object set_invoice_status_from_totals(py::handle session, py::handle inv, py::handle totals, py::handle commit) {
    // Both keys must be present in `totals`: a missing or null balance reads as 0 and leads to the
    // paid status.
    double balance = r2(loose(mapping_get(totals, k_balance).ptr()));
    double paid = r2(loose(mapping_get(totals, k_paid).ptr()));
    // The balance decides first, so an invoice with a total of 0 is paid even though no money came
    // in. With a total of 80, 30 paid leaves 50 and gives the partial status, and nothing paid
    // gives the open one.
    const sup::Keep &status = balance <= 0.0 ? st_inv_paid : paid > kPaidEpsilon ? st_inv_partial : st_inv_open;
    if (PyObject_SetAttr(inv.ptr(), a_status.ptr(), status.ptr()) < 0) throw py::error_already_set();
    sup::steal(PyObject_CallMethodOneArg(session.ptr(), n_add.ptr(), inv.ptr()));
    if (sup::truthy(commit)) {
        sup::steal(PyObject_CallMethodNoArgs(session.ptr(), n_commit.ptr()));
        // SQLAlchemy expires loaded attributes on commit by default, so the invoice is read again
        // before it is returned.
        sup::steal(PyObject_CallMethodOneArg(session.ptr(), n_refresh.ptr(), inv.ptr()));
    } else {
        // Without a commit the change is only sent to the database, and the caller's transaction
        // decides whether it stays.
        sup::steal(PyObject_CallMethodNoArgs(session.ptr(), n_flush.ptr()));
    }
    return py::reinterpret_borrow<py::object>(inv);
}

// ---- accounting order of payment events -----------------------------------------

// ISO date of created_at's date part; empty when there is none or it fails.
py::str created_date_text(py::handle created) {
    if (!flag(created.ptr())) return py::reinterpret_borrow<py::str>(s_empty.get());
    // The fast path for a plain datetime reads its fields directly. Subclasses and other objects
    // go through their own date() method below. Years run from 1 to 9999, so the text has 10
    // characters and fits the buffer.
    if (PyDateTime_CheckExact(created.ptr())) {
        char buf[16];
        int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", PyDateTime_GET_YEAR(created.ptr()),
                              PyDateTime_GET_MONTH(created.ptr()), PyDateTime_GET_DAY(created.ptr()));
        return py::str(buf, static_cast<size_t>(n));
    }
    try {
        // An object without a date() method, such as a string, raises here and ends up with the
        // empty text.
        py::object d = sup::steal(PyObject_CallMethodNoArgs(created.ptr(), n_date.ptr()));
        py::object s = sup::steal(PyObject_CallMethodNoArgs(d.ptr(), n_isoformat.ptr()));
        return sup::to_str(s);
    } catch (py::error_already_set &e) {
        // Failures to read a date are ignored, but errors that are not ordinary ones go on to the
        // caller.
        if (!sup::is_ordinary(e)) throw;
    }
    return py::reinterpret_borrow<py::str>(s_empty.get());
}

py::str date_text(py::handle payment_date, py::handle created_at) {
    py::str t = sup::strip(text_or_empty(payment_date.ptr()));
    // The stored payment date wins. The creation date is used only when that text is blank after
    // trimming.
    if (PyUnicode_GET_LENGTH(t.ptr()) > 0) return t;
    return created_date_text(created_at);
}

py::object payment_event_accounting_sort_key(py::handle pay, py::handle payments_by_id) {
    long long reversed_id = id_of(attr(pay, a_original).ptr());
    py::object source = py::reinterpret_borrow<py::object>(pay);
    // A reversal is placed on the date of the payment it undoes, which needs a lookup table
    // holding that payment. Without the table or the entry, the reversal's own dates are used.
    if (flag(attr(pay, a_is_reversal).ptr()) && reversed_id > 0 && flag(payments_by_id.ptr())) {
        py::object key = ll(reversed_id);
        py::object hit;
        if (PyDict_CheckExact(payments_by_id.ptr())) {
            PyObject *v = PyDict_GetItemWithError(payments_by_id.ptr(), key.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            hit = py::reinterpret_borrow<py::object>(v ? v : Py_None);
        } else {
            hit = sup::steal(PyObject_CallMethodOneArg(payments_by_id.ptr(), n_get.ptr(), key.ptr()));
        }
        if (flag(hit.ptr())) source = hit;
    }
    py::str text = date_text(attr(source, a_payment_date), attr(source, a_created_at));
    // The date may come from the original, but the id is the row's own. Reversal 9 of payment 5
    // gets payment 5's date with id 9, so it sorts after it on the same day. ISO dates sort
    // correctly as text.
    return py::make_tuple(text, ll(id_of(attr(pay, a_id).ptr())));
}

// ---- allocation per invoice item ------------------------------------------------------

py::object invoice_payment_item_allocations_many(py::handle session, py::handle invoice_ids) {
    // Maps each payment that counts to a list of rows, one for each item it changed. The database
    // rows are gathered for the whole batch first, then each invoice is handed to the allocation
    // function separately.
    py::object result = sup::steal(PyDict_New());
    std::vector<long long> ids = normalize_ids(invoice_ids);
    if (ids.empty()) return result;
    Names nm = names_for(session);

    struct Inv {
        bool cancelled = false;
        double discount = 0.0;
    };
    std::unordered_map<long long, Inv> invs;
    py::object inv_rows = fetch(session, select_in(nm, m_Invoice, {&a_id, &a_status, &a_discount}, a_id, ids));
    each_row(inv_rows, [&](PyObject *row) {
        long long id = id_of(cell(row, 0));
        if (id <= 0) return;
        py::str status = sup::strip(text_or_empty(cell(row, 1)));
        // The status is trimmed before the comparison, so stray blanks do not hide a cancelled
        // invoice.
        invs[id] = Inv{PyUnicode_CompareWithASCIIString(status.ptr(), kCancelled) == 0, loose(cell(row, 2))};
    });
    if (invs.empty()) return result;
    std::vector<long long> existing;
    for (auto &kv : invs) existing.push_back(kv.first);
    // Makes the order of invoices, and so the work below, independent of the hash map.
    std::sort(existing.begin(), existing.end());

    struct Item {
        // An id of 0 in `tpi` or `doctor` means there is none.
        long long id, tpi, doctor;
        double value;
        py::object description;
    };
    std::unordered_map<long long, std::vector<Item>> items_of;
    std::vector<long long> wanted_doctors;
    {
        std::string sql = select_in(nm, m_InvoiceItem,
                                    {&a_id, &a_invoice_id, &a_tpi, &a_doctor, &a_qty, &a_unit_price, &a_description},
                                    a_invoice_id, existing);
        // Payments fill items in order, so the order decides who gets the money.
        // treatment_billing_totals_many sorts the same way, which keeps the two results in step.
        sql += " ORDER BY " + nm.column(m_InvoiceItem, a_invoice_id) + ", " + nm.column(m_InvoiceItem, a_id);
        py::object rows = fetch(session, sql);
        each_row(rows, [&](PyObject *row) {
            long long iid = id_of(cell(row, 1));
            Item it;
            it.id = id_of(cell(row, 0));
            it.tpi = id_of(cell(row, 2));
            it.doctor = id_of(cell(row, 3));
            // A negative line counts as 0, which is also how the allocation function reads it.
            it.value = max0(loose(cell(row, 4)) * loose(cell(row, 5)));
            it.description = text_or_empty(cell(row, 6));
            // Items without a doctor of their own take the one from their treatment, so those
            // treatments are collected for a single query.
            if (it.doctor <= 0 && it.tpi > 0) wanted_doctors.push_back(it.tpi);
            items_of[iid].push_back(std::move(it));
        });
    }
    std::unordered_map<long long, long long> treatment_doctor;
    if (!wanted_doctors.empty()) {
        std::sort(wanted_doctors.begin(), wanted_doctors.end());
        wanted_doctors.erase(std::unique(wanted_doctors.begin(), wanted_doctors.end()), wanted_doctors.end());
        py::object rows = fetch(session, select_in(nm, m_TreatmentPlanItem, {&a_id, &a_doctor}, a_id, wanted_doctors));
        each_row(rows, [&](PyObject *row) { treatment_doctor[id_of(cell(row, 0))] = id_of(cell(row, 1)); });
    }

    struct Pay {
        // The amount is kept as the object that was read and turned into a number only when the
        // events are built.
        long long id;
        py::object amount;
        std::string date;  // UTF-8 of the accounting date text
    };
    std::unordered_map<long long, std::vector<Pay>> counted;
    {
        py::object table_c = m_Payment.get().attr("__table__").attr("c");
        // The order must match the SELECT list below. The types are needed because a plain SQLite
        // cursor gives dates as text, and created_date_text can make nothing of a text value.
        py::tuple typed = py::make_tuple(table_c[a_id.get()], table_c[a_invoice_id.get()], table_c[a_amount.get()],
                                         table_c[a_payment_date.get()], table_c[a_created_at.get()],
                                         table_c[a_is_reversal.get()], table_c[a_original.get()],
                                         table_c[a_is_reversed.get()]);
        py::object rows = fetch(session,
                                select_in(nm, m_Payment,
                                          {&a_id, &a_invoice_id, &a_amount, &a_payment_date, &a_created_at,
                                           &a_is_reversal, &a_original, &a_is_reversed},
                                          a_invoice_id, existing),
                                py::handle(), typed);
        std::unordered_map<long long, PyObject *> by_id;  // borrowed from `rows`
        // The index is built in a pass of its own, since the rows are unsorted and a reversal may
        // come before its original.
        each_row(rows, [&](PyObject *row) {
            long long id = id_of(cell(row, 0));
            if (id > 0) by_id[id] = row;
        });
        each_row(rows, [&](PyObject *row) {
            long long id = id_of(cell(row, 0));
            // The index above takes in every payment with an id, but only rows that count go on to
            // the allocation.
            if (id <= 0 || !counts(cell(row, 5), cell(row, 7))) return;
            PyObject *source = row;
            long long reversed_id = id_of(cell(row, 6));
            if (flag(cell(row, 5)) && reversed_id > 0) {
                auto hit = by_id.find(reversed_id);
                // The original is found only if its row belongs to an invoice of this batch;
                // otherwise the reversal keeps its own date.
                if (hit != by_id.end()) source = hit->second;
            }
            // Only the date is taken from `source`. The id and the amount below are the row's own.
            py::str date = date_text(cell(source, 3), cell(source, 4));
            counted[id_of(cell(row, 1))].push_back(
                {id, py::reinterpret_borrow<py::object>(cell(row, 2)), sup::utf8(date)});
            py::object key = ll(id);
            // Each counted payment gets a list here, and it stays empty when the invoice is
            // cancelled or has no items.
            if (!PyDict_Contains(result.ptr(), key.ptr())) {
                py::object empty = sup::steal(PyList_New(0));
                if (PyDict_SetItem(result.ptr(), key.ptr(), empty.ptr()) < 0) throw py::error_already_set();
            }
        });
    }

    for (long long inv_id : existing) {
        const Inv &inv = invs[inv_id];
        if (inv.cancelled) continue;
        auto items_it = items_of.find(inv_id);
        if (items_it == items_of.end() || items_it->second.empty()) continue;
        auto pays_it = counted.find(inv_id);
        if (pays_it == counted.end() || pays_it->second.empty()) continue;
        std::vector<Item> &items = items_it->second;
        std::vector<Pay> &pays = pays_it->second;
        // The same order as payment_event_accounting_sort_key: date first, then id. A different
        // order would change which item each payment settles, though not the sum.
        std::stable_sort(pays.begin(), pays.end(), [](const Pay &a, const Pay &b) {
            if (a.date != b.date) return a.date < b.date;
            return a.id < b.id;
        });

        py::object values = sup::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
        for (size_t i = 0; i < items.size(); ++i)
            PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), fl(items[i].value).release().ptr());
        py::object events = sup::steal(PyList_New(static_cast<Py_ssize_t>(pays.size())));
        for (size_t i = 0; i < pays.size(); ++i) {
            // Built as (id, amount) pairs, the positional form that
            // allocate_invoice_payment_events accepts next to dictionaries.
            py::tuple ev = py::make_tuple(ll(pays[i].id), fl(loose(pays[i].amount.ptr())));
            PyList_SET_ITEM(events.ptr(), static_cast<Py_ssize_t>(i), ev.release().ptr());
        }
        py::dict kw;
        // These keys are parameter names of the allocation function, so they have to match its
        // signature.
        kw[k_invoice_discount.get()] = fl(inv.discount);
        kw[k_payment_events.get()] = events;
        py::tuple args = py::make_tuple(values);
        py::object alloc = sup::steal(PyObject_Call(f_alloc_events.ptr(), args.ptr(), kw.ptr()));

        for (const Pay &p : pays) {
            py::object key = ll(p.id);
            py::object got = sup::steal(PyObject_CallMethodOneArg(alloc.ptr(), n_get.ptr(), key.ptr()));
            if (!flag(got.ptr())) continue;
            py::object amounts = mapping_get(got, k_item_amounts);
            if (!flag(amounts.ptr())) continue;
            py::object seq = sup::steal(PySequence_Fast(amounts.ptr(), "item_amounts"));
            // Stops at the shorter of the two lists, so an item is never read past the end.
            Py_ssize_t n = std::min<Py_ssize_t>(PySequence_Fast_GET_SIZE(seq.ptr()), static_cast<Py_ssize_t>(items.size()));
            // Borrowed from `result`, which keeps the list alive while rows are appended.
            PyObject *list = PyDict_GetItemWithError(result.ptr(), key.ptr());
            if (!list) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            for (Py_ssize_t i = 0; i < n; ++i) {
                double amount = r2(loose(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
                // Items the payment did not touch get no row. The absolute value keeps negative
                // shares, which a reversal produces. With items of 30 and 20, a first payment of
                // 30 gives one row, for the first item.
                if (std::fabs(amount) <= 1e-06) continue;
                const Item &it = items[static_cast<size_t>(i)];
                long long doctor = it.doctor;
                // The item's own doctor comes first, then the treatment's, and 0 when neither is
                // known.
                if (doctor == 0) {
                    auto d = treatment_doctor.find(it.tpi);
                    doctor = d == treatment_doctor.end() ? 0 : d->second;
                }
                py::object row = sup::steal(PyDict_New());
                set_item(row.ptr(), k_invoice_id, ll(inv_id).ptr());
                set_item(row.ptr(), k_invoice_item_id, ll(it.id).ptr());
                set_item(row.ptr(), k_tpi, ll(it.tpi).ptr());
                set_item(row.ptr(), k_doctor, ll(doctor).ptr());
                set_item(row.ptr(), k_description, it.description.ptr());
                set_item(row.ptr(), k_amount, amount);
                if (PyList_Append(list, row.ptr()) < 0) throw py::error_already_set();
            }
        }
    }
    return result;
}

// ---- treatment billing totals ------------------------------------------------------

py::object treatment_billing_totals_many(py::handle session, py::handle treatment_item_ids) {
    std::vector<long long> ids = normalize_ids(treatment_item_ids);
    py::object result = sup::steal(PyDict_New());
    // The pointers stay valid because `result` holds each dict and none is replaced later; the
    // last loop only changes their contents.
    std::unordered_map<long long, PyObject *> snapshot;  // borrowed from `result`
    struct Acc {
        double due = 0.0, paid = 0.0;
    };
    std::unordered_map<long long, Acc> acc;
    // Every requested id gets an entry up front, so a treatment that was never billed still
    // appears, with zeros and the no-due state.
    for (long long id : ids) {
        py::object d = sup::steal(PyDict_New());
        set_item(d.ptr(), k_billing_state, st_no_due.ptr());
        set_item(d.ptr(), k_billing_due, 0.0);
        set_item(d.ptr(), k_billing_paid, 0.0);
        set_item(d.ptr(), k_billing_remaining, 0.0);
        if (PyDict_SetItem(result.ptr(), ll(id).ptr(), d.ptr()) < 0) throw py::error_already_set();
        snapshot[id] = d.ptr();
        // Creates the entry on purpose: the lookup further down uses it to tell requested
        // treatments from others.
        acc[id];
    }
    if (ids.empty()) return result;
    Names nm = names_for(session);

    std::string order = " ORDER BY " + nm.column(m_InvoiceItem, a_invoice_id) + ", " + nm.column(m_InvoiceItem, a_id);
    std::vector<long long> invoice_ids;
    {
        // The first query only finds which invoices mention the treatments.
        py::object rows = fetch(session, select_in(nm, m_InvoiceItem, {&a_invoice_id}, a_tpi, ids) + order);
        each_row(rows, [&](PyObject *row) {
            long long iid = id_of(cell(row, 0));
            if (iid > 0) invoice_ids.push_back(iid);
        });
    }
    std::sort(invoice_ids.begin(), invoice_ids.end());
    invoice_ids.erase(std::unique(invoice_ids.begin(), invoice_ids.end()), invoice_ids.end());

    if (!invoice_ids.empty()) {
        struct Line {
            long long tpi;
            double value;
        };
        std::unordered_map<long long, std::vector<Line>> lines_of;
        // The second query reads all items of those invoices, including items of other treatments.
        // Discount and payments spread over the whole invoice, so leaving lines out would give the
        // rest too large a share.
        py::object rows = fetch(
            session, select_in(nm, m_InvoiceItem, {&a_invoice_id, &a_tpi, &a_qty, &a_unit_price}, a_invoice_id, invoice_ids) +
                         order);
        each_row(rows, [&](PyObject *row) {
            lines_of[id_of(cell(row, 0))].push_back({id_of(cell(row, 1)), max0(loose(cell(row, 2)) * loose(cell(row, 3)))});
        });
        std::unordered_map<long long, double> paid_of;
        // Paid sums come from totals_many, so they follow the same counting rule and include
        // exam-fee payments carried over.
        for (const Found &f : totals_many(session, invoice_ids)) paid_of[f.id] = f.t.paid;

        for (long long iid : invoice_ids) {
            py::object inv = sup::steal(
                PyObject_CallMethodObjArgs(session.ptr(), n_get.ptr(), m_Invoice.ptr(), ll(iid).ptr(), nullptr));
            if (inv.is_none()) continue;
            // Cancelled invoices add neither due nor paid amounts to a treatment.
            if (text_is(attr(inv, a_status).ptr(), kCancelled)) continue;
            auto lit = lines_of.find(iid);
            if (lit == lines_of.end() || lit->second.empty()) continue;
            const std::vector<Line> &lines = lit->second;
            py::object values = sup::steal(PyList_New(static_cast<Py_ssize_t>(lines.size())));
            for (size_t i = 0; i < lines.size(); ++i)
                PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), fl(lines[i].value).release().ptr());
            auto pit = paid_of.find(iid);
            py::dict kw;
            kw[k_invoice_discount.get()] = fl(loose(attr(inv, a_discount).ptr()));
            // An invoice without a totals entry is allocated as if nothing had been paid. As
            // above, the keys have to match the parameter names of the called function.
            kw[k_net_paid.get()] = fl(pit == paid_of.end() ? 0.0 : pit->second);
            py::tuple args = py::make_tuple(values);
            py::object alloc = sup::steal(PyObject_Call(f_alloc_items.ptr(), args.ptr(), kw.ptr()));
            py::object seq = sup::steal(PySequence_Fast(alloc.ptr(), "rows"));
            Py_ssize_t n = std::min<Py_ssize_t>(PySequence_Fast_GET_SIZE(seq.ptr()), static_cast<Py_ssize_t>(lines.size()));
            for (Py_ssize_t i = 0; i < n; ++i) {
                auto a = acc.find(lines[static_cast<size_t>(i)].tpi);
                // This line belongs to a treatment that was not asked for. It took its part of the
                // discount and payments, but is not reported.
                if (a == acc.end()) continue;
                py::handle row = PySequence_Fast_GET_ITEM(seq.ptr(), i);
                // A treatment may be billed on several lines or invoices, so the shares add up
                // across all of them.
                a->second.due += loose(mapping_get(row, k_due).ptr());
                a->second.paid += loose(mapping_get(row, k_paid).ptr());
            }
        }
    }

    constexpr double eps = 0.005;
    for (long long id : ids) {
        const Acc &a = acc[id];
        double due = r2(a.due);
        // The rounded due amount is the upper limit, so paid cannot pass it by a rounding
        // difference.
        double paid = r2(std::min(a.paid, due));
        double remaining = r2(max0(due - paid));
        // Tested in this order: nothing due, nothing left, something paid, nothing paid. A due of
        // 80 with 30 paid leaves 50 and gives the partial state. Amounts up to half a cent count
        // as zero.
        const sup::Keep &state = due <= eps ? st_no_due : remaining <= eps ? st_paid : paid > eps ? st_partial : st_due;
        PyObject *d = snapshot[id];
        // Replaces the starting values written in the first loop; the dict itself stays the same
        // object.
        set_item(d, k_billing_state, state.ptr());
        set_item(d, k_billing_due, due);
        set_item(d, k_billing_paid, paid);
        set_item(d, k_billing_remaining, remaining);
    }
    return result;
}

// ---- payment labels -----------------------------------------------------------------

py::object build_patient_payment_labels(py::handle session, py::handle patient_id) {
    py::object stmt = where(q_select.call(m_Invoice.obj()), {cmp(col(m_Invoice, a_patient_id), patient_id, Py_EQ)});
    py::object invoices = sup::steal(PySequence_Fast(exec_all(session, stmt).ptr(), "rows"));
    Py_ssize_t n_inv = PySequence_Fast_GET_SIZE(invoices.ptr());
    std::vector<long long> ids;
    for (Py_ssize_t i = 0; i < n_inv; ++i) {
        py::object v = attr(PySequence_Fast_GET_ITEM(invoices.ptr(), i), a_id);
        // Invoices without an id are left out of the queries, though the label loop below still
        // walks them.
        if (flag(v.ptr())) ids.push_back(sup::to_ll(v));
    }
    py::object labels = sup::steal(PyDict_New());
    // Without invoices there is nothing to query, and the caller still gets a pair of an empty
    // list and an empty dict.
    if (ids.empty()) return py::make_tuple(py::list(), labels);
    py::object id_list = ids_list(ids);

    py::object pay_inv = col(m_Payment, a_invoice_id);
    stmt = where(q_select.call(m_Payment.obj()),
                 {sup::steal(PyObject_CallMethodOneArg(pay_inv.ptr(), n_in.ptr(), id_list.ptr()))});
    // The payments are returned newest first, by creation time.
    py::object created_desc = sup::steal(PyObject_CallMethodNoArgs(col(m_Payment, a_created_at).ptr(), n_desc.ptr()));
    stmt = sup::steal(PyObject_CallMethodOneArg(stmt.ptr(), n_order_by.ptr(), created_desc.ptr()));
    py::object payments = sup::steal(PySequence_List(exec_all(session, stmt).ptr()));

    std::unordered_map<long long, std::vector<py::object>> items_of;
    // Gives the label loop something to refer to when an invoice has no entry, so both cases can
    // use a reference without a copy.
    const std::vector<py::object> no_items;
    for (long long id : ids) items_of[id];
    std::vector<long long> tpis;
    py::object item_inv = col(m_InvoiceItem, a_invoice_id);
    stmt = where(q_select.call(m_InvoiceItem.obj()),
                 {sup::steal(PyObject_CallMethodOneArg(item_inv.ptr(), n_in.ptr(), id_list.ptr()))});
    py::object items = sup::steal(PySequence_Fast(exec_all(session, stmt).ptr(), "rows"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
        py::handle it = PySequence_Fast_GET_ITEM(items.ptr(), i);
        long long iid = id_of(attr(it, a_invoice_id).ptr());
        if (iid <= 0) continue;
        items_of[iid].push_back(py::reinterpret_borrow<py::object>(it));
        long long tpi = id_of(attr(it, a_tpi).ptr());
        if (tpi > 0) tpis.push_back(tpi);
    }
    std::unordered_map<long long, py::object> treatments;
    // The treatments of all items are read in one query, sparing a lookup for each invoice.
    if (!tpis.empty()) {
        std::sort(tpis.begin(), tpis.end());
        tpis.erase(std::unique(tpis.begin(), tpis.end()), tpis.end());
        py::object tp_id = col(m_TreatmentPlanItem, a_id);
        stmt = where(q_select.call(m_TreatmentPlanItem.obj()),
                     {sup::steal(PyObject_CallMethodOneArg(tp_id.ptr(), n_in.ptr(), ids_list(tpis).ptr()))});
        py::object rows = sup::steal(PySequence_Fast(exec_all(session, stmt).ptr(), "rows"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows.ptr()); ++i) {
            py::handle tp = PySequence_Fast_GET_ITEM(rows.ptr(), i);
            py::object v = attr(tp, a_id);
            if (flag(v.ptr())) treatments[sup::to_ll(v)] = py::reinterpret_borrow<py::object>(tp);
        }
    }

    auto number = [](long long v) { return std::to_string(v); };
    for (Py_ssize_t i = 0; i < n_inv; ++i) {
        py::handle inv = PySequence_Fast_GET_ITEM(invoices.ptr(), i);
        long long iid = id_of(attr(inv, a_id).ptr());
        auto found = items_of.find(iid);
        const std::vector<py::object> &its = found == items_of.end() ? no_items : found->second;
        py::object label;
        // Only an invoice with a single item is named after it. With several items no single name
        // would fit, so the general label below is used.
        if (its.size() == 1) {
            py::handle item = its[0];
            py::object tp_raw = attr(item, a_tpi);
            if (flag(tp_raw.ptr())) {
                auto tp = treatments.find(id_of(tp_raw.ptr()));
                if (tp != treatments.end()) {
                    py::object title = attr(tp->second, a_title);
                    // The treatment's title comes first, then the item's description, which may be
                    // empty.
                    py::str head = flag(title.ptr()) ? sup::to_str(title) : text_or_empty(attr(item, a_description).ptr());
                    long long tp_id = id_of(attr(tp->second, a_id).ptr());
                    label = sup::steal(PyUnicode_Concat(head.ptr(), s_label_sep.ptr()));
                    // The number here is the treatment's id and not the invoice's. A single item
                    // for treatment 42 titled "Crown" gives "Crown — #42".
                    label = sup::steal(PyUnicode_Concat(label.ptr(), py::str(number(tp_id)).ptr()));
                }
            }
            if (!label) {
                py::str notes = text_or_empty(attr(inv, a_notes).ptr());
                int same = PyObject_RichCompareBool(notes.ptr(), c_credit_notes.ptr(), Py_EQ);
                if (same < 0) throw py::error_already_set();
                // An invoice whose notes equal the patient-credit text exactly gets the general
                // label instead of its item's description.
                if (!same) {
                    py::object desc = attr(item, a_description);
                    // An item without a description gets the fixed word in its place, followed by
                    // the separator and the invoice id.
                    py::str head = flag(desc.ptr()) ? sup::to_str(desc) : py::reinterpret_borrow<py::str>(s_label_word.get());
                    label = sup::steal(PyUnicode_Concat(head.ptr(), s_label_sep.ptr()));
                    label = sup::steal(PyUnicode_Concat(label.ptr(), py::str(number(iid)).ptr()));
                }
            }
        }
        // Reached by invoices with no item, several items or the patient-credit notes: the fixed
        // word and the invoice id.
        if (!label) label = sup::steal(PyUnicode_Concat(s_label_word_hash.ptr(), py::str(number(iid)).ptr()));
        if (PyDict_SetItem(labels.ptr(), ll(iid).ptr(), label.ptr()) < 0) throw py::error_already_set();
    }
    return py::make_tuple(payments, labels);
}

// Interned strings let dict and attribute lookups with the same name match by identity before
// comparing text.
void intern(sup::Keep &k, const char *s) { k.set(sup::steal(PyUnicode_InternFromString(s))); }

}  // namespace

SUP_MODULE(tillcore, "Invoice accounting: totals, paid-counting, status, allocation and the billing lock.") {
    // Fills the pointer that the datetime macros use, so it has to run before created_date_text
    // does. On failure the pointer stays null and the Python error is set, which the next line
    // passes on.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();

    m.attr("_PAID_EPSILON") = kPaidEpsilon;
    m.attr("_EXAM_FEE_NOTE_PREFIX") = kExamFeePrefix;

    py::object constants = sup::import("app.constants");
    for (const char *name : {"PATIENT_CREDIT_NOTES", "TREATMENT_BILLING_LOCK_NAMESPACE"})
        m.attr(name) = sup::import_name(constants, "app.constants", name);
    // Read once at load. Assigning the module attribute later does not change the value the
    // functions use, and the same holds for the models and functions bound below.
    c_credit_notes.set(m.attr("PATIENT_CREDIT_NOTES"));
    c_lock_ns.set(m.attr("TREATMENT_BILLING_LOCK_NAMESPACE"));

    py::object gatekit = sup::import("app.gatekit");
    for (const char *name : {"Session", "select", "func", "sql_text", "Invoice", "InvoiceItem", "Payment", "TreatmentPlanItem"})
        m.attr(name) = sup::import_name(gatekit, "app.gatekit", name);
    q_select.set(m.attr("select"));
    q_sql_text.set(m.attr("sql_text"));
    m_Invoice.set(m.attr("Invoice"));
    m_InvoiceItem.set(m.attr("InvoiceItem"));
    m_Payment.set(m.attr("Payment"));
    m_TreatmentPlanItem.set(m.attr("TreatmentPlanItem"));

    py::object tendersplit = sup::import("app.services.tendersplit");
    for (const char *name : {"allocate_invoice_item_payments", "allocate_invoice_payment_events"})
        m.attr(name) = sup::import_name(tendersplit, "app.services.tendersplit", name);
    f_alloc_items.set(m.attr("allocate_invoice_item_payments"));
    f_alloc_events.set(m.attr("allocate_invoice_payment_events"));

    // Plain cursor fetches are an optimisation only: without the class the
    // rows come through the result object.
    try {
        g_cursor_fetch.set(sup::import("sqlalchemy.engine.cursor", "CursorFetchStrategy"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }

    // The a_ names are used in two ways: as attributes of ORM objects and as column keys when SQL
    // text is built. A renamed model field has to be changed here once for both.
    intern(a_id, "id");
    intern(a_invoice_id, "invoice_id");
    intern(a_patient_id, "patient_id");
    intern(a_notes, "notes");
    intern(a_status, "status");
    intern(a_discount, "discount");
    intern(a_qty, "qty");
    intern(a_unit_price, "unit_price");
    intern(a_amount, "amount");
    intern(a_is_reversal, "is_reversal");
    intern(a_is_reversed, "is_reversed");
    intern(a_tpi, "treatment_plan_item_id");
    intern(a_doctor, "doctor_user_id");
    intern(a_description, "description");
    intern(a_payment_date, "payment_date");
    intern(a_created_at, "created_at");
    intern(a_original, "original_payment_id");
    intern(a_title, "title");
    intern(k_subtotal, "subtotal");
    intern(k_discount, "discount");
    intern(k_total, "total");
    intern(k_paid, "paid");
    intern(k_balance, "balance");
    intern(k_debt, "debt");
    intern(k_credit, "credit");
    intern(k_billing_state, "billing_state");
    intern(k_billing_due, "billing_due");
    intern(k_billing_paid, "billing_paid");
    intern(k_billing_remaining, "billing_remaining");
    intern(k_invoice_id, "invoice_id");
    intern(k_invoice_item_id, "invoice_item_id");
    intern(k_tpi, "treatment_plan_item_id");
    intern(k_doctor, "doctor_user_id");
    intern(k_description, "description");
    intern(k_amount, "amount");
    intern(k_item_amounts, "item_amounts");
    intern(k_due, "due");
    // This and the next two are the keyword names under which the allocation functions are called,
    // so they follow those functions' parameters.
    intern(k_invoice_discount, "invoice_discount");
    intern(k_payment_events, "payment_events");
    intern(k_net_paid, "net_paid");
    intern(st_no_due, "no_due");
    intern(st_paid, "paid");
    intern(st_partial, "partial");
    intern(st_due, "due");
    intern(st_inv_paid, "Paid");
    intern(st_inv_partial, "Partially Paid");
    intern(st_inv_open, "Open");
    intern(s_empty, "");
    // Taken from the constants at the top, so the bound SQL values and the comparisons in C++ use
    // the same text.
    intern(s_cancelled, kCancelled);
    intern(s_like, kExamFeeLike);
    intern(s_exam_notes, kExamFeeNotes);
    s_label_sep.set(sup::text(" \u2014 #"));
    s_label_word.set(sup::text("\u0641\u0627\u062a\u0648\u0631\u0629"));
    s_label_word_hash.set(sup::text("\u0641\u0627\u062a\u0648\u0631\u0629 #"));
    intern(n_where, "where");
    intern(n_exec, "exec");
    intern(n_execute, "execute");
    intern(n_all, "all");
    intern(n_in, "in_");
    intern(n_like, "like");
    intern(n_order_by, "order_by");
    intern(n_desc, "desc");
    intern(n_get, "get");
    intern(n_add, "add");
    intern(n_commit, "commit");
    intern(n_refresh, "refresh");
    intern(n_flush, "flush");
    intern(n_autoflush, "autoflush");
    intern(n_cursor, "cursor");
    intern(n_cursor_strategy, "cursor_strategy");
    intern(n_fetchall, "fetchall");
    intern(n_close, "close");
    intern(n_columns, "columns");
    intern(n_date, "date");
    intern(n_isoformat, "isoformat");

    sup::def(m, "lock_treatment_billing_item(session, treatment_item_id)", &lock_treatment_billing_item);
    // Two names are published for the same function, so a change to the counting rule reaches
    // both.
    sup::def(m, "_counts_toward_invoice_paid(pay)", &counts_toward_invoice_paid);
    sup::def(m, "payment_counts_toward_invoice_paid(pay)", &counts_toward_invoice_paid);
    sup::def(m, "invoice_paid_excluding_payment(session, invoice_id, payment_id)", &invoice_paid_excluding_payment);
    sup::def(m, "_invoice_is_exam_fee(inv)", &invoice_is_exam_fee_fn);
    sup::def(m, "_invoice_is_standalone_without_treatment(session, invoice_id)", &standalone_fn);
    sup::def(m, "_active_reassigned_exam_fee_payments(session, inv)", &active_reassigned_exam_fee_payments);
    sup::def(m, "invoice_totals(session, invoice_id)", &invoice_totals);
    sup::def(m, "invoice_totals_many(session, invoice_ids)", &invoice_totals_many);
    sup::def(m, "_payment_event_accounting_sort_key(pay, payments_by_id)", &payment_event_accounting_sort_key);
    sup::def(m, "invoice_payment_item_allocations_many(session, invoice_ids)", &invoice_payment_item_allocations_many);
    sup::def(m, "treatment_billing_totals_many(session, treatment_item_ids)", &treatment_billing_totals_many);
    // `commit` stands after the bare star, so it can be given only by name, and it is on by
    // default.
    sup::def(m, "set_invoice_status_from_totals(session, inv, totals, *, commit=True)", &set_invoice_status_from_totals);
    sup::def(m, "build_patient_payment_labels(session, patient_id)", &build_patient_payment_labels);
}
