// Raising a ready-made exception instance, optionally chained to the error
// that caused it (`raise error from cause`).
//
//     sup::raise_from(G("InventoryDomainError")("Supplier name already exists", 409, "supplier_exists"), e.value());
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// raise error
[[noreturn]] void raise_instance(py::handle error);
// raise error from cause (the cause is also the error's context)
[[noreturn]] void raise_from(py::handle error, py::handle cause);

}  // namespace sup
