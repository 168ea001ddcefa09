// Module definition with multi-phase initialisation.
//
//     struct State {
//         sup::Imported ZoneInfo{"zoneinfo", "ZoneInfo"};  // imported before the body runs
//         sup::ImportedAtCall chartroll{"app.services.chartroll"};  // imported when read
//         sup::Keep zone_cache;
//     };
//     State st;
//
//     SUP_MODULE(clockkit, "Clock and clinic-zone time.") {
//         st.zone_cache.set(py::dict());
//         sup::def(m, "utc_now_naive()", &utc_now_naive);
//     }
//
// The body is the module's exec slot; `m` is the new module object, whose
// `__version__` is already the project's version (CMakeLists.txt).
//
// A module's imports are its State's fields, one per import, the field's
// declaration being the import: an `Imported` (a module, or a module and
// attribute) is imported before the body runs and kept; an `ImportedAtCall`
// imports each time it is read, for a module that imports this one, that a
// caller may replace, or that only one function needs (the module then loads
// without it). Each names its module by its full dotted name. While the body
// runs, `sup::import` refuses a module no linked field names (ImportError
// "<module> imports '<name>' at load, and its State's import list does not
// name it"). Nothing imports other than through a field: no `sup::import` in a
// module or an engine, no `py::module_::import`, `PyImport_*`, `importlib` or
// `__import__`, no Python run from text and no read of `sys.modules`
// (`PyDateTime_IMPORT` needs an `Imported` field on `datetime`);
// tests/support/test_house_imports.py holds every file to it.
//
// Imported objects and host classes are kept in `Keep`s of the State, never
// a static `py::object`. A module's state is one per process: importing the
// module again after its `sys.modules` entry was removed builds a second
// module object and rebinds that state to it, so the first object's
// functions then read the second's globals; a test that needs a module
// absent sets its entry to None rather than deleting it.
#pragma once

#include "sup/function.hpp"
#include "sup/names.hpp"

#include <pybind11/pybind11.h>

#include <string_view>
#include <type_traits>

namespace sup {

class Imported;

// What every holder of one Python object offers once its `get()` gives the
// object: a call, its attributes by text or interned name, and (for holders
// whose `get()` is a borrowed handle) a new reference.
template <class Holder>
class HeldReads {
public:
    template <class... A>
    py::object call(A &&...a) const {
        return held()(std::forward<A>(a)...);
    }
    py::object attr(const char *name) const { return held().attr(name); }
    py::object attr(const Name &name) const { return held().attr(name.get()); }

private:
    decltype(auto) held() const { return static_cast<const Holder &>(*this).get(); }
};

// The load-time imports of one extension module: every `sup::Imported` of
// the module's State, of the States of the engines linked into it and of the
// support library's topics it links registers itself here when the library
// is loaded, so the list is the fields themselves.
class ImportGroup {
public:
    constexpr ImportGroup() = default;
    ImportGroup(const ImportGroup &) = delete;
    ImportGroup &operator=(const ImportGroup &) = delete;
    // Whether a field of the group imports `module` (by its full dotted name:
    // a package does not cover its submodules).
    bool declares(const char *module) const;

private:
    friend class Imported;
    friend void import_fields(const ImportGroup &group);
    Imported *head_ = nullptr;
    Imported *tail_ = nullptr;
};
static_assert(std::is_trivially_destructible_v<ImportGroup>);

namespace detail {
// The group of this extension module (the support library is linked into
// each one, so each has its own).
inline constinit ImportGroup library_imports;

// Runs `body(arg)` as the body of `module`: the group's fields are imported
// first, and `sup::import` checks against the group until it returns (then
// the group of an outer body, if any, holds again).
void load_with(PyObject *module, const ImportGroup &imports, void (*body)(PyObject *module, void *arg), void *arg);
int run_exec(PyObject *module, void (*body)(py::module_ &)) noexcept;
}

// Imports each field of the group in the order the fields registered: one
// State's in the order it declares them, the files' States in link order.
void import_fields(const ImportGroup &group);

// An import as a State field, imported before the module body runs: the
// module `module`, or its attribute `name` when given, kept for the life of
// the interpreter. Its declaration is the import: while the body runs,
// `sup::import` refuses a module no such field names.
class Imported : public HeldReads<Imported> {
public:
    Imported(const char *module, const char *name = nullptr) : Imported(detail::library_imports, module, name) {}
    Imported(ImportGroup &group, const char *module, const char *name = nullptr);
    Imported(const Imported &) = delete;
    Imported &operator=(const Imported &) = delete;

