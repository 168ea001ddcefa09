// Membership tests with the interpreter's meaning of `in` (__contains__, or
// iteration where a type has none).
//
//     if (sup::str_contains(message, "unique")) ...    // if "unique" in message:
//     if (sup::contains(present_tables, name)) ...     // if name in present_tables:
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// needle in s, for a UTF-8 needle (s a str, or any container).
bool str_contains(py::handle s, const char *needle);

// item in container
bool contains(py::handle container, py::handle item);

}  // namespace sup
