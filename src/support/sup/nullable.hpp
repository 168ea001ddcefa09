// Values that stay null: `float(v) if v is not None else None` and
// `v.isoformat() if v else None`, as documents render stored columns.
#pragma once

#include "sup/convert.hpp"
#include "sup/time.hpp"
#include "sup/truth.hpp"

namespace sup {

inline py::object float_or_none(py::handle v) {
    return v.is_none() ? py::none() : py::object(py::float_(to_double(v)));
}

inline py::object iso_datetime_or_none(py::handle v) { return truthy(v) ? py::object(iso_datetime(v)) : py::none(); }

}  // namespace sup
