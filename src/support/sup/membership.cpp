#include "sup/membership.hpp"

#include "sup/text.hpp"

namespace sup {

bool str_contains(py::handle s, const char *needle) {
    int r = PySequence_Contains(s.ptr(), text(needle).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace sup
