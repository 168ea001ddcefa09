// Functions that carry one value, as a Python closure carries a variable of
// the function that made it: the C++ body receives the bound value first,
// then one handle per declared parameter. Each call makes a new function
// object (signature, defaults and all, as sup::function does).
//
//     py::object check = sup::closure(m, "_dependency(user=Depends(current_user))", &check_fn, permission);
//     // py::object check_fn(py::handle permission, py::handle user)
#pragma once

#include "sup/function.hpp"

namespace sup {

namespace detail {
py::object make_closure(py::handle module, std::string_view signature, RawImpl impl, void *fn, int arity,
                        py::handle bound, const char *doc);
}

template <class F>
py::object closure(py::handle module, std::string_view signature, F f, py::handle bound, const char *doc = nullptr) {
    using T = detail::fn_traits<F>;
    static_assert(T::arity >= 1, "the bound value is the first parameter");
    typename T::ptr p = f;
    return detail::make_closure(module, signature, T::impl, reinterpret_cast<void *>(p), T::arity - 1, bound, doc);
}

}  // namespace sup
