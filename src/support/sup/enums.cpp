/*
 * Builds an enum.Enum through its functional form: "A B" becomes the pairs (A, A) and (B, B), and
 * the finished class is set on the module.
 */
#include "sup/enums.hpp"

#include "sup/module.hpp"

namespace sup {

namespace {
struct State {
    Imported Enum{"enum", "Enum"};
};
State st;
}  // namespace

py::object add_text_enum(py::module_ &m, const char *name, const char *names) {
    using namespace pybind11::literals;
    py::list members;
    for (py::handle n : py::str(names).attr("split")()) members.append(py::make_tuple(n, n));
    // Naming the module spares Enum from guessing it from the calling frame; pickling looks
    // members up through it.
    py::object cls = st.Enum.call(name, members, "module"_a = m.attr("__name__"),
                                           "qualname"_a = name);
    m.attr(name) = cls;
    return cls;
}

}  // namespace sup
