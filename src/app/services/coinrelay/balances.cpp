#include "internal.hpp"

namespace coinrelay {

void register_balances(py::module_ &m) { (void)m; }

}  // namespace coinrelay
