/*
 * Converts paths between Python objects and system bytes, and resolves pathlib paths.
 */
#include "sup/paths.hpp"

#include "sup/errors.hpp"

namespace sup {

std::string fspath(py::handle p) {
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(p.ptr(), &bytes)) throw py::error_already_set();
    // Takes ownership of the converter's new bytes object, so it is released even if building the
    // string throws.
    py::object keep = py::reinterpret_steal<py::object>(bytes);
    return std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

py::object fs_name(const std::string &path) {
    return steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

py::object resolved_or_none(py::handle path) {
    try {
        return path.attr("resolve")();
    } catch (py::error_already_set &e) {
        // Other exceptions, KeyboardInterrupt among them, are rethrown unchanged.
        if (!error_matches(e, PyExc_OSError) && !error_matches(e, PyExc_RuntimeError)) throw;
        return py::none();
    }
}

}  // namespace sup
