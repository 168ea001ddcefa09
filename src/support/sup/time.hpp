// datetime values: type tests and isoformat().
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// dt.isoformat(); a naive datetime is formatted directly
// (YYYY-MM-DDTHH:MM:SS[.ffffff]), anything else through its own isoformat().
py::str iso_datetime(py::handle dt);
// None if v is None else v.isoformat()
py::object iso_or_none(py::handle v);
// isinstance(v, datetime)
bool is_datetime(py::handle v);
// isinstance(v, date): a datetime is a date too
bool is_date(py::handle v);
// moment + delta, or type(moment).max when the sum lies past the calendar's
// end (9999-12-31): the interpreter's OverflowError becomes the last moment.
py::object plus_or_max(py::handle moment, py::handle delta);

}  // namespace sup
