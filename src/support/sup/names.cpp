/*
 * Finds Python names for C++ code and binds them into a module. A Globals object holds the
 * module's dict and must be bound before its first lookup, which goes through global() on every
 * call. bind_names() imports one module, takes each listed member through import_name() and sets
 * it as an attribute. Failures leave as Python exceptions already set and thrown as
 * error_already_set.
 */
#include "sup/names.hpp"

#include "sup/module.hpp"
#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/text.hpp"

#include <string>

namespace sup {

PyObject *Name::intern() const {
    obj_ = check(PyUnicode_InternFromString(text_));
    return obj_;
}

void Globals::bind(py::handle m) {
    PyObject *d = PyModule_GetDict(m.ptr());
    if (!d) throw py::error_already_set();
    Py_INCREF(d);
    // The new reference is taken before the old one is dropped, so binding the same module again
    // cannot free the dict in between.
    Py_XDECREF(ns_);
    ns_ = d;
}

py::object Globals::operator()(const char *name) const {
    if (!ns_) raise_runtime_error("module globals read before the module was bound");
    return global(ns_, name);
}

py::object global(py::handle ns, const char *name) {
    PyObject *v = PyDict_GetItemString(ns.ptr(), name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    // The dict lookup returns a borrowed reference, hence borrow here and steal in import_name().
    return py::reinterpret_borrow<py::object>(v);
}

py::object import_name(py::handle mod, const char *modname, const char *name) {
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    // Only a missing attribute becomes an ImportError; an exception raised by a module's own
    // attribute hook passes through.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object file = getattr_or(mod, "__file__", Py_None);
    std::string msg = std::string("cannot import name '") + name + "' from '" + modname + "'";
    if (!file.is_none()) msg += " (" + utf8(to_str(file)) + ")";
    py::str message = text(msg);
    py::str module_name(modname);
    PyErr_SetImportError(message.ptr(), module_name.ptr(), file.is_none() ? nullptr : file.ptr());
    throw py::error_already_set();
}

void bind_names(py::module_ &m, const char *module, std::string_view names) {
    py::object mod = import(module);
    while (!names.empty()) {
        size_t sp = names.find(' ');
        std::string_view entry = names.substr(0, sp);
        if (!entry.empty()) {
            // Without '=', eq is npos and both names are the whole entry; "Bill=Invoice" gives
            // alias Bill and source Invoice. Repeated spaces produce empty entries, which are
            // skipped.
            size_t eq = entry.find('=');
            std::string alias(entry.substr(0, eq));
            std::string source(eq == std::string_view::npos ? entry : entry.substr(eq + 1));
            m.attr(alias.c_str()) = import_name(mod, module, source.c_str());
        }
        if (sp == std::string_view::npos) break;
        names.remove_prefix(sp + 1);
    }
}

}  // namespace sup
