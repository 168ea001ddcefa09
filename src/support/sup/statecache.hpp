// Cached reads of JSON state files that other processes replace at any time.
//
//     auto r = sup::statefile::read_json_object_cached(path);  // one stat() on a hit
//     py::dict mine = sup::statefile::json_copy(r.doc);        // before changing it
//
// The parsed document is kept per path together with the identity of the file
// it came from (device, inode, size, mtime and ctime, taken from the open
// descriptor). Every call stats the path and parses again when any of these
// differ, so a replacement by rename (a new inode) or a rewrite in place (a
// new ctime) by any process is seen at the next call. An entry is kept only
// when the file's ctime lies clearly before the moment of reading (20 ms, or
// 2 s on whole-second timestamps): a later change then always carries a
// different ctime, even when its inode number is reused and size and mtime
// match. Results equal those of read_json_object: a missing file, a read error,
// bytes that are not UTF-8 JSON and a value that is not an object give the
// same status and an empty dict.
//
// The returned dict is shared with the cache and with other callers: read it
// only, or change a copy made with json_copy. The GIL guards the cache.
#pragma once

#include "sup/statefile.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace sup::statefile {

namespace py = pybind11;

JsonObject read_json_object_cached(const std::string &path);

// A copy of a parsed JSON value that shares nothing mutable: dicts and lists
// are copied at every level, other values (immutable) are shared.
py::object json_copy(py::handle value);
inline py::dict json_copy(const py::dict &doc) {
    return py::reinterpret_steal<py::dict>(json_copy(py::handle(doc)).release());
}

// os.fspath(p) encoded with the filesystem encoding, remembered for the last
// object seen when that is a str, bytes or a pathlib path (immutable, so the
// same object always names the same file). Keep one per call site as a
// global; like sup::Keep it holds its object for the interpreter's lifetime.
class PathMemo {
public:
    std::string get(py::handle p);

private:
    PyObject *obj_ = nullptr;
    std::string text_;
};

// Drops every cached document (tests and forked children need not call it).
void clear_json_cache();

}  // namespace sup::statefile
