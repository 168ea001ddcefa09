// The JSON-mode dump of a host model row: field name to JSON-ready value, as
// the model layer's own JSON encoding gives it (date-times, dates and times
// as isoformat() text).
//
//     py::dict row_map = sup::json_mode_dump(record);
//
// A model offering model_dump() is asked with mode="json". A pydantic-1 model
// is read field by field (attributes loaded as the ORM loads them); a field
// whose value is not plain (text, number, boolean, null, date-time) sends the
// whole row through the model's own .json(). Anything else gives its plain
// field map (public attributes).
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

py::dict json_mode_dump(py::handle record);

}  // namespace sup
