// Money arithmetic takes finite numbers only. Every amount the system stores,
// every amount one yields (quantity times unit price, line and receipt
// totals) and every sum of them is tested here where money enters; the area
// refuses the input with its own refusal and writes nothing. A product or a
// sum of finite numbers may still overflow to infinity, so each is tested as
// well as the numbers it came from.
//
//     double quantity = sup::to_double(line.attr("quantity"));
//     double cost = sup::to_double(line.attr("unit_cost"));
//     if (!sup::finite_amount(quantity) || !sup::finite_amount(cost) || !sup::finite_amount(quantity * cost))
//         refuse("cost_invalid");
//     if (!sup::reads_as_finite(record["amount"])) refuse("invalid_amount");   // "nan", "-inf", 10**400
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>

namespace sup {

namespace py = pybind11;

// A number money arithmetic may store or sum: neither NaN nor infinite.
inline bool finite_amount(double x) { return std::isfinite(x); }

// Whether a value, read as float() reads it, is a finite amount: a float, an
// int (one past the float range is not), or a text float() takes ("nan",
// "-Infinity" and "1e999" are not). None, "", and anything float() does not
// read as a number are not money figures this test judges: true.
bool reads_as_finite(py::handle v);

}  // namespace sup
