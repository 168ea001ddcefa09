// Python-callable functions with a declared signature.
//
// A function is declared with the text of its Python signature, evaluated once
// in the module's namespace (so defaults may name module constants or host
// objects such as `Depends(get_session)`):
//
//     sup::def(m, "format_clinic_date(value, tz_name=DEFAULT_APP_TIMEZONE)", &format_clinic_date,
//              "The date of `value` in the clinic's zone as DD/MM/YYYY; '' for None.");
//
// The doc is written beside the signature: `__doc__` is the signature line, a
// blank line, then the doc (None without one), so help(), pydoc and
// inspect.getdoc show both.
//
// The C++ body receives one handle per parameter, in declaration order, with
// defaults filled in (`*args` as a tuple, `**kwargs` as a dict). Calls go
// through vectorcall; the object carries `__signature__`, `__name__`,
// `__qualname__`, `__module__`, `__doc__` and binds like a Python function when
// placed on a class. `__defaults__`, `__kwdefaults__`, `__annotations__` and
// `__globals__` are those of a def with the same signature in a module without
// `from __future__ import annotations` (annotations evaluated, as in
// `__signature__`), so `typing.get_type_hints`, pydantic and FastAPI read the
// function as they read a def. A profiler (sys.setprofile, cProfile) is told
// of every call as of a builtin's. It takes weak references (SQLAlchemy's
// event.listen, blinker), its `__call__` is the function itself (Celery's
// app.task(fn) registers it directly), and its type goes by the name compiled
// functions' types have (`cython_function_or_method`), so argument messages
// name the function itself.
//
// A public function, method or class without a doc fails
// tests/robustness/test_docstrings.py. A parameter taking ids (`ids`,
// `..._ids`) starts with `sup::refuse_text_ids` (idsequence.hpp), and a
// route-facing one is annotated `List[int] = Query(...)` so FastAPI reads
// repeated query parameters (tests/robustness/test_id_sequences.py).
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <type_traits>
#include <utility>

namespace sup {

namespace py = pybind11;

// Raw entry: `fn` is the user's function pointer, `args` one borrowed
// reference per parameter. Returns a new reference or nullptr with an error set.
using RawImpl = PyObject *(*)(void *fn, PyObject *const *args);

namespace detail {

// Sets the Python error for the exception being handled (pybind11's translators).
void set_error_from_current_exception() noexcept;

template <class R, class... A, std::size_t... I>
PyObject *invoke(R (*f)(A...), PyObject *const *args, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        f(A(py::handle(args[I]))...);
        Py_RETURN_NONE;
    } else if constexpr (std::is_base_of_v<py::handle, R>) {
        R r = f(A(py::handle(args[I]))...);
        PyObject *p = r.ptr();
        if constexpr (std::is_same_v<R, py::handle>) {
            Py_XINCREF(p);
        } else {
            r.release();
        }
        if (!p) {
            Py_RETURN_NONE;
        }
        return p;
    } else {
        return py::cast(f(A(py::handle(args[I]))...)).release().ptr();
    }
}

template <class R, class... A>
PyObject *thunk(void *fn, PyObject *const *args) {
    try {
        return invoke(reinterpret_cast<R (*)(A...)>(fn), args, std::index_sequence_for<A...>{});
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

py::object make_function(py::handle module, std::string_view signature, RawImpl impl, void *fn,
                         int arity, const char *doc, py::handle qual_owner);

template <class F>
struct fn_traits : fn_traits<decltype(+std::declval<F>())> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    // a handle converts to bool as "was an argument given" (always true), so
    // every parameter must take the Python object itself
    static_assert((std::is_base_of_v<py::handle, std::remove_cvref_t<A>> && ...),
                  "parameters of a bound function are handles (py::handle, py::object or a subclass)");
    using ptr = R (*)(A...);
    static constexpr int arity = sizeof...(A);
    static constexpr RawImpl impl = &thunk<R, A...>;
};

}  // namespace detail

// Builds a function object from `signature` (e.g. "name(a, b=1, *, c=None)")
// without adding it anywhere. Parameters of `f` must be handle-like (py::handle,
// py::object or a subclass constructible from a handle).
template <class F>
py::object function(py::handle module, std::string_view signature, F f, const char *doc = nullptr,
                    py::handle qual_owner = py::handle()) {
    using T = detail::fn_traits<F>;
    typename T::ptr p = f;
    return detail::make_function(module, signature, T::impl, reinterpret_cast<void *>(p), T::arity, doc,
                                 qual_owner);
}

// Declares `f` as module function with the given Python signature.
template <class F>
py::object def(py::module_ &m, std::string_view signature, F f, const char *doc = nullptr) {
    py::object fn = function(m, signature, f, doc);
    m.attr(fn.attr("__name__")) = fn;
    return fn;
}

// True when `obj` is a function made by this library.
bool is_function(py::handle obj);

}  // namespace sup