    py::handle get() const { return ptr_; }
    PyObject *ptr() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    // A new reference to the imported object.
    py::object obj() const { return py::reinterpret_borrow<py::object>(ptr_); }
    const char *module() const { return module_; }

private:
    friend class ImportGroup;
    friend void import_fields(const ImportGroup &group);
    const char *module_;
    const char *name_;
    PyObject *ptr_ = nullptr;
    Imported *next_ = nullptr;
};
static_assert(std::is_trivially_destructible_v<Imported>);

// An import as a State field, made each time it is read (a module that
// imports this one, or is replaced in `sys.modules`, is read as it is then):
// the module `module`, or its attribute `name` when given. Read while a module
// body runs, its module must also be an `Imported` field's.
class ImportedAtCall : public HeldReads<ImportedAtCall> {
public:
    constexpr ImportedAtCall(const char *module, const char *name = nullptr) : module_(module), name_(name) {}
    ImportedAtCall(const ImportedAtCall &) = delete;
    ImportedAtCall &operator=(const ImportedAtCall &) = delete;

    py::object get() const;
    py::object obj() const { return get(); }
    const char *module() const { return module_; }

private:
    const char *module_;
    const char *name_;
};
static_assert(std::is_trivially_destructible_v<ImportedAtCall>);

// A reference kept for the life of the interpreter. It is trivially
// destructible, so nothing runs at process exit after finalisation.
class Keep : public HeldReads<Keep> {
public:
    constexpr Keep() = default;
    void set(py::object obj) {
        PyObject *old = ptr_;
        ptr_ = obj.release().ptr();
        Py_XDECREF(old);
    }
    py::handle get() const { return ptr_; }
    PyObject *ptr() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    // A new reference to the kept object.
    py::object obj() const { return py::reinterpret_borrow<py::object>(ptr_); }

private:
    PyObject *ptr_ = nullptr;
};
static_assert(std::is_trivially_destructible_v<Keep>);

// Imports `module` and returns it, or its attribute `name` when given. While
// a module body runs, a module no `Imported` field of its group names is
// refused (ImportError).
py::object import(const char *module, const char *name = nullptr);

// bind_names(m, "<module>", names) for the module a field imports.
void bind_names(py::module_ &m, const Imported &module, std::string_view names);

// Makes an exception class `<module>.<name>` deriving from `base` and adds it
// to the module.
py::object add_exception(py::module_ &m, const char *name, py::handle base = PyExc_Exception,
                         const char *doc = nullptr);

// Makes a class from a namespace (functions made with sup::function bind as
// methods) and adds it to the module.
py::object add_class(py::module_ &m, const char *name, py::tuple bases, py::dict ns);

// Sets `__all__` from a space-separated list of names.
void set_all(py::module_ &m, const char *names);

}  // namespace sup

#define SUP_MODULE(NAME, DOC)                                                                 \
    static void sup_module_body_##NAME(pybind11::module_ &m);                                          \
    static int sup_module_exec_##NAME(PyObject *mod) {                                                 \
        return ::sup::detail::run_exec(mod, &sup_module_body_##NAME);                                 \
    }                                                                                                  \
    static PyModuleDef_Slot sup_module_slots_##NAME[] = {                                              \
        {Py_mod_exec, reinterpret_cast<void *>(&sup_module_exec_##NAME)}, {0, nullptr}};               \
    static PyModuleDef sup_module_def_##NAME = {                                                       \
        PyModuleDef_HEAD_INIT, #NAME, DOC, 0, nullptr, sup_module_slots_##NAME, nullptr, nullptr,       \
        nullptr};                                                                                      \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##NAME() { return PyModuleDef_Init(&sup_module_def_##NAME); } \
    static void sup_module_body_##NAME([[maybe_unused]] pybind11::module_ &m)
