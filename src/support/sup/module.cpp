/*
 * Runs an extension module's body with its declared imports already in place. Fields link
 * themselves into a group as the library loads; later run_exec calls load_with, which marks the
 * group as loading, imports its fields and then calls the body. While that mark is set, import()
 * accepts just the modules the group names. The remaining functions help a body fill its module.
 */
#include "sup/module.hpp"

#include "sup/errors.hpp"
#include "sup/membership.hpp"
#include "sup/text.hpp"

#include <cstring>
#include <sstream>

namespace sup {
namespace {

// The module whose body runs on this thread, and its group. The support
// library is linked into each extension module, so each has its own: the
// functions of a module already loaded, called while another's body runs,
// see none.
struct Loading {
    PyObject *module = nullptr;
    const ImportGroup *imports = nullptr;
};
thread_local Loading t_loading;

// Reads the loading module's name, so it may be called only while a body is running.
[[noreturn]] void refuse_unlisted(const char *module) {
    py::object owner = py::reinterpret_borrow<py::module_>(t_loading.module).attr("__name__");
    py::str name(module);
    py::str message = py::str("{} imports '{}' at load, and its State's import list does not name it")
                          .format(owner, name);
    PyErr_SetImportError(message.ptr(), name.ptr(), nullptr);
    throw py::error_already_set();
}

}  // namespace

bool ImportGroup::declares(const char *module) const {
    for (const Imported *f = head_; f; f = f->next_)
        if (std::strcmp(f->module_, module) == 0) return true;
    return false;
}

Imported::Imported(ImportGroup &group, const char *module, const char *name) : module_(module), name_(name) {
    // run while the library loads, before any interpreter code
    if (group.tail_) group.tail_->next_ = this;
    else group.head_ = this;
    // Adding at the tail keeps registration order, which is the order import_fields follows. The
    // list holds raw pointers to the fields, so a field must stay at its address.
    group.tail_ = this;
}

void import_fields(const ImportGroup &group) {
    for (Imported *f = group.head_; f; f = f->next_) {
        py::object mod = py::module_::import(f->module_);
        py::object got = f->name_ ? import_name(mod, f->module_, f->name_) : mod;
        // The new object is stored before the old one is released, because releasing can run
        // Python code that reads this field.
        PyObject *old = f->ptr_;
        f->ptr_ = got.release().ptr();
        Py_XDECREF(old);
    }
}

py::object ImportedAtCall::get() const { return import(module_, name_); }

namespace detail {

// The project's version (CMake's), one for every module.
constexpr const char *project_version = SUP_PROJECT_VERSION;

void load_with(PyObject *module, const ImportGroup &imports, void (*body)(PyObject *module, void *arg), void *arg) {
    // Saves the outer state before it is replaced and puts it back on a throw as well, so a failed
    // body does not leave import() checking against its group.
    struct Restore {
        Loading outer = t_loading;
        ~Restore() { t_loading = outer; }
    } restore;
    t_loading = {module, &imports};
    import_fields(imports);
    body(module, arg);
}

// The interpreter calls this through a C slot, which no C++ exception may cross: a failure becomes
// a Python error and -1.
int run_exec(PyObject *module, void (*body)(py::module_ &)) noexcept {
    try {
        load_with(
            module, library_imports,
            [](PyObject *mod, void *fn) {
                py::module_ m = py::reinterpret_borrow<py::module_>(mod);
                // Set before the body runs, so the body can read it or replace it.
                m.attr("__version__") = project_version;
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
    // Checked before importing, so a refused module's code is not run by this call. Outside a body
    // `imports` is null and any module is accepted.
    if (t_loading.imports && !t_loading.imports->declares(module)) refuse_unlisted(module);
    py::object mod = py::module_::import(module);
    if (!name) return mod;
    return mod.attr(name);
}

void bind_names(py::module_ &m, const Imported &module, std::string_view names) {
    bind_names(m, module.module(), names);
}

py::object add_exception(py::module_ &m, const char *name, py::handle base, const char *doc) {
    // The exception constructor needs a dotted name and takes the module from the part before the
    // last dot: "pkg.mod" and "Gone" give "pkg.mod.Gone".
    std::string full = utf8(m.attr("__name__")) + "." + name;
    PyObject *exc = PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), nullptr);
    py::object t = steal(exc);
    m.attr(name) = t;
    return t;
}

py::object add_class(py::module_ &m, const char *name, py::tuple bases, py::dict ns) {
    // Without this, type() would take __module__ from whichever Python frame is running. The
    // defaults are written into the caller's own dict, as py::dict shares the object.
    if (!ns.contains("__module__")) ns["__module__"] = m.attr("__name__");
    if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type(name, bases, ns);
    m.attr(name) = cls;
    return cls;
}

// Splits on any run of whitespace, so names may span lines; a blank text gives an empty list, and
// a repeated name stays repeated.
void set_all(py::module_ &m, const char *names) {
    py::list all;
    std::istringstream in(names);
    std::string word;
    while (in >> word) all.append(py::str(word));
    m.attr("__all__") = all;
}

}  // namespace sup
