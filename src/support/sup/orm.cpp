/*
 * Runs statements on a session by calling its Python methods and returns the results as Python
 * objects. The execute helpers go through scalars(), which keeps the first column of each row,
 * while the exec helpers take the rows as exec() gives them. An exception from the session passes
 * to the caller as error_already_set.
 */
#include "sup/orm.hpp"

#include "sup/attrs.hpp"
#include "sup/errors.hpp"

namespace sup {

py::object first(py::handle session, py::handle stmt) {
    return session.attr("execute")(stmt).attr("scalars")().attr("first")();
}

py::object first(py::handle session, py::handle stmt, py::handle params) {
    return session.attr("execute")(stmt, params).attr("scalars")().attr("first")();
}

py::list all(py::handle session, py::handle stmt) {
    py::object rows = session.attr("execute")(stmt).attr("scalars")().attr("all")();
    // PySequence_List builds a new list, so the caller may change it freely.
    return py::reinterpret_steal<py::list>(check(PySequence_List(rows.ptr())));
}

py::list all(py::handle session, py::handle stmt, py::handle params) {
    py::object rows = session.attr("execute")(stmt, params).attr("scalars")().attr("all")();
    return py::reinterpret_steal<py::list>(check(PySequence_List(rows.ptr())));
}

py::list exec_all(py::handle session, py::handle stmt) {
    py::object rows = session.attr("exec")(stmt).attr("all")();
    return py::reinterpret_steal<py::list>(check(PySequence_List(rows.ptr())));
}

py::object exec_first(py::handle session, py::handle stmt) { return session.attr("exec")(stmt).attr("first")(); }

py::object scalar(py::handle session, py::handle stmt) { return session.attr("execute")(stmt).attr("scalar")(); }

py::object where(py::handle stmt, std::initializer_list<py::handle> conds) {
    py::tuple args(conds.size());
    size_t i = 0;
    // Each tuple slot takes its own reference, so the caller's handles stay owned by the caller.
    for (py::handle c : conds) args[i++] = py::reinterpret_borrow<py::object>(c);
    py::object fn = stmt.attr("where");
    return steal(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
}

py::object first_where(py::handle session, py::handle select, py::handle model, const char *column, py::handle value) {
    // Calling __eq__ on the model's column attribute yields an SQL condition, not a C++ or Python
    // truth value.
    py::object cond = sup::getattr(model, column).attr("__eq__")(value);
    return first(session, select(model).attr("where")(cond));
}

}  // namespace sup
