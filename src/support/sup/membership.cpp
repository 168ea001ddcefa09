/*
 * Wraps the interpreter's membership test, turning its -1 error result into a C++ exception so
 * that a failed test is not taken for "absent".
 */
#include "sup/membership.hpp"

#include "sup/text.hpp"

namespace sup {

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool str_contains(py::handle s, const char *needle) { return contains(s, text(needle)); }

}  // namespace sup
