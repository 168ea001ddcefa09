// Collected money: the payments that count as income (an amount above 0,
// neither a reversal row nor reversed).
//
//     for (py::handle p : sup::all(session, sup::collected_payments(select, Payment)))
//         if (sup::is_collected(p)) ...
//
// `collected_payments` is `select(Payment)` with that rule as SQL conditions
// (amount > 0, is_reversal IS NOT true, is_reversed IS NOT true), so the
// database hands over only candidate rows; `is_collected` is the same rule as
// the interpreter reads it (float(amount or 0) > 0, flags by truth value) and
// keeps the answer exact whatever the stored types.
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

py::object collected_payments(py::handle select, py::handle payment_model);

// Whether an invoice item or payment counts in any figure: one whose
// voided_at is set (a true value) counts nowhere, at the branch that holds it
// and at main that holds its replica alike.
bool counts_in_figures(py::handle voided_at);
bool is_collected(py::handle payment);

}  // namespace sup
