// Membership tests: `item in container` with the interpreter's meaning
// (__contains__, or iteration where a type has none).
//
//     if (sup::contains(present_tables, "online_booking")) ...   // if "online_booking" in present_tables:
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// item in container
bool contains(py::handle container, py::handle item);
// "item" in container, for a UTF-8 text
bool contains(py::handle container, const char *item);

}  // namespace sup
