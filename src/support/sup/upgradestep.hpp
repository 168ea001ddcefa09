// What the steps of an in-place upgrade (snapshot, replacement, migration,
// the sequence of them) share: a refusal as one exception class whose message
// is the reason code, and the result record read as a plain dict.
//
//     sup::Refusal refuse;                        // file scope, set in the module body
//     refuse.set(sup::add_exception(m, "SafetySnapshotError", PyExc_RuntimeError));
//     if (!ok) refuse("manifest_missing");        // raise SafetySnapshotError("manifest_missing")
//     refuse("not_a_file:", source);              // raise SafetySnapshotError("not_a_file:" + str(source))
//     catch (py::error_already_set &e) { refuse.from("snapshot_failed", e); }   // ... from e
#pragma once

#include "sup/module.hpp"

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

class Refusal {
public:
    constexpr Refusal() = default;
    void set(py::object type) { type_.set(std::move(type)); }
    // the exception class
    py::handle type() const { return type_.get(); }
    // raise E(code)
    [[noreturn]] void operator()(const char *code) const;
    [[noreturn]] void operator()(py::handle code) const;
    // raise E(code + str(detail)), for the codes ending in ":"
    [[noreturn]] void operator()(const char *code, py::handle detail) const;
    // raise E(code) from cause
    [[noreturn]] void from(const char *code, const py::error_already_set &cause) const;
    [[noreturn]] void from(py::handle code, const py::error_already_set &cause) const;
    // raise E(code + str(detail)) from cause
    [[noreturn]] void from(const char *code, py::handle detail, const py::error_already_set &cause) const;
    // isinstance(e, E)
    bool matches(const py::error_already_set &e) const;

private:
    Keep type_;
};
static_assert(std::is_trivially_destructible_v<Refusal>);

// {f.name: getattr(record, f.name) for f in dataclasses.fields(record)}: a
// record of sup/records as a dict in field order, the values themselves
py::dict record_as_dict(py::handle record);

}  // namespace sup
