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
// stmt.execution_options(populate_existing=True) when the statement offers it:
// the rows read overwrite what the session already holds of them
py::object fresh_rows(py::handle stmt);
// with_row_lock, then fresh_rows: a locked read sees the row as locked, not an
// older copy the session loaded before
py::object with_fresh_row_lock(py::handle stmt);

}  // namespace sup
