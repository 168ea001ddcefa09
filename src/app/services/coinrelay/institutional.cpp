#include "internal.hpp"

namespace coinrelay {

void register_institutional(py::module_ &m) { (void)m; }

}  // namespace coinrelay
