// Payment days (effective, accounting, cash movement), the active-row and
// balance rules, and the billable amount of a treatment-plan item.
#include "internal.hpp"

#include <shared/money/collected.hpp>

#include <datetime.h>

#include <cstdio>

namespace ledgerlens {

namespace {

// Decides which day a payment belongs to, whether it counts in a balance, and what a treatment
// item is worth. Days travel as ISO text, and an empty text means no day is known. effective_date
// is the base rule: the payment date, else the clinic-local day of creation. accounting_date and
// cash_movement_date change it for reversals only, in opposite directions, and fall back to it.
// The _fn wrappers expose these rules to Python, and register_dates must run before the C date
// checks are used.
py::str day_text(int y, int mo, int d) {
    // Python years run from 1 to 9999, so the text is ten characters and fits with its terminator.
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
    return py::str(buf, static_cast<size_t>(n));
}

// t[:10]
py::str first10(py::str t) {
    if (PyUnicode_GET_LENGTH(t.ptr()) <= 10) return t;
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_Substring(t.ptr(), 0, 10)));
}

// The clinic-local day of a UTC time, else its own day; false when neither
// can be had.
bool local_day(py::handle created_at, py::str &out) {
    try {
        out = iso_day(G("_utc_naive_to_local_naive")(created_at));
        return true;
    } catch (py::error_already_set &e) {
        // Only ordinary errors lead to the fallback; others pass through to the caller.
        if (!sup::is_ordinary(e)) throw;
    }
    try {
        out = iso_day(created_at);
        return true;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return false;
}

bool is_reversal_row(py::handle pay) { return sup::truthy(sup::getattr_or(pay, n_is_reversal, Py_False)); }

// str(v or "").strip() == text; a text of the same length has nothing to strip
// that could make it equal.
bool trimmed_is(py::handle v, const char *text, Py_ssize_t length) {
    if (PyUnicode_CheckExact(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == length) return sup::str_eq(v, text);
    return sup::str_eq(sup::stripped_str_or_empty(v), text);
}

}  // namespace


// Exact dates and datetimes are read straight from their fields, which both types share. Other
// values must offer a date() method, or the call raises; local_day relies on that error to report
// failure.
py::str iso_day(py::handle dt) {
    PyObject *p = dt.ptr();
    if (PyDateTime_CheckExact(p) || PyDate_CheckExact(p))
        return day_text(PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p));
    return dt.attr("date")().attr("isoformat")();
}

// Packs a day into an integer that sorts as the date does: 5 March 2024 becomes (2024 * 100 + 3) *
// 100 + 5 = 20240305. A datetime is refused, because the check is for the exact date type, and key
// is then left unset.
bool date_key(py::handle v, int &key) {
    PyObject *p = v.ptr();
    if (!PyDate_CheckExact(p)) return false;
    key = (PyDateTime_GET_YEAR(p) * 100 + PyDateTime_GET_MONTH(p)) * 100 + PyDateTime_GET_DAY(p);
    return true;
}

// The payment date wins over the creation time whenever it holds text. That text is cut, not
// parsed: "2024-03-05 10:00:00" gives "2024-03-05", and a datetime takes this route through its
// str().
py::str date_from_values(py::handle payment_date, py::handle created_at) {
    PyObject *pd = payment_date.ptr();
    if (PyDate_CheckExact(pd)) return day_text(PyDateTime_GET_YEAR(pd), PyDateTime_GET_MONTH(pd), PyDateTime_GET_DAY(pd));
    py::str t = sup::stripped_str_or_empty(payment_date);
    if (PyUnicode_GET_LENGTH(t.ptr()) > 0) return first10(t);
    if (!sup::truthy(created_at)) return py::str("");
    py::str out;
    // created_at is converted to local time first, since a payment made around midnight can fall
    // on a different UTC day.
    if (local_day(created_at, out)) return out;
    return py::str("");
}

py::str effective_date(py::handle pay) {
    py::object pd = sup::getattr_or(pay, n_payment_date, py::str(""));
    py::object ca = sup::getattr_or_none(pay, n_created_at);
    return date_from_values(pd, ca);
}

bool is_transfer(py::handle pay) { return sup::truthy(G("_is_internal_credit_transfer")(pay)); }

// Dates a linked reversal on its original's day, so a payment of 1 March refunded on 9 March is
// cancelled out within 1 March. Internal credit transfers and reversals without an original id
// keep their own day.
py::str accounting_date(py::handle session, py::handle pay, py::handle originals_by_id) {
    long long oid = sup::ll_or_zero(sup::getattr_or(pay, n_original_payment_id, py::int_(0)));
    if (is_reversal_row(pay) && oid > 0 && !is_transfer(pay)) {
        py::object key = py::int_(oid);
        py::object orig = py::none();
        // The cache may be a null handle, as C++ callers can pass, or None from Python; either way
        // the original is looked up in the session.
        bool have_cache = originals_by_id && !originals_by_id.is_none();
        if (have_cache) orig = originals_by_id.attr("get")(key);
        if (orig.is_none()) {
            orig = session.attr("get")(st.Payment.get(), key);
            // Only originals that were found are stored, so a missing one is queried again for
            // each reversal naming it.
            if (!orig.is_none() && have_cache) originals_by_id[key] = orig;
        }
        if (!orig.is_none()) {
            py::str d = effective_date(orig);
            // An original without a usable day does not blank the result; the reversal's own day
            // is used below.
            if (PyUnicode_GET_LENGTH(d.ptr()) > 0) return d;
        }
    }
    return effective_date(pay);
}

