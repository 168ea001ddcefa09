// The host's key/value settings rows (a model with `key`, `value` and
// `updated_at`).
#pragma once

#include "sup/orm.hpp"

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// Writes `value` into `row`, the settings row of `key` already read by the
// caller: an existing row gets the value and updated_at = now(); a missing
// one (None) is made as model(key=key, value=value). The row is added to the
// session and returned.
template <class Now>
py::object store_setting(py::handle session, py::handle model, py::handle row, py::handle key, py::handle value,
                         Now &&now) {
    py::object stored;
    if (row.is_none()) {
        py::dict kw;
        kw["key"] = key;
        kw["value"] = value;
        stored = call_kw(model, kw);
    } else {
        stored = py::reinterpret_borrow<py::object>(row);
        set(stored, "value", value);
        set(stored, "updated_at", now());
    }
    session.attr("add")(stored);
    return stored;
}

}  // namespace sup
