// Link-refusing resolution and the lexical containment test, refusing with
// this module's error.
#include "schemarewind.hpp"

#include <sup/strictpaths.hpp>

namespace schemarewind {

namespace {

namespace strict = sup::strictpaths;

py::object resolved(py::handle path, py::handle must_exist) {
    return strict::resolved(path, sup::truthy(must_exist), refuse.type());
}

// Windows rules on Windows (letter case ignored, same drive), exact
// components elsewhere: on Linux /srv/APP/x is not inside /srv/app.
py::object is_within(py::handle path, py::handle root) {
    return py::bool_(strict::is_within(path, root, sup::truthy(G("_is_windows")())));
}

}  // namespace

void register_paths(py::module_ &m) {
    sup::def(m, "_resolved(path, *, must_exist=True)", &resolved);
    sup::def(m, "_is_within(path, root)", &is_within);
}

}  // namespace schemarewind
