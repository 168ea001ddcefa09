// The interpreter's conversions int(), float(), str() and the usual
// defaulting forms of them.
//
//     py::object qty = sup::int_or_zero(item.attr("quantity"));   // int(item.quantity or 0)
//     double paid = sup::float_none_as_zero(row.attr("paid"));    // 0.0 if paid is None else float(paid)
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// int(v)
py::object to_int(py::handle v);
// float(v)
double to_double(py::handle v);
// str(v)
py::str to_str(py::handle v);
// int(v) as a C long long; OverflowError outside its range.
long long to_ll(py::handle v);

// int(v or 0)
py::object int_or_zero(py::handle v);
// None if v is None or v == "" else int(v), and None where int() fails with
// an ordinary error
py::object int_or_none(py::handle v);
// int(v or 0) as a C long long; OverflowError outside its range.
long long ll_or_zero(py::handle v);
// float(v or 0)
double float_or_zero(py::handle v);
// float(v or dflt)
double float_or(py::handle v, double dflt);
// 0.0 if v is None else float(v)
double float_none_as_zero(py::handle v);
// str(v or "")
py::str str_or_empty(py::handle v);
// "" if v is None else str(v)
py::str str_none_as_empty(py::handle v);
// dict(v): a new dict of a mapping or of key/value pairs
py::dict to_dict(py::handle v);
// dict(v or {})
py::dict dict_or_empty(py::handle v);

}  // namespace sup
