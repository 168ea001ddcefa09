// Link-refusing path handling for code that copies or verifies files it must
// not be tricked into reading or writing elsewhere: a strict resolution that
// refuses a link as the last component, a lexical containment test and a link
// refusal. Refusals are raised as the caller's own error type, whose message
// is a reason code followed directly by the path:
//
//     py::object root = sup::strictpaths::resolved(arg, true, SafetySnapshotError);
//     sup::strictpaths::reject_link(entry, SafetySnapshotError);  // "symlink_not_allowed:<entry>"
//     if (!sup::strictpaths::is_within(file, root)) ...
//
// A "link" is a symbolic link, or on Windows any reparse point (a junction
// among them), of the path itself, tested without following it.
#pragma once

#include <pybind11/pybind11.h>

namespace sup::strictpaths {

namespace py = pybind11;

// Whether `path` itself is a link; a path that does not exist (or cannot,
// as Path.is_symlink() treats it) is none. Other OSErrors of lstat() go on.
bool is_link(py::handle path);

// candidate = Path(path).expanduser(); a link there raises
// error_type("symlink_not_allowed:<candidate>"); then candidate.resolve(strict=
// must_exist). A not-found failure of either step raises "missing_path:<candidate>",
// any other OSError or RuntimeError (a link loop) "invalid_path:<candidate>",
// each from that error. Errors of building the candidate go on unchanged.
py::object resolved(py::handle path, bool must_exist, py::handle error_type);

// PurePath(path).is_relative_to(root): lexical, by the platform's rules
// (equal paths are within each other); errors other than "not below" go on.
bool is_within(py::handle path, py::handle root);
// The same test by the rules of one platform whatever this one is: Windows
// rules (letter case ignored, drive and root compared) or POSIX rules (exact
// components).
bool is_within(py::handle path, py::handle root, bool windows_rules);

// A link raises error_type("symlink_not_allowed:<path>"); an OSError of the
// test error_type("path_stat_failed:<path>") from it.
void reject_link(py::handle path, py::handle error_type);

}  // namespace sup::strictpaths
