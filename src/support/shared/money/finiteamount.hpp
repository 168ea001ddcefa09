// Money (where amounts enter: purchasing's orders and receipts, coinrelay's
// inbound financial records and every flush of invoices, items, payments and
// the other money records on every role; chainglance's merged dashboard
// figures) shares this engine.
//
// Money arithmetic takes bounded numbers only: finite, and at most
// kMoneyBound (10^12) in magnitude. Every amount the system stores, every
// amount one yields (quantity times unit price, line and receipt totals) and
// every sum of them is tested here where money enters; the area refuses the
// input with its own refusal and writes nothing. No clinic reaches the bound,
// and its cents (10^14) are exact in a double, so a sum of bounded amounts
// stays finite and, while it stays below kExactCents cents, exact to the cent.
// A product or a running total may still leave the bound, so each is tested
// as well as the numbers it came from; a read-time sum that leaves the exact
// range is refused (sum_in_range).
//
//     double quantity = sup::to_double(line.attr("quantity"));
//     double cost = sup::to_double(line.attr("unit_cost"));
//     if (!money::finite_amount(quantity) || !money::finite_amount(cost) || !money::finite_amount(quantity * cost))
//         refuse("cost_invalid");
//     if (!money::reads_as_finite(record["amount"])) refuse("invalid_amount");   // "nan", "-inf", 10**400
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>

namespace money {

namespace py = pybind11;

// The largest magnitude of one amount.
inline constexpr double kMoneyBound = 1e12;
// 2^53 cents: beyond it a sum in a double no longer holds every cent.
inline constexpr double kExactCents = 9007199254740992.0;

// A number money arithmetic may store or sum: neither NaN nor infinite, and
// |x| <= kMoneyBound.
inline bool finite_amount(double x) { return std::isfinite(x) && std::fabs(x) <= kMoneyBound; }

// A sum (of bounded amounts) whose cents a double still holds exactly.
inline bool sum_in_range(double x) { return std::isfinite(x) && std::fabs(x) * 100.0 < kExactCents; }

// Whether a value, read as float() reads it, is a bounded amount: a float, an
// int, or a text float() takes ("nan", "-Infinity", "1e999" and "1e13" are
// not). None, "", and anything float() does not
// read as a number are not money figures this test judges: true.
bool reads_as_finite(py::handle v);

}  // namespace money
