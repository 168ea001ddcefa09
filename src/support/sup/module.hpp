// Module definition with multi-phase initialisation.
//
//     struct State {
//         static constexpr sup::Imports imports{.at_load = {"zoneinfo"}, .at_call = {}};
//         sup::Keep ZoneInfo;  // zoneinfo.ZoneInfo
//     };
//
//     SUP_MODULE(clockkit, "Clock and clinic-zone time.", State::imports) {
//         st.ZoneInfo.set(sup::import("zoneinfo", "ZoneInfo"));
//         sup::def(m, "utc_now_naive()", &utc_now_naive);
//     }
//
// The body is the module's exec slot; `m` is the new module object.
#pragma once

#include "sup/function.hpp"
#include "sup/names.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace sup {

// The modules a module imports, by dotted name, each named in full (a package
// does not cover its submodules). `at_load`: imported before the module body
// runs, and the only modules `sup::import` gives the body (and the register_*
// it calls); `at_call`: imported by the module's functions. `engines`: the
// lists of the shared engines (src/support/shared/<engine>/imports.hpp) whose
// code runs in the module, added to the module's own.
struct Imports {
    std::initializer_list<const char *> at_load;
    std::initializer_list<const char *> at_call;
    std::initializer_list<const Imports *> engines;
};
static_assert(std::is_trivially_destructible_v<Imports>);

namespace detail {
// Runs `body(arg)` as the body of `module`: the list's `at_load` modules are
// imported first, and `sup::import` checks against the list until it returns
// (then the list of an outer body, if any, holds again).
void load_with(PyObject *module, const Imports &imports, void (*body)(PyObject *module, void *arg), void *arg);
int run_exec(PyObject *module, void (*body)(py::module_ &), const Imports &imports) noexcept;
}

// A reference kept for the life of the interpreter. It is trivially
// destructible, so nothing runs at process exit after finalisation.
class Keep {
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
    template <class... A>
    py::object call(A &&...a) const {
        return get()(std::forward<A>(a)...);
    }
    py::object attr(const char *name) const { return get().attr(name); }
    py::object attr(const Name &name) const { return get().attr(name.get()); }

private:
    PyObject *ptr_ = nullptr;
};
static_assert(std::is_trivially_destructible_v<Keep>);

// Imports `module` and returns it, or its attribute `name` when given. While
// a module body runs, a module its list's `at_load` does not name is refused
// (ImportError).
py::object import(const char *module, const char *name = nullptr);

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

#define SUP_MODULE(NAME, DOC, IMPORTS)                                                                 \
    static void sup_module_body_##NAME(pybind11::module_ &m);                                          \
    static int sup_module_exec_##NAME(PyObject *mod) {                                                 \
        return ::sup::detail::run_exec(mod, &sup_module_body_##NAME, IMPORTS);                        \
    }                                                                                                  \
    static PyModuleDef_Slot sup_module_slots_##NAME[] = {                                              \
        {Py_mod_exec, reinterpret_cast<void *>(&sup_module_exec_##NAME)}, {0, nullptr}};               \
    static PyModuleDef sup_module_def_##NAME = {                                                       \
        PyModuleDef_HEAD_INIT, #NAME, DOC, 0, nullptr, sup_module_slots_##NAME, nullptr, nullptr,       \
        nullptr};                                                                                      \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##NAME() { return PyModuleDef_Init(&sup_module_def_##NAME); } \
    static void sup_module_body_##NAME([[maybe_unused]] pybind11::module_ &m)
