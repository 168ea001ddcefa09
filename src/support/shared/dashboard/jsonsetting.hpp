// Dashboards (the clinic's home dashboard: its portable projection in
// carryglance and its SQL projection in dayglance) share this engine.
//
// A JSON object kept as the text value of a settings row, read leniently.
//
//     py::dict dismissed = dashboard::read_json_object_setting(get_setting, session, key);
//
// `get_setting(session, key, "")` gives the text; a missing, empty or blank
// value, text that is not JSON and JSON that is not an object all give a new
// empty dict. Errors of get_setting itself (the database) propagate.
#pragma once

#include <pybind11/pybind11.h>

namespace dashboard {

namespace py = pybind11;

py::object read_json_object_setting(py::handle get_setting, py::handle session, py::handle key);

}  // namespace dashboard
