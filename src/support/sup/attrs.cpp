#include "sup/attrs.hpp"

#include "sup/errors.hpp"
#include "sup/module.hpp"

namespace sup {

namespace {
Keep g_abc_mapping;

py::object or_default(PyObject *r, py::handle dflt) {
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}
}  // namespace

py::object getattr(py::handle obj, const char *name) { return steal(PyObject_GetAttrString(obj.ptr(), name)); }
py::object getattr(py::handle obj, const Name &name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

void setattr(py::handle obj, const char *name, py::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}
void setattr(py::handle obj, const Name &name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object call_method(py::handle obj, const Name &name) {
    return steal(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()));
}

py::object getattr_or(py::handle obj, const char *name, py::handle dflt) {
    return or_default(PyObject_GetAttrString(obj.ptr(), name), dflt);
}
py::object getattr_or(py::handle obj, const Name &name, py::handle dflt) {
    return or_default(PyObject_GetAttr(obj.ptr(), name.ptr()), dflt);
}
py::object getattr_or(py::handle obj, py::handle name, py::handle dflt) {
    return or_default(PyObject_GetAttr(obj.ptr(), name.ptr()), dflt);
}

bool hasattr(py::handle obj, const Name &name) { return PyObject_HasAttr(obj.ptr(), name.ptr()) == 1; }

bool isinstance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object mapping_get(py::handle mapping, const char *key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemString(mapping.ptr(), key);
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return mapping.attr("get")(key);
}

py::object mapping_get(py::handle mapping, const Name &key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return mapping.attr("get")(key.get());
}

py::object mapping_get(py::handle mapping, py::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return mapping.attr("get")(key);
}

bool is_mapping(py::handle v) {
    if (PyDict_Check(v.ptr())) return true;
    if (!g_abc_mapping) g_abc_mapping.set(import("collections.abc", "Mapping"));
    int r = PyObject_IsInstance(v.ptr(), g_abc_mapping.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace sup