// Dates a reversal by when it was recorded, ahead of its payment_date: the refund of 9 March above
// moves cash on 9 March. Transfers and ordinary payments keep their effective day.
py::str cash_movement_date(py::handle pay) {
    if (is_reversal_row(pay) && !is_transfer(pay)) {
        py::object ca = sup::getattr_or_none(pay, n_created_at);
        if (!ca.is_none()) {
            py::str out;
            if (local_day(ca, out)) return out;
        }
    }
    return effective_date(pay);
}

bool row_is_active(py::handle pay) { return !money::is_settled_reversal(pay); }

// Takes bare values instead of a payment row, applies the same settled-reversal rule as
// row_is_active, and also drops rows of cancelled invoices.
bool counts_in_balance(py::handle invoice_status, bool is_reversal, bool is_reversed) {
    if (trimmed_is(invoice_status, "Cancelled", 9)) return false;
    return !money::is_settled_reversal(money::IsReversal(is_reversal), money::IsReversed(is_reversed));
}

double final_amount(py::handle status, py::handle suggested_price, py::handle discount, py::handle executed_final_price) {
    bool done = trimmed_is(status, "Done", 4);
    // Tested against None, not for truth, so a recorded price of 0 stands and does not fall back
    // to the suggested price.
    if (done && !executed_final_price.is_none()) return sup::float_or_zero(executed_final_price);
    double v = sup::float_or_zero(suggested_price) - sup::float_or_zero(discount);
    // A discount above the price gives 0: 100 less 130 is worth 0, not -30.
    return v < 0.0 ? 0.0 : v;
}

bool is_exam_fee_notes(py::handle notes_text) {
    py::object test = G("_finance_invoice_is_exam_fee");
    // the accounting core's own test reads the notes text only
    if (test.ptr() == st.exam_fee_test.ptr())
        return sup::truthy(notes_text) && sup::startswith(notes_text, st.exam_fee_notes.get());
    // A substituted test expects an invoice, so the notes are wrapped in an object that carries
    // them.
    return sup::truthy(test(G("_InvoiceMeta")(notes_text)));
}

// Gives a column expression that compares as text whatever the column's type; a String column, or
// a subtype of it, is used without a cast.
py::object payment_date_text(py::handle column) {
    if (py::isinstance(column.attr("type"), st.String.get())) return py::reinterpret_borrow<py::object>(column);
    return st.cast.call(column, st.String.get());
}

namespace {

py::object final_treatment_amount_fn(py::handle status, py::handle sp, py::handle d, py::handle ex) {
    return py::float_(final_amount(status, sp, d, ex));
}

// Attributes the item lacks take defaults: an empty status, 0.0 for price and discount, and None
// for the executed price, which selects the suggested-price rule.
py::object treatment_item_final_amount_fn(py::handle item) {
    return py::float_(final_amount(sup::getattr_or(item, "status", py::str("")),
                               sup::getattr_or(item, "suggested_price", py::float_(0.0)),
                               sup::getattr_or(item, "discount", py::float_(0.0)),
                               sup::getattr_or_none(item, "executed_final_price")));
}

py::object payment_date_from_values_fn(py::handle pd, py::handle ca) { return date_from_values(pd, ca); }
py::object effective_fn(py::handle pay) { return effective_date(pay); }
py::object accounting_fn(py::handle session, py::handle pay, py::handle cache) {
    return accounting_date(session, pay, cache);
}
py::object cash_fn(py::handle pay) { return cash_movement_date(pay); }
py::object active_fn(py::handle pay) { return py::bool_(row_is_active(pay)); }
py::object counts_fn(py::handle status, py::handle rev, py::handle revd) {
    // The flags are reduced to plain booleans here, so None counts as false.
    return py::bool_(counts_in_balance(status, sup::truthy(rev), sup::truthy(revd)));
}

}  // namespace

void register_dates(py::module_ &m) {
    // The date macros read a pointer private to each source file, so an import elsewhere does not
    // serve this one; without it the first date check would dereference null.
    PyDateTime_IMPORT;  // this file's view of the datetime API
    // The import macro returns nothing; a failure shows only as a null pointer with a Python error
    // set, which is raised here.
    if (!PyDateTimeAPI) throw py::error_already_set();
    sup::def(m, "_final_treatment_amount(status, suggested_price, discount, executed_final_price)",
             &final_treatment_amount_fn);
    sup::def(m, "treatment_item_final_amount(item)", &treatment_item_final_amount_fn,
             "Returns what a treatment item is worth as a float: its executed final price once Done\n"
             "(when recorded), else its suggested price less its discount, never below 0. Missing or\n"
             "unreadable figures count as 0. Raises nothing ordinary.");
    sup::def(m, "_payment_date_from_values(payment_date, created_at)", &payment_date_from_values_fn);
    sup::def(m, "_payment_effective_date(pay)", &effective_fn);
    sup::def(m, "_payment_accounting_date(session, pay, originals_by_id=None)", &accounting_fn);
    sup::def(m, "_payment_cash_movement_date(pay)", &cash_fn);
    sup::def(m, "_payment_row_is_active(pay)", &active_fn);
    sup::def(m, "_payment_counts_in_patient_balance(invoice_status, *, is_reversal, is_reversed)", &counts_fn);
}

}  // namespace ledgerlens
