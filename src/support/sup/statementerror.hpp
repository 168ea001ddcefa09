// The text of a failed database statement that is safe to show or log: the
// driver's primary message only, never the statement, its bound parameters
// or the server's DETAIL line (which quotes the refused row, password hashes
// included).
//
//     catch (py::error_already_set &e) { if (sup::is_ordinary(e)) sup::raise_statement_failure(e); throw; }
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// The error's own text; for a statement error the driver's primary message
// (its first line when the driver gives no primary message).
py::str statement_failure_text(const py::error_already_set &e);

// For a statement error a new error of the same type that holds only that
// primary message (no statement, parameters or driver error); any other
// error's own value.
py::object statement_failure(const py::error_already_set &e);

// raise statement_failure(e), without the original as its context
[[noreturn]] void raise_statement_failure(const py::error_already_set &e);

}  // namespace sup
