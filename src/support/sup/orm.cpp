#include "sup/orm.hpp"

#include "sup/py.hpp"

namespace sup {

py::object get(py::handle obj, const char *name) { return steal(PyObject_GetAttrString(obj.ptr(), name)); }

void set(py::handle obj, const char *name, py::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object dget(py::handle mapping, const char *key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemString(mapping.ptr(), key);
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return mapping.attr("get")(key);
}

py::object call_kw(py::handle callable, py::dict kw) {
    return steal(PyObject_Call(callable.ptr(), py::tuple().ptr(), kw.ptr()));
}

py::object first(py::handle session, py::handle stmt) {
    return session.attr("execute")(stmt).attr("scalars")().attr("first")();
}

py::list all(py::handle session, py::handle stmt) {
    py::object rows = session.attr("execute")(stmt).attr("scalars")().attr("all")();
    return py::reinterpret_steal<py::list>(check(PySequence_List(rows.ptr())));
}

py::object scalar(py::handle session, py::handle stmt) { return session.attr("execute")(stmt).attr("scalar")(); }

py::object where(py::handle stmt, std::initializer_list<py::handle> conds) {
    py::tuple args(conds.size());
    size_t i = 0;
    for (py::handle c : conds) args[i++] = py::reinterpret_borrow<py::object>(c);
    py::object fn = stmt.attr("where");
    return steal(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
}

py::object first_where(py::handle session, py::handle select, py::handle model, const char *column, py::handle value) {
    py::object cond = get(model, column).attr("__eq__")(value);
    return first(session, select(model).attr("where")(cond));
}

}  // namespace sup
