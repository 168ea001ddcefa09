/*
 * Raises refusals as exceptions of the class that type() gives, with or without a cause attached,
 * and turns dataclass records into dicts.
 */
#include "sup/upgradestep.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/raise_from.hpp"

namespace sup {

namespace {
// Empty until record_as_dict first needs it, then kept for later calls.
Keep g_fields;  // dataclasses.fields
}

void Refusal::operator()(const char *code) const { raise(type(), code); }
void Refusal::operator()(py::handle code) const { raise(type(), code); }
// Code and detail are joined with no separator, so "bad:" and 7 give "bad:7".
void Refusal::operator()(const char *code, py::handle detail) const {
    raise(type(), py::str(code) + to_str(detail));
}
void Refusal::from(const char *code, const py::error_already_set &cause) const {
    raise_from(type()(code), cause.value());
}
void Refusal::from(py::handle code, const py::error_already_set &cause) const {
    raise_from(type()(code), cause.value());
}
void Refusal::from(const char *code, py::handle detail, const py::error_already_set &cause) const {
    raise_from(type()(py::str(code) + to_str(detail)), cause.value());
}
bool Refusal::matches(const py::error_already_set &e) const { return error_matches(e, type()); }

// The copy is shallow: a nested dataclass stays an object, unlike with dataclasses.asdict. Keys
// follow the order in which the fields are defined.
py::dict record_as_dict(py::handle record) {
    if (!g_fields) g_fields.set(import("dataclasses", "fields"));
    py::dict out;
    for (py::handle field : g_fields.call(record)) {
        py::object name = sup::getattr(field, "name");
        out[name] = py::reinterpret_borrow<py::object>(record).attr(name);
    }
    return out;
}

}  // namespace sup
