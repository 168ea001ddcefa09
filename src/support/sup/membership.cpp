#include "sup/membership.hpp"

namespace sup {

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool contains(py::handle container, const char *item) { return contains(container, py::str(item)); }

}  // namespace sup
