/*
 * Makes the named SQLAlchemy parameters of a kept statement, whose values arrive at execution.
 */
#include "sup/reusedstmt.hpp"

#include "sup/module.hpp"

namespace sup {

namespace {
struct State {
    Imported bindparam{"sqlalchemy", "bindparam"};
};
State st;

py::handle bindparam_fn() {
    return st.bindparam.get();
}
}  // namespace

py::object bindparam(const char *name) { return bindparam_fn()(name); }

// One expanding parameter takes a whole list, rendered as one placeholder per element.
py::object expanding_bindparam(const char *name) {
    using namespace pybind11::literals;
    return bindparam_fn()(name, "expanding"_a = true);
}

}  // namespace sup
