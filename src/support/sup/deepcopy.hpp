// copy.deepcopy, with JSON-shaped trees copied directly.
//
//     py::object copy = sup::deep_copy(payload);   // copy.deepcopy(payload)
//
// A tree made only of exact dicts and lists over str, int, float, bool and
// None is copied here: containers are new, atoms shared, and a container met
// twice (or inside itself) is copied once, as deepcopy's memo does. Any other
// value anywhere in the tree hands the whole value to copy.deepcopy.
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

py::object deep_copy(py::handle value);

}  // namespace sup
