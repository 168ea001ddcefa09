// SQL statement pieces the modules build alike.
//
//     stmt = sup::where(select(PO), {sup::in_sorted(col(PO, "destination_warehouse_id"), scope_ids)});
//     row = sup::first(session, sup::with_row_lock(stmt));
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// column.in_(sorted(ids)): ids handed to the database in ascending order
py::object in_sorted(py::handle column, py::handle ids);
// stmt.with_for_update() when the statement offers it, else stmt unchanged
py::object with_row_lock(py::handle stmt);

}  // namespace sup
