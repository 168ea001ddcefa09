// The invoice accounting core's state (host objects bound at load) and the
// functions its files share.
#pragma once

#include <shared/money/collected.hpp>
#include <sup/module.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/rows.hpp>

#include <unordered_map>
#include <vector>

namespace tillcore {

namespace py = pybind11;
using namespace pybind11::literals;

inline constexpr double kPaidEpsilon = 1e-06;
inline constexpr const char *kExamFeePrefix = "Auto exam fee";
inline constexpr const char *kCancelled = "Cancelled";

struct State {
    sup::Imported constants{"app.constants"};
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported tendersplit{"app.services.tendersplit"};
    sup::Imported datetime{"datetime"};
    sup::Keep Invoice, InvoiceItem, Payment, TreatmentPlanItem;  // app.gatekit
    sup::Keep select;                                            // app.gatekit
    sup::Keep allocate_invoice_item_payments, allocate_invoice_payment_events;  // app.services.tendersplit
    sup::Keep credit_notes, lock_namespace;                      // app.constants
};
extern State st;

inline double max0(double x) { return x > 0.0 ? x : 0.0; }

// str(v or "") == text
inline bool text_is(py::handle v, const char *text) { return sup::str_eq(sup::str_or_empty(v), text); }

// ---- counting.cpp: which payments count ----------------------------------

// The counting rule on a payment's two flags: not (is_reversal and is_reversed).
inline bool counts(py::handle is_reversal, py::handle is_reversed) {
    return !(sup::truthy(is_reversal) && sup::truthy(is_reversed));
}
// _counts_toward_invoice_paid(pay)
bool payment_counts(py::handle pay);

// ---- exam_fee.cpp: exam-fee payments carried over ------------------------

// "Auto exam fee:" and its LIKE pattern, tested on every invoice of a batch (bench_tillcore).
extern const sup::Name n_exam_notes, n_exam_like;

// str(notes or "").startswith("Auto exam fee:")
bool notes_are_exam_fee(py::handle notes);
bool invoice_is_exam_fee(py::handle invoice);
// The payments the invoice receives from the patient's cancelled standalone
// exam-fee invoices (the single form).
py::list active_reassigned_exam_fee_payments(py::handle session, py::handle invoice);

// A live exam-fee invoice of a batch.
struct LiveExamFee {
    long long id, patient;
    py::object created_at, global_uid;  // the receiving rule's values (shared/money/examfee.hpp)
};
// The batch form: receiving invoice id -> carried amount, within the batch.
std::unordered_map<long long, double> carried_in_batch(py::handle session, const sup::rows::Sql &sql,
                                                       const std::vector<LiveExamFee> &live);

// ---- totals.cpp: invoice totals --------------------------------------------

struct Totals {
    double subtotal, discount, total, paid, balance, debt, credit;
};
struct Found {
    long long id;
    Totals totals;
};
// The ids of a batch: int(x or 0) of each, those above 0, once each, ascending.
std::vector<long long> normalize_ids(py::handle ids);
Totals totals_one(py::handle session, py::handle invoice_id);
std::vector<Found> totals_many(py::handle session, const std::vector<long long> &ids);
py::dict document(const Totals &totals);

// ---- the functions of each file -----------------------------------------------

void register_counting(py::module_ &m);
void register_exam_fee(py::module_ &m);
void register_totals(py::module_ &m);
void register_allocation(py::module_ &m);
void register_billing(py::module_ &m);
void register_labels(py::module_ &m);

}  // namespace tillcore
