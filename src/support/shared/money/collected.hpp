// Money (invoice totals in tillcore, main's branch balances in coinrelay, the
// finance reports of ledgerlens, tillscope, peerlens and carryglance) shares
// this engine.
//
// Collected money: the payments that count as income (an amount above 0,
// neither a reversal row nor reversed), and the figures a voided record stays
// out of.
//
//     for (py::handle p : sup::all(session, money::collected_payments(select, Payment)))
//         if (money::is_collected(p)) ...
//     if (money::is_collected(row_is_reversal, row_is_reversed, row_amount)) ...   // a row read as values
//
// `collected_payments` is `select(Payment)` with the rule as SQL conditions
// (amount > 0, is_reversal IS NOT true, is_reversed IS NOT true), so the
// database hands over only candidate rows; `is_collected` is the rule as the
// interpreter reads it (float(amount or 0) > 0, flags by truth value) and
// keeps the answer exact whatever the stored types, so it is applied again to
// the rows read.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace money {

namespace py = pybind11;

py::object collected_payments(py::handle select, py::handle payment_model);

// The one rule: amount > 0, and neither flag true.
bool is_collected(py::handle is_reversal, py::handle is_reversed, double amount);
// The same for a stored amount, read as float(amount or 0).
bool is_collected(py::handle is_reversal, py::handle is_reversed, py::handle amount);
// The same for a payment row (its amount, is_reversal and is_reversed).
bool is_collected(py::handle payment);

// A collection: a payment bringing money in, not a reversal row
// (float(amount or 0) > 0 and not is_reversal); a payment reversed later
// stays one. The collections counted by ledgerlens and carryglance.
bool is_collection(py::handle amount, py::handle is_reversal);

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
py::list collected_rows(py::handle session, py::handle select, py::handle invoice_model, py::handle payments);

}  // namespace money
