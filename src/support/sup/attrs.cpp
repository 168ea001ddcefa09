#include "sup/attrs.hpp"

#include "sup/errors.hpp"
#include "sup/module.hpp"

#include <cstring>

namespace sup {

namespace {
struct State {
    Imported Mapping{"collections.abc", "Mapping"};
};
State st;

// ---- loaded columns of mapped rows ----
//
// A mapped class's column is a data descriptor whose __get__ returns
// instance.__dict__[key] when the attribute supports population and the key
// is present, and otherwise loads through the row's state. Reading that
// dict entry here gives the same value without running the descriptor's
// Python code; every other case (not a mapped attribute, a custom
// __getattribute__, a value not loaded yet) takes the ordinary lookup.
PyTypeObject *g_instrumented = nullptr;  // the ORM's InstrumentedAttribute, once its module is loaded
PyObject *g_key = nullptr;               // "key"
PyObject *g_populates = nullptr;         // "_supports_population" (memoized on the descriptor)

bool instrumented_type_known() {
    if (g_instrumented) return true;
    PyObject *mod = PyImport_GetModule(py::str("sqlalchemy.orm.attributes").ptr());
    if (!mod) {
        PyErr_Clear();
        return false;
    }
    PyObject *cls = PyObject_GetAttrString(mod, "InstrumentedAttribute");
    Py_DECREF(mod);
    if (!cls || !PyType_Check(cls)) {
        Py_XDECREF(cls);
        PyErr_Clear();
        return false;
    }
    g_key = PyUnicode_InternFromString("key");
    g_populates = PyUnicode_InternFromString("_supports_population");
    if (!g_key || !g_populates) {
        PyErr_Clear();
        Py_DECREF(cls);
        return false;
    }
    g_instrumented = reinterpret_cast<PyTypeObject *>(cls);  // kept for the process
    return true;
}

// Borrowed value of a loaded column, or null (no error set) when the
// ordinary lookup has to answer.
PyObject *loaded_column(PyObject *obj, PyObject *name) {
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name)) return nullptr;
    PyObject *descr = _PyType_Lookup(tp, name);
    if (!descr) return nullptr;
    if (Py_TYPE(descr) != g_instrumented) {
        if (g_instrumented || std::strcmp(Py_TYPE(descr)->tp_name, "InstrumentedAttribute") != 0 ||
            !instrumented_type_known() || Py_TYPE(descr) != g_instrumented)
            return nullptr;
    }
    PyObject **descr_dict = _PyObject_GetDictPtr(descr);
    if (!descr_dict || !*descr_dict) return nullptr;
    PyObject *populates = PyDict_GetItemWithError(*descr_dict, g_populates);
    PyObject *key = populates == Py_True ? PyDict_GetItemWithError(*descr_dict, g_key) : nullptr;
    if (!key || !PyUnicode_CheckExact(key)) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject **values = _PyObject_GetDictPtr(obj);
    if (!values || !*values || !PyDict_CheckExact(*values)) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *v = PyDict_GetItemWithError(*values, key);
    if (!v) PyErr_Clear();
    return v;
}

py::object lookup(py::handle obj, PyObject *name) {
    if (PyObject *v = loaded_column(obj.ptr(), name)) return py::reinterpret_borrow<py::object>(v);
    return steal(PyObject_GetAttr(obj.ptr(), name));
}

// getattr(obj, name, dflt): a missing attribute answers without building
// the AttributeError where the type allows (as the builtin does).
py::object lookup_or(py::handle obj, PyObject *name, py::handle dflt) {
    if (PyObject *v = loaded_column(obj.ptr(), name)) return py::reinterpret_borrow<py::object>(v);
    PyObject *r = nullptr;
    int found = _PyObject_LookupAttr(obj.ptr(), name, &r);
    if (found < 0) throw py::error_already_set();
    if (found) return py::reinterpret_steal<py::object>(r);
    return py::reinterpret_borrow<py::object>(dflt);
}

py::object text_name(const char *name) { return steal(PyUnicode_FromString(name)); }
}  // namespace

py::object getattr(py::handle obj, const char *name) { return lookup(obj, text_name(name).ptr()); }
py::object getattr(py::handle obj, const Name &name) { return lookup(obj, name.ptr()); }

void setattr(py::handle obj, const char *name, py::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}
void setattr(py::handle obj, const Name &name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object call_method(py::handle obj, const char *name) {
    return steal(PyObject_CallMethodNoArgs(obj.ptr(), text_name(name).ptr()));
}
py::object call_method(py::handle obj, const Name &name) {
    return steal(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()));
}

py::object getattr_or(py::handle obj, const char *name, py::handle dflt) {
    return lookup_or(obj, text_name(name).ptr(), dflt);
}
py::object getattr_or(py::handle obj, const Name &name, py::handle dflt) { return lookup_or(obj, name.ptr(), dflt); }
py::object getattr_or(py::handle obj, py::handle name, py::handle dflt) { return lookup_or(obj, name.ptr(), dflt); }

bool hasattr(py::handle obj, const char *name) { return PyObject_HasAttrString(obj.ptr(), name) == 1; }
bool hasattr(py::handle obj, const Name &name) { return PyObject_HasAttr(obj.ptr(), name.ptr()) == 1; }

bool isinstance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object getitem(py::handle mapping, const char *key) {
    return steal(PyObject_GetItem(mapping.ptr(), py::str(key).ptr()));
}
py::object getitem(py::handle mapping, const Name &key) { return steal(PyObject_GetItem(mapping.ptr(), key.ptr())); }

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
    int r = PyObject_IsInstance(v.ptr(), st.Mapping.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace sup
