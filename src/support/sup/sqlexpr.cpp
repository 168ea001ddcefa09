/*
 * Each lock or refresh helper probes the statement for the method it needs and hands back the same
 * object when that method is absent, so they can be chained on anything statement-like.
 */
#include "sup/sqlexpr.hpp"

#include "sup/attrs.hpp"
#include "sup/errors.hpp"

namespace sup {

py::object in_sorted(py::handle column, py::handle ids) {
    // PySequence_List builds a new list, so the caller's ids keep their order.
    py::list sorted = py::reinterpret_steal<py::list>(check(PySequence_List(ids.ptr())));
    if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
    return column.attr("in_")(sorted);
}

py::object with_row_lock(py::handle stmt) {
    py::object lock = getattr_or(stmt, "with_for_update", Py_None);
    return lock.is_none() ? py::reinterpret_borrow<py::object>(stmt) : lock();
}

py::object fresh_rows(py::handle stmt) {
    py::object options = getattr_or(stmt, "execution_options", Py_None);
    if (options.is_none()) return py::reinterpret_borrow<py::object>(stmt);
    return options(py::arg("populate_existing") = true);
}

py::object with_fresh_row_lock(py::handle stmt) { return fresh_rows(with_row_lock(stmt)); }

}  // namespace sup
