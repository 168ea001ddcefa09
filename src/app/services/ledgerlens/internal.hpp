// Shared state and helpers of the finance reporting module.
#pragma once

#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ll {

namespace py = pybind11;

// The module's namespace: names other modules may replace are read from it
// at call time.
extern sup::Keep g_ns;
extern sup::Globals G;

// Host names kept at load time.
extern sup::Keep m_Patient, m_Invoice, m_InvoiceItem, m_Payment, m_TreatmentPlanItem, m_Expense;
extern sup::Keep q_select, q_func, q_text, q_cast, q_String, q_aliased, q_and, q_or;
extern sup::Keep f_transfer_orig, f_exam_fee_orig;  // originals, for the fast paths
extern sup::Keep c_credit_notes;                    // PATIENT_CREDIT_NOTES
extern sup::Keep g_cursor_fetch;                    // sqlalchemy CursorFetchStrategy (may be unset)

// Interned texts.
extern sup::Keep s_empty, s_done, s_cancelled, s_open, s_partial, s_paid, s_zero_day, s_exam_prefix;
extern sup::Keep a_id, a_invoice_id, a_patient_id, a_payment_date, a_created_at, a_updated_at, a_is_reversal,
    a_is_reversed, a_original_payment_id, a_amount, a_note, a_notes, a_status, a_discount, a_method,
    a_suggested_price, a_executed_final_price, a_treatment_plan_item_id, a_get, a_exec, a_execute, a_all,
    a_first, a_order_by, a_desc, a_in_, a_limit, a_add, a_flush, a_commit, a_refresh, a_autoflush,
    a_date, a_isoformat, a_cursor, a_cursor_strategy, a_fetchall, a_close, a_columns, a_label, a_is_not,
    a_full_name, a_phone, a_global_file_no, a_is_archived, a_qty, a_unit_price, a_description, a_title;

// ---- lenient reads ----------------------------------------------------------

// getattr(obj, name, None) / getattr(obj, name, dflt)
py::object attr(py::handle obj, const sup::Keep &name);
py::object attr_or(py::handle obj, const sup::Keep &name, py::handle dflt);

inline bool flag(PyObject *v) {
    if (v == Py_None || v == Py_False) return false;
    if (v == Py_True) return true;
    return sup::truthy(v);
}
// int(v or 0)
long long id_of(PyObject *v);
// float(v or 0)
double num(PyObject *v);
// str(v or "")
py::str text_of(PyObject *v);
// str(v or "").strip()
py::str trimmed(PyObject *v);
bool same_text(PyObject *a, PyObject *b);  // a == b for texts
inline py::object fl(double v) { return sup::steal(PyFloat_FromDouble(v)); }
inline py::object integer(long long v) { return sup::steal(PyLong_FromLongLong(v)); }
py::object rich(py::handle a, py::handle b, int op);

// ---- payment rules -----------------------------------------------------------

double final_amount(PyObject *status, PyObject *suggested, PyObject *discount, PyObject *executed);
py::str date_from_values(PyObject *payment_date, PyObject *created_at);
py::str effective_date(py::handle pay);
py::str accounting_date(py::handle session, py::handle pay, py::handle cache);
py::str cash_movement_date(py::handle pay);
bool row_is_active(py::handle pay);
bool counts_in_balance(PyObject *invoice_status, bool is_reversal, bool is_reversed);
bool is_transfer(py::handle pay);
bool is_exam_fee_notes(PyObject *notes_text);  // the exam-fee test on a notes text
py::str iso_day(PyObject *dt);                  // dt.date().isoformat()

// ---- queries -------------------------------------------------------------------

// Quoted table / column names of a host model.
std::string table(const sup::Keep &model);
std::string column(const sup::Keep &model, const char *name);
void append_ids(std::string &sql, const std::vector<long long> &ids);
// Runs raw SQL in the session (after its autoflush) and returns a list of
// tuples. With `typed` (a tuple of columns) the columns' result conversions
// apply.
py::list fetch(py::handle session, const std::string &sql, py::handle params = py::handle(),
               py::handle typed = py::handle());
// As fetch, handing the rows (tuples) to `f` in batches, so that a large
// table is never held whole.
void fetch_batches(py::handle session, const std::string &sql, py::handle typed,
                   const std::function<void(PyObject *row)> &f);
// session.exec(stmt).all() as a list
py::list exec_all(py::handle session, py::handle stmt);
py::object col(const sup::Keep &model, const sup::Keep &name);
using sup::where;  // stmt.where(*conds)
py::object order_by(py::handle stmt, std::initializer_list<py::handle> terms);
// payment_date as text in SQL (a date column is cast)
py::object payment_date_text();

template <class F>
void each_row(py::handle rows, F f) {
    Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) f(PyList_GET_ITEM(rows.ptr(), i));
}
inline PyObject *cell(PyObject *row, Py_ssize_t i) { return PyTuple_GET_ITEM(row, i); }

// ---- functions of the groups -----------------------------------------------------

void def_dates(py::module_ &m);
void def_ranges(py::module_ &m);
void def_credit(py::module_ &m);
void def_history(py::module_ &m);
void def_collections(py::module_ &m);
void def_summaries(py::module_ &m);
void def_reports(py::module_ &m);

py::list payments_in_date_range(py::handle session, py::handle from_date, py::handle to_date);
py::list cashflow_payments_in_date_range(py::handle session, py::handle from_date, py::handle to_date);
py::list collection_report_payments(py::handle rows);
long long collection_count(py::handle rows);

}  // namespace ll
