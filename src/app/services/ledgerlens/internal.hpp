// The finance reporting module's state (host objects bound at load) and the
// functions its files share.
#pragma once

#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/rows.hpp>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ledgerlens {

namespace py = pybind11;
using namespace pybind11::literals;

struct State {
    sup::Imported tillcore{"app.services.tillcore"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported aliased{"sqlalchemy.orm", "aliased"};
    sup::Imported collections{"collections"};
    sup::Imported typing{"typing"};
    sup::Imported datetime{"datetime"};
    sup::Imported fastapi{"fastapi"};
    sup::Imported constants{"app.constants"};
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported tillbalance{"app.services.tillbalance"};
    sup::Keep Patient, Invoice, InvoiceItem, Payment, TreatmentPlanItem, Expense;  // app.gatekit
    sup::Keep select, func;                                                        // app.gatekit
    sup::Keep cast, String, and_, or_;                                    // sqlalchemy
    sup::Keep transfer_test, exam_fee_test;  // the bound originals, for the fast paths
    sup::Keep credit_notes;                  // PATIENT_CREDIT_NOTES
    sup::Keep exam_fee_notes;                // tillcore's exam-fee prefix and its colon
};
extern State st;
// The module's globals: names other modules may replace are read at call time.
extern sup::Globals G;

// Names read on every payment and invoice row the reports walk (thousands per
// call in the debtors report and the collections' session path that
// bench/bench_ledgerlens.py measures); every read of these names in the module
// takes this form.
inline const sup::Name n_id{"id"};
inline const sup::Name n_invoice_id{"invoice_id"};
inline const sup::Name n_amount{"amount"};
inline const sup::Name n_payment_date{"payment_date"};
inline const sup::Name n_created_at{"created_at"};
// read per row by the report loops (summaries.cpp, history.cpp)
inline const sup::Name n_updated_at{"updated_at"};
inline const sup::Name n_is_reversal{"is_reversal"};
inline const sup::Name n_is_reversed{"is_reversed"};
inline const sup::Name n_original_payment_id{"original_payment_id"};
inline const sup::Name n_voided_at{"voided_at"};

// ---- dates.cpp: payment rules ---------------------------------------------------

double final_amount(py::handle status, py::handle suggested_price, py::handle discount, py::handle executed_final_price);
py::str date_from_values(py::handle payment_date, py::handle created_at);
py::str effective_date(py::handle pay);
py::str accounting_date(py::handle session, py::handle pay, py::handle originals_by_id);
py::str cash_movement_date(py::handle pay);
bool row_is_active(py::handle pay);
bool counts_in_balance(py::handle invoice_status, bool is_reversal, bool is_reversed);
bool is_transfer(py::handle pay);
bool is_exam_fee_notes(py::handle notes_text);  // the exam-fee test on a notes text
py::str iso_day(py::handle dt);                 // dt.date().isoformat()
// For a date (not a datetime): true, and a key ordered as its day text.
bool date_key(py::handle v, int &key);
// payment_date as text in SQL (a date column is cast)
py::object payment_date_text(py::handle payment_date_column);

// ---- ranges.cpp --------------------------------------------------------------------

py::list payments_in_date_range(py::handle session, py::handle from_date, py::handle to_date);
py::list cashflow_payments_in_date_range(py::handle session, py::handle from_date, py::handle to_date);
py::list collection_report_payments(py::handle rows);
long long collection_count(py::handle rows);
// The figures of collection_report_payments(payments_in_date_range(...)):
// how many payments take money in, the sum of their amounts, whether any
// payment is kept. Read as columns; false (nothing read) where a replaced
// transfer test needs the payments themselves.
struct Collected {
    long long count = 0;
    double sum = 0.0;
    bool any = false;
};
bool collected_in_range(py::handle session, py::handle from_date, py::handle to_date, Collected &out);

// ---- the functions of each file -------------------------------------------------------

void register_dates(py::module_ &m);
void register_ranges(py::module_ &m);
void register_credit(py::module_ &m);
void register_history(py::module_ &m);
void register_collections(py::module_ &m);
void register_summaries(py::module_ &m);
void register_reports(py::module_ &m);

}  // namespace ledgerlens
