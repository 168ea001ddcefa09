/*
 * Turns an errno value into the matching OSError subclass and throws it, with no, one or two file
 * names attached.
 */
#include "sup/oserror.hpp"

#include "sup/paths.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>

namespace sup {

namespace py = pybind11;

void raise_os_error(int err) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

void raise_os_error(int err, const std::string &path) {
    py::object name = fs_name(path);
    // errno is set after the name is built, because decoding the path may itself change errno.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

void raise_os_error(int err, const std::string &path, const std::string &path2) {
    py::object a = fs_name(path), b = fs_name(path2);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b.ptr());
    throw py::error_already_set();
}

}  // namespace sup
