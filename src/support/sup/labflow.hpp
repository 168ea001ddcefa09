// The lab work report of the dashboard, shared by its portable and its SQL
// projection: both count the lab cases alike ("ready", "sent", "received",
// "sent_total", "display_count", "unit_count") and show them in one layout.
//
//     py::dict reports("lab_flow"_a = sup::lab_flow_report(lab), ...);
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// The "lab_flow" report of every period: the counts under their report names
// and the three stages ("ready", "sent", "received") with their labels.
py::dict lab_flow_report(py::handle lab);

}  // namespace sup
