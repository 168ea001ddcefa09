#include "sup/reusedstmt.hpp"

#include "sup/module.hpp"

namespace sup {

namespace {
Keep g_bindparam;

py::handle bindparam_fn() {
    if (!g_bindparam) g_bindparam.set(import("sqlalchemy", "bindparam"));
    return g_bindparam.get();
}
}  // namespace

py::object bindparam(const char *name) { return bindparam_fn()(name); }

py::object expanding_bindparam(const char *name) {
    using namespace pybind11::literals;
    return bindparam_fn()(name, "expanding"_a = true);
}

}  // namespace sup
