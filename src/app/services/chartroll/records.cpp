// Small helpers of the patient-record operations.
#include "records.hpp"

namespace chartroll {

py::object attr_or_none(py::handle obj, py::handle name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(v);
}

bool ne(py::handle a, py::handle b) { return sup::compare_bool(a, b, Py_NE); }

py::object clamp(py::handle v, long long lo, long long hi) {
    py::object low = py::int_(lo), high = py::int_(hi);
    return pmax(pmin(v, high), low);
}

py::object get_patient(py::handle session, py::handle id) {
    if (id.is_none()) return py::none();
    return session.attr("get")(g_Patient.get(), id);
}

py::object order_by(py::handle stmt, std::initializer_list<py::handle> keys) {
    py::tuple args(keys.size());
    size_t i = 0;
    for (py::handle k : keys) args[i++] = py::reinterpret_borrow<py::object>(k);
    py::object fn = stmt.attr("order_by");
    return sup::steal(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
}

}  // namespace chartroll
