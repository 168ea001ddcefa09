// The `with` statement for a context manager held as an object.
//
//     sup::with_scope(G("_backup_restore_global_lock")("create_total_backup"),
//                     [&](py::handle) { return write_archive(); });
//
// The body gets the value that __enter__ returned. When the body raises a
// Python error, __exit__ is given the error and the error goes on to the
// caller (an error of __exit__ itself replaces it); a true __exit__ result
// does not swallow the error: the scopes used with this helper never do.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace sup {

namespace py = pybind11;

template <class Body>
auto with_scope(py::handle cm, Body &&body) -> decltype(body(py::handle())) {
    py::object exit = cm.attr("__exit__");
    py::object value = cm.attr("__enter__")();
    try {
        if constexpr (std::is_void_v<decltype(body(py::handle()))>) {
            body(py::handle(value));
            exit(py::none(), py::none(), py::none());
            return;
        } else {
            auto result = body(py::handle(value));
            exit(py::none(), py::none(), py::none());
            return result;
        }
    } catch (py::error_already_set &e) {
        py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
        exit(e.type(), e.value(), tb);
        throw;
    }
}

}  // namespace sup
