// LAN access: the host's computer name, ports, variant and LAN URLs, the
// Windows network profile and firewall rules, the discovery self-test, the
// access description of the LAN page and the smart shortcut for client PCs.
#include "internal.hpp"

namespace lanwarden {

State st;
sup::Globals G;

py::object env_get(const char *name) { return st.os.attr("environ").attr("get")(name); }
py::str env_text(const char *name) { return sup::stripped_str_or_empty(env_get(name)); }

std::pair<py::object, py::object> unpack2(py::handle pair) {
    py::object items = sup::steal(PySequence_Tuple(pair.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n != 2) {
        if (n < 2) sup::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
        sup::raise_value_error("too many values to unpack (expected 2)");
    }
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(items.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(items.ptr(), 1))};
}

}  // namespace lanwarden

SUP_MODULE(lanwarden, "LAN access: host identity, Windows network checks, discovery self-test, smart shortcut.") {
    using namespace lanwarden;
    G.bind(m);
    register_identity(m);
    register_windows(m);
    register_access(m);
    register_shortcut(m);
}
