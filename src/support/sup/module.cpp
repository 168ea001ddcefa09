#include "sup/module.hpp"

#include "sup/errors.hpp"
#include "sup/membership.hpp"
#include "sup/text.hpp"

#include <cstring>
#include <sstream>

namespace sup {
namespace {

// The module whose body runs on this thread, and its list. The support
// library is linked into each extension module, so each has its own: the
// functions of a module already loaded, called while another's body runs,
// see none.
struct Loading {
    PyObject *module = nullptr;
    const Imports *imports = nullptr;
};
thread_local Loading t_loading;

bool names(const Imports &imports, const char *module) {
    for (const char *listed : imports.at_load)
        if (std::strcmp(listed, module) == 0) return true;
    for (const Imports *engine : imports.engines)
        if (names(*engine, module)) return true;
    return false;
}

void import_listed(const Imports &imports) {
    for (const char *listed : imports.at_load) py::module_::import(listed);
    for (const Imports *engine : imports.engines) import_listed(*engine);
}

[[noreturn]] void refuse_unlisted(const char *module) {
    py::object owner = py::reinterpret_borrow<py::module_>(t_loading.module).attr("__name__");
    py::str name(module);
    py::str message = py::str("{} imports '{}' at load, and its State's import list does not name it")
                          .format(owner, name);
    PyErr_SetImportError(message.ptr(), name.ptr(), nullptr);
    throw py::error_already_set();
}

}  // namespace

namespace detail {

void load_with(PyObject *module, const Imports &imports, void (*body)(PyObject *module, void *arg), void *arg) {
    struct Restore {
        Loading outer = t_loading;
        ~Restore() { t_loading = outer; }
    } restore;
    t_loading = {module, &imports};
    import_listed(imports);
    body(module, arg);
}

int run_exec(PyObject *module, void (*body)(py::module_ &), const Imports &imports) noexcept {
    try {
        load_with(
            module, imports,
            [](PyObject *mod, void *fn) {
                py::module_ m = py::reinterpret_borrow<py::module_>(mod);
                (*static_cast<void (**)(py::module_ &)>(fn))(m);
            },
            &body);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

}  // namespace detail

py::object import(const char *module, const char *name) {
    if (t_loading.imports && !names(*t_loading.imports, module)) refuse_unlisted(module);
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
