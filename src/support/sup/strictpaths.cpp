/*
 * Checks and resolves paths through Python's os and pathlib, and reports refusals as the error
 * type the caller passes in. is_link is the test beneath both resolved and reject_link, which
 * convert its OSErrors and let other exceptions out unchanged. The containment tests work on path
 * components alone without touching the file system, so ".." and links in their arguments are not
 * resolved.
 */
#include "sup/strictpaths.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/module.hpp"
#include "sup/raise_from.hpp"
#include "sup/truth.hpp"

#include <cerrno>

namespace sup::strictpaths {

namespace {

using namespace pybind11::literals;

struct State {
    Imported Path{"pathlib", "Path"};
    Imported PurePath{"pathlib", "PurePath"};
    Imported PureWindowsPath{"pathlib", "PureWindowsPath"};
    Imported PurePosixPath{"pathlib", "PurePosixPath"};
    Imported os{"os"};
};
State paths_st;

// stat.S_IFMT / S_IFLNK, the same values on every platform.
constexpr long kIfmt = 0170000, kIflnk = 0120000;
// stat.FILE_ATTRIBUTE_REPARSE_POINT (st_file_attributes exists on Windows only).
constexpr long kReparsePoint = 0x400;

// pathlib's _ignore_error: what is_symlink() answers False for.
bool ignorable(const py::error_already_set &e) {
    int err = static_cast<int>(sup::ll_or_zero(sup::getattr_or_none(e.value(), "errno")));
    if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return true;
    py::object winerror = sup::getattr_or_none(e.value(), "winerror");
    if (winerror.is_none()) return false;
    long long w = sup::ll_or_zero(winerror);
    return w == 21 || w == 123 || w == 1921;  // not ready, invalid name, cannot resolve
}

py::str with_path(const char *code, py::handle path) { return py::str(code) + sup::to_str(path); }

[[noreturn]] void refuse_from(py::handle error_type, const char *code, py::handle path,
                              const py::error_already_set &cause) {
    sup::raise_from(py::reinterpret_borrow<py::object>(error_type)(with_path(code, path)), cause.value());
}

// "missing_path:" for a not-found failure, else "invalid_path:".
[[noreturn]] void refuse_resolution(py::handle error_type, py::handle candidate, const py::error_already_set &e) {
    refuse_from(error_type, error_matches(e, PyExc_FileNotFoundError) ? "missing_path:" : "invalid_path:", candidate, e);
}

bool resolution_failure(const py::error_already_set &e) {
    return error_matches(e, PyExc_OSError) || error_matches(e, PyExc_RuntimeError);
}

}  // namespace

bool is_link(py::handle path) {
    py::object st;
    try {
        // lstat describes the path itself; stat would follow a link and report its target.
        st = paths_st.os.attr("lstat")(path);
    } catch (py::error_already_set &e) {
        // Python raises ValueError for a path with an embedded null character, which no existing
        // file can have.
        if (e.matches(PyExc_ValueError)) return false;
        if (e.matches(PyExc_OSError) && ignorable(e)) return false;
        throw;
    }
    long mode = static_cast<long>(sup::ll_or_zero(st.attr("st_mode")));
    // The mask keeps the file type and drops the permissions: 0120777 becomes 0120000, a link,
    // while 0100644 becomes 0100000, which is not.
    if ((mode & kIfmt) == kIflnk) return true;
    // Where the stat result has no such attribute, the default of 0 makes the reparse test false.
    long attributes = static_cast<long>(sup::ll_or_zero(sup::getattr_or(st, "st_file_attributes", py::int_(0))));
    return (attributes & kReparsePoint) != 0;
}

py::object resolved(py::handle path, bool must_exist, py::handle error_type) {
    py::object candidate = paths_st.Path.call(path).attr("expanduser")();
    bool link;
    try {
        // The test has to come before resolve(), which would replace the link with its target and
        // leave nothing to detect. It covers the last component only; links among the parent
        // folders are followed by resolve().
        link = is_link(candidate);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        refuse_resolution(error_type, candidate, e);
    }
    if (link) sup::raise(error_type, with_path("symlink_not_allowed:", candidate));
    try {
        // With must_exist false a path that is not there yet still resolves; with true it raises
        // FileNotFoundError, which becomes "missing_path:".
        return candidate.attr("resolve")("strict"_a = must_exist);
    } catch (py::error_already_set &e) {
        if (!resolution_failure(e)) throw;
        refuse_resolution(error_type, candidate, e);
    }
}

bool is_within(py::handle path, py::handle root) {
    // Whole components are compared, not text: "/a/bc" is not within "/a/b".
    return sup::truthy(paths_st.PurePath.call(path).attr("is_relative_to")(root));
}

bool is_within(py::handle path, py::handle root, bool windows_rules) {
    const Imported &flavour = windows_rules ? paths_st.PureWindowsPath : paths_st.PurePosixPath;
    // Both sides are parsed by the same flavour. Under Windows rules "C:\Data\x" is within
    // "c:\data"; under POSIX rules each is a single component and the two differ.
    return sup::truthy(flavour.call(path).attr("is_relative_to")(flavour.call(root)));
}

void reject_link(py::handle path, py::handle error_type) {
    bool link;
    try {
        link = is_link(path);
    } catch (py::error_already_set &e) {
        // A path that does not exist passes quietly, since is_link answers false for it; failures
        // such as a denied permission reach the refusal below.
        if (!e.matches(PyExc_OSError)) throw;
        refuse_from(error_type, "path_stat_failed:", path, e);
    }
    if (link) sup::raise(error_type, with_path("symlink_not_allowed:", path));
}

}  // namespace sup::strictpaths
