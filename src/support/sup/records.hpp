// Immutable value records: classes whose instances are built by field name or
// by position in field order, with defaults, compare equal when every field is
// equal, hash by their fields and refuse assignment (the interpreter's frozen
// dataclasses). Properties and methods come from C++ through the namespace.
//
//     py::dict ns("allowed"_a = sup::property(m, "allowed(self)", &decision_allowed));
//     sup::add_record(m, "ModeDecision", {{"mode"}, {"reason"}, {"note", py::none()}}, ns);
//
// A field without a default must come before every field with one. A default
// is shared by all instances, so it must be immutable (a tuple, not a list).
// A field holding a secret (a password among an environment) is marked
// `sup::unshown`: it stays out of the record's repr and str, so a record in a
// log line or a traceback does not print it; it still counts for equality.
//
//     sup::add_record(m, "Plan", {{"root"}, {"postgres_env", sup::unshown}});
#pragma once

#include "sup/function.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace sup {

namespace py = pybind11;

struct Unshown {};
inline constexpr Unshown unshown{};

struct RecordField {
    RecordField(const char *n) : name(n) {}
    RecordField(const char *n, py::object d) : name(n), default_value(std::move(d)), has_default(true) {}
    RecordField(const char *n, Unshown) : name(n), shown(false) {}
    const char *name;
    py::object default_value;
    bool has_default = false;
    bool shown = true;
};

// Makes the record class `<module>.<name>` with the fields in this order and
// the extra members of `ns`, and adds it to the module.
py::object add_record(py::module_ &m, const char *name, std::initializer_list<RecordField> fields,
                      py::dict ns = py::dict());

// property(fn) of a function made from a signature such as "name(self)".
template <class F>
py::object property(py::handle module, std::string_view signature, F f) {
    static const py::handle builtin_property = reinterpret_cast<PyObject *>(&PyProperty_Type);
    return builtin_property(function(module, signature, f));
}

}  // namespace sup
