// Enumerations whose members' values are their own names, in the order given.
//
//     sup::add_text_enum(m, "UpgradeMode", "FRESH_INSTALL REPAIR BLOCKED");
//     // UpgradeMode.REPAIR.value == "REPAIR"
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// enum.Enum("<name>", [(n, n) for n in names.split()], module=<module>), added
// to the module.
py::object add_text_enum(py::module_ &m, const char *name, const char *names);

}  // namespace sup
