// A row checked as the model's fields validate it. Table models of this
// SQLModel release drop invalid values silently when built (an unparseable
// date becomes null); the check raises the model's validation error instead.
//
//     py::dict values = sup::validated_fields(model, row);
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// The validated field values of `row` (a mapping) for `model`; raises the
// validation error when a value is refused. A model without pydantic fields
// gives the row unchanged, as a new dict.
py::dict validated_fields(py::handle model, py::handle row);

}  // namespace sup
