/*
 * Turns C++ calls into Python exceptions and tests caught ones, which needs the interpreter lock.
 */
#include "sup/errors.hpp"

#include "sup/text.hpp"

namespace sup {

void raise(py::handle type, py::handle arg) {
    // The error must be set first: error_already_set takes over the pending one when it is
    // constructed.
    PyErr_SetObject(type.ptr(), arg.ptr());
    throw py::error_already_set();
}
void raise(py::handle type, std::string_view message) { raise(type, text(message)); }
void raise_value_error(std::string_view message) { raise(PyExc_ValueError, message); }
void raise_runtime_error(std::string_view message) { raise(PyExc_RuntimeError, message); }

bool error_matches(const py::error_already_set &e, py::handle type) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), type.ptr());
}
bool is_ordinary(const py::error_already_set &e) { return error_matches(e, PyExc_Exception); }

}  // namespace sup
