// Raising and inspecting the interpreter's exceptions from C++.
//
//     if (!ok) sup::raise_value_error("amount must be positive");
//     py::object r = sup::steal(PyObject_GetItem(d, k));   // throws on NULL
//     catch (py::error_already_set &e) { if (!sup::is_ordinary(e)) throw; ... }
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace sup {

namespace py = pybind11;

// raise type(arg)
[[noreturn]] void raise(py::handle type, py::handle arg);
[[noreturn]] void raise(py::handle type, std::string_view message);
// raise ValueError(message) / RuntimeError(message)
[[noreturn]] void raise_value_error(std::string_view message);
[[noreturn]] void raise_runtime_error(std::string_view message);

// Throws error_already_set when `p` is NULL (the C API's error return).
inline PyObject *check(PyObject *p) {
    if (!p) throw py::error_already_set();
    return p;
}
// Owns the new reference `p`; throws error_already_set when it is NULL.
inline py::object steal(PyObject *p) { return py::reinterpret_steal<py::object>(check(p)); }

// isinstance(e, type) for the error caught in `e`.
bool error_matches(const py::error_already_set &e, py::handle type);
// isinstance(e, Exception): what `except Exception` catches (interrupts and
// exit requests are not ordinary).
bool is_ordinary(const py::error_already_set &e);

}  // namespace sup
