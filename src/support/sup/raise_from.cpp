/*
 * Sets an exception instance as the interpreter's current error and throws it through pybind11,
 * linking its cause first.
 */
#include "sup/raise_from.hpp"

namespace sup {

void raise_instance(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void raise_from(py::handle error, py::handle cause) {
    if (cause) {
        // Both setters steal a reference, so each gets its own.
        PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
        PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    raise_instance(error);
}

}  // namespace sup
