// Payment days (effective, accounting, cash movement), the active-row and
// balance rules, and the billable amount of a treatment-plan item.
#include "internal.hpp"

#include <datetime.h>

#include <cstdio>

namespace ll {

static py::str day_text(int y, int mo, int d) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
    return py::str(buf, static_cast<size_t>(n));
}

py::str iso_day(PyObject *dt) {
    if (PyDateTime_CheckExact(dt) || PyDate_CheckExact(dt))
        return day_text(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt));
    py::object d = sup::steal(PyObject_CallMethodNoArgs(dt, a_date.ptr()));
    py::object s = sup::steal(PyObject_CallMethodNoArgs(d.ptr(), a_isoformat.ptr()));
    return py::reinterpret_borrow<py::str>(s);
}

static py::str first10(py::str t) {
    if (PyUnicode_GET_LENGTH(t.ptr()) <= 10) return t;
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_Substring(t.ptr(), 0, 10)));
}

// The clinic-local day of a UTC time, else its own day; false when neither
// can be had.
static bool local_day(PyObject *created_at, py::str &out) {
    try {
        py::object local = G("_utc_naive_to_local_naive")(py::handle(created_at));
        out = iso_day(local.ptr());
        return true;
    } catch (py::error_already_set &e) {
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

py::str date_from_values(PyObject *payment_date, PyObject *created_at) {
    if (PyDate_CheckExact(payment_date))
        return day_text(PyDateTime_GET_YEAR(payment_date), PyDateTime_GET_MONTH(payment_date),
                        PyDateTime_GET_DAY(payment_date));
    py::str t = trimmed(payment_date);
    if (PyUnicode_GET_LENGTH(t.ptr()) > 0) return first10(t);
    if (!flag(created_at)) return py::str("");
    py::str out;
    if (local_day(created_at, out)) return out;
    return py::str("");
}

py::str effective_date(py::handle pay) {
    py::object pd = attr_or(pay, a_payment_date, s_empty.get());
    py::object ca = attr(pay, a_created_at);
    return date_from_values(pd.ptr(), ca.ptr());
}

bool is_transfer(py::handle pay) { return sup::truthy(G("_is_internal_credit_transfer")(pay)); }

py::str accounting_date(py::handle session, py::handle pay, py::handle cache) {
    long long oid = id_of(attr_or(pay, a_original_payment_id, py::int_(0)).ptr());
    if (flag(attr_or(pay, a_is_reversal, Py_False).ptr()) && oid > 0 && !is_transfer(pay)) {
        py::object key = integer(oid);
        py::object orig = py::none();
        bool have_cache = cache && !cache.is_none();
        if (have_cache) {
            if (PyDict_Check(cache.ptr())) {
                PyObject *hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
                if (hit) orig = py::reinterpret_borrow<py::object>(hit);
                else if (PyErr_Occurred()) throw py::error_already_set();
            } else {
                orig = cache.attr(a_get.get())(key);
            }
        }
        if (orig.is_none()) {
            orig = session.attr(a_get.get())(m_Payment.get(), key);
            if (!orig.is_none() && have_cache) {
                if (PyObject_SetItem(cache.ptr(), key.ptr(), orig.ptr()) < 0) throw py::error_already_set();
            }
        }
        if (!orig.is_none()) {
            py::str d = effective_date(orig);
            if (PyUnicode_GET_LENGTH(d.ptr()) > 0) return d;
        }
    }
    return effective_date(pay);
}

py::str cash_movement_date(py::handle pay) {
    if (flag(attr_or(pay, a_is_reversal, Py_False).ptr()) && !is_transfer(pay)) {
        py::object ca = attr(pay, a_created_at);
        if (!ca.is_none()) {
            py::str out;
            if (local_day(ca.ptr(), out)) return out;
        }
    }
    return effective_date(pay);
}

bool row_is_active(py::handle pay) {
    return !(flag(attr_or(pay, a_is_reversal, Py_False).ptr()) && flag(attr_or(pay, a_is_reversed, Py_False).ptr()));
}

bool counts_in_balance(PyObject *invoice_status, bool is_reversal, bool is_reversed) {
    if (PyUnicode_CheckExact(invoice_status) && PyUnicode_GET_LENGTH(invoice_status) == 9) {
        if (same_text(invoice_status, s_cancelled.ptr())) return false;
    } else if (same_text(trimmed(invoice_status).ptr(), s_cancelled.ptr())) {
        return false;
    }
    return !(is_reversal && is_reversed);
}

double final_amount(PyObject *status, PyObject *suggested, PyObject *discount, PyObject *executed) {
    bool done;
    if (PyUnicode_CheckExact(status) && PyUnicode_GET_LENGTH(status) == 4)
        done = same_text(status, s_done.ptr());
    else
        done = same_text(trimmed(status).ptr(), s_done.ptr());
    if (done && executed != Py_None) return num(executed);
    double v = num(suggested) - num(discount);
    return v < 0.0 ? 0.0 : v;
}

bool is_exam_fee_notes(PyObject *notes_text) {
    py::object f = G("_finance_invoice_is_exam_fee");
    if (f.ptr() == f_exam_fee_orig.ptr()) {
        // the accounting core's test, on the text itself
        return flag(notes_text) && sup::startswith(notes_text, s_exam_prefix.get());
    }
    return sup::truthy(f(G("_InvoiceMeta")(py::handle(notes_text))));
}

namespace {

py::object final_treatment_amount_fn(py::handle status, py::handle sp, py::handle d, py::handle ex) {
    return fl(final_amount(status.ptr(), sp.ptr(), d.ptr(), ex.ptr()));
}

py::object treatment_item_final_amount_fn(py::handle item) {
    py::object st = attr_or(item, a_status, s_empty.get());
    py::object sp = attr_or(item, a_suggested_price, py::float_(0.0));
    py::object d = attr_or(item, a_discount, py::float_(0.0));
    py::object ex = attr(item, a_executed_final_price);
    return fl(final_amount(st.ptr(), sp.ptr(), d.ptr(), ex.ptr()));
}

py::object payment_date_from_values_fn(py::handle pd, py::handle ca) { return date_from_values(pd.ptr(), ca.ptr()); }
py::object effective_fn(py::handle pay) { return effective_date(pay); }
py::object accounting_fn(py::handle session, py::handle pay, py::handle cache) {
    return accounting_date(session, pay, cache);
}
py::object cash_fn(py::handle pay) { return cash_movement_date(pay); }
py::object active_fn(py::handle pay) { return py::bool_(row_is_active(pay)); }
py::object counts_fn(py::handle status, py::handle rev, py::handle revd) {
    return py::bool_(counts_in_balance(status.ptr(), sup::truthy(rev), sup::truthy(revd)));
}

}  // namespace

void def_dates(py::module_ &m) {
    PyDateTime_IMPORT;  // this file's own view of the datetime API
    if (!PyDateTimeAPI) throw py::error_already_set();
    sup::def(m, "_final_treatment_amount(status, suggested_price, discount, executed_final_price)",
             &final_treatment_amount_fn);
    sup::def(m, "treatment_item_final_amount(item)", &treatment_item_final_amount_fn);
    sup::def(m, "_payment_date_from_values(payment_date, created_at)", &payment_date_from_values_fn);
    sup::def(m, "_payment_effective_date(pay)", &effective_fn);
    sup::def(m, "_payment_accounting_date(session, pay, originals_by_id=None)", &accounting_fn);
    sup::def(m, "_payment_cash_movement_date(pay)", &cash_fn);
    sup::def(m, "_payment_row_is_active(pay)", &active_fn);
    sup::def(m, "_payment_counts_in_patient_balance(invoice_status, *, is_reversal, is_reversed)", &counts_fn);
}

}  // namespace ll
