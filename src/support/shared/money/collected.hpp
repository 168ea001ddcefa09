// Money (invoice totals in tillcore, main's branch balances in coinrelay, the
// finance reports of ledgerlens, tillscope, peerlens and carryglance, the
// dashboards of dayglance) shares this engine.
//
// The payment rules, one name each, in the forms their callers read them: a
// payment row, a stored value (read as the interpreter reads it), values
// already read, and SQL text over a row alias.
//
//   rule              when to use it                                       forms
//   collection        counting money brought in (a payment reversed later  is_collection, collection_sql
//                     stays one): the collections' counts
//   kept collection   money brought in and still held (neither a reversal  is_kept_collection, kept_collections,
//                     row nor reversed): what an exam fee carries, income  kept_collection_sql
//   settled reversal  a reversal row that was itself reversed: it counts   is_settled_reversal, settled_reversal_sql
//                     nowhere (every sum of payments leaves it out)
//   counts in figures a voided record counts in no figure                  counts_in_figures
//   collected         a payment neither voided nor of a voided invoice:    counts_as_collected, collected_sql,
//                     what was collected as every figure reads it          collected_rows, where_collected
//
//     for (py::handle p : sup::all(session, money::kept_collections(money::Select(select), money::PaymentModel(Payment))))
//         if (money::is_kept_collection(p)) ...
//     if (money::is_collection(money::Amount(a), money::IsReversal(rev))) ...   // a row read as values
//     if (money::is_kept_collection(money::Amount(a), money::IsReversal(rev), money::IsReversed(revd))) ...
//     "... WHERE " + money::kept_collection_sql("pay")    // the same rule in a statement
//
// `kept_collections` is `select(Payment)` with the rule as SQL conditions, so
// the database hands over only candidate rows; `is_kept_collection` is the
// rule as the interpreter reads it (float(amount or 0) > 0, flags by truth
// value) and keeps the answer exact whatever the stored types, so it is
// applied again to the rows read. The SQL texts read a flag as true only when
// it is TRUE (NULL is false), and an amount above 0 (NULL is not).
//
// Each argument of a rule is in a type of its own wherever a swap would
// change the answer, so a swapped call does not compile (counts_as_collected's
// two voided_at alone are alike: either order answers the same).
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <string>

namespace money {

namespace py = pybind11;

// ---- the arguments' types -----------------------------------------------------

// A value from a value already read or from a stored one (the amount read as
// float(amount or 0), a flag by its truth value; a flag is a bool exactly, so
// a stored object's pointer is read as the object).
struct Amount {
    double value;
    explicit Amount(double v) : value(v) {}
    explicit Amount(py::handle stored);
};
struct IsReversal {
    bool value;
    explicit IsReversal(std::same_as<bool> auto v) : value(v) {}  // a bool, never a pointer's truth
    explicit IsReversal(py::handle stored);
};
struct IsReversed {
    bool value;
    explicit IsReversed(std::same_as<bool> auto v) : value(v) {}  // a bool, never a pointer's truth
    explicit IsReversed(py::handle stored);
};
// Whether a record is voided: from a flag, or from its stored voided_at (set
// when it is a true value, as counts_in_figures reads it).
struct IsVoided {
    bool value;
    explicit IsVoided(std::same_as<bool> auto v) : value(v) {}  // a bool, never a pointer's truth
    explicit IsVoided(py::handle voided_at);
};
// The statement readers' handles, borrowed for the call (a reader's one plain
// handle, the statement or the rows it reads, shares its type with no other).
struct Session {  // the clinic's ORM session
    py::handle value;
    explicit Session(py::handle h) : value(h) {}
};
struct Select {  // the ORM's select
    py::handle value;
    explicit Select(py::handle h) : value(h) {}
};
struct PaymentModel {
    py::handle value;
    explicit PaymentModel(py::handle h) : value(h) {}
};
struct InvoiceModel {
    py::handle value;
    explicit InvoiceModel(py::handle h) : value(h) {}
};

// ---- a collection: float(amount or 0) > 0 and not is_reversal ----------------

inline bool is_collection(Amount amount, IsReversal is_reversal) { return amount.value > 0.0 && !is_reversal.value; }
// "(a.amount > 0 AND a.is_reversal IS NOT TRUE)"; an empty alias names the
// columns alone.
std::string collection_sql(const std::string &payment);

// ---- a kept collection: a collection that was not reversed ------------------

inline bool is_kept_collection(Amount amount, IsReversal is_reversal, IsReversed is_reversed) {
    return is_collection(amount, is_reversal) && !is_reversed.value;
}
// A payment row (its amount, is_reversal and is_reversed).
bool is_kept_collection(py::handle payment);
std::string kept_collection_sql(const std::string &payment);
// select(payment_model) where kept_collection_sql holds.
py::object kept_collections(Select select, PaymentModel payment_model);

// ---- a settled reversal: counts nowhere -------------------------------------

inline bool is_settled_reversal(IsReversal is_reversal, IsReversed is_reversed) {
    return is_reversal.value && is_reversed.value;
}
// A payment row (getattr(payment, flag, False); is_reversed read only for a
// reversal row).
bool is_settled_reversal(py::handle payment);
// "(a.is_reversal IS TRUE AND a.is_reversed IS TRUE)"
std::string settled_reversal_sql(const std::string &payment);

// ---- voided records -----------------------------------------------------------

// Whether an invoice item or payment counts in any figure: one whose
// voided_at is set (a true value) counts nowhere, at the branch that holds it
// and at main that holds its replica alike.
bool counts_in_figures(py::handle voided_at);

// What was collected, as every figure of money taken in reads it (the
// dashboards, their snapshots, and the balances through the invoice totals):
// a payment counts when neither it nor its invoice is voided; a voided
// invoice takes its payments out with it. A payment without an invoice
// passes None for the invoice's voided_at.
bool counts_as_collected(py::handle payment_voided_at, py::handle invoice_voided_at);
// The same as an SQL condition over a payment row and its invoice row
// (LEFT JOINed, so a payment without an invoice reads NULL): the aliases as
// the statement names them.
std::string collected_sql(const std::string &payment, const std::string &invoice);
// The payment rows of `payments` (a list) that count as collected, in their
// order: the voided_at of their invoices read in one statement
// (select(invoice_model.id) of the voided ones among them), none when no
// row names an invoice.
py::list collected_rows(Session session, Select select, InvoiceModel invoice_model, py::handle payments);
// The same as statement conditions: `stmt` (a select of payment_model) joined
// to the payments' invoices (LEFT OUTER, so a payment without an invoice
// stays) and kept to the rows where neither voided_at is set. For a reader
// of every payment, where an IN list of their invoices would grow with the
// table; counts_as_collected is applied again to the rows read.
py::object where_collected(py::handle stmt, PaymentModel payment_model, InvoiceModel invoice_model);

}  // namespace money
