// Paths between the interpreter and the system: os.fspath() encoded for
// system calls, and system paths decoded back as os functions report them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace sup {

namespace py = pybind11;

// os.fsencode(os.fspath(p)); ValueError for an embedded NUL, as open() gives.
std::string fspath(py::handle p);
// os.fsdecode(path): the path as text (surrogateescape).
py::object fs_name(const std::string &path);
// path.resolve() of a pathlib path, None where it cannot be resolved (an
// OSError, or RuntimeError for a loop of links).
py::object resolved_or_none(py::handle path);

}  // namespace sup
