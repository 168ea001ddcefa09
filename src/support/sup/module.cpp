#include "sup/module.hpp"

#include "sup/errors.hpp"
#include "sup/membership.hpp"
#include "sup/text.hpp"

#include <sstream>

namespace sup {
namespace detail {

int run_exec(PyObject *module, void (*body)(py::module_ &)) noexcept {
    try {
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        body(m);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

}  // namespace detail

py::object import(const char *module, const char *name) {
    py::object mod = py::module_::import(module);
    if (!name) return mod;
    return mod.attr(name);
}

py::object add_exception(py::module_ &m, const char *name, py::handle base, const char *doc) {
    std::string full = utf8(m.attr("__name__")) + "." + name;
    PyObject *exc = PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), nullptr);
    py::object t = steal(exc);
    m.attr(name) = t;
    return t;
}

py::object add_class(py::module_ &m, const char *name, py::tuple bases, py::dict ns) {
    if (!ns.contains("__module__")) ns["__module__"] = m.attr("__name__");
    if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type(name, bases, ns);
    m.attr(name) = cls;
    return cls;
}

void set_all(py::module_ &m, const char *names) {
    py::list all;
    std::istringstream in(names);
    std::string word;
    while (in >> word) all.append(py::str(word));
    m.attr("__all__") = all;
}

}  // namespace sup
