// Membership tests with the interpreter's meaning of `in`.
//
//     if (sup::str_contains(message, "unique")) ...   // if "unique" in message:
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// needle in s, for a UTF-8 needle (s a str, or any container).
bool str_contains(py::handle s, const char *needle);

}  // namespace sup
