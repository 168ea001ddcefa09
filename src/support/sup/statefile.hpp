// Small JSON state files shared by several processes (web application and
// workers): serialised read-change-write, and atomic durable replacement.
//
//     sup::statefile::Lock hold(path);          // process lock + file lock
//     auto doc = sup::statefile::read_json_object(path);
//     ... change doc.doc ...
//     sup::statefile::write_atomic(path, text);  // sup/atomicwrite.hpp
//
// The lock covers the file's folder: the state files of one folder share it
// (the file itself is replaced by rename, so it cannot carry the lock, and no
// lock file is left beside it). It is recursive within a thread, so a locked
// sequence may call other functions that lock files of the same folder. The
// cross-process lock is an flock on the folder, created first when missing.
// Waiting for either lock releases the GIL.
#pragma once

#include "sup/paths.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace sup::statefile {

namespace py = pybind11;

using sup::fspath;  // os.fsencode(os.fspath(p))
// Parent folder of a path ("" for a bare name).
std::string parent_dir(const std::string &path);

class Lock {
public:
    explicit Lock(const std::string &path);
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    void *entry_;
};

enum class Status { ok, missing, damaged };

struct Bytes {
    Status status = Status::missing;  // damaged: exists but cannot be read
    std::string data;
};
Bytes read_bytes(const std::string &path);

struct JsonObject {
    Status status = Status::missing;  // damaged: unreadable, not UTF-8, not JSON or not an object
    py::dict doc;                     // the object, or an empty dict
};
// Reads the file as UTF-8 JSON; anything but a JSON object gives an empty dict.
JsonObject read_json_object(const std::string &path);
// The same for bytes already read: ok with the object, else damaged.
JsonObject parse_json_object(const std::string &data);

// os.makedirs(dir, exist_ok=True); raises OSError.
void make_dirs(const std::string &dir);

// sup::atomicwrite::write_file: the parent folder created, a unique temporary
// file "<path>.<32 hex>.tmp" in the same folder (leftovers of killed writes
// removed first), fsynced, renamed over `path`, the folder fsynced. On failure
// the temporary file is removed and OSError is raised; the previous file
// stays in place.
void write_atomic(const std::string &path, std::string_view data);
// The same for a Python text (UTF-8 encoded).
void write_atomic_text(const std::string &path, py::handle text);

// Copies the file to "<path>.damaged-<UTC YYYYmmddTHHMMSS>[-n]" beside it.
// Returns the copy's path, or "" when no copy could be made.
std::string keep_aside(const std::string &path);

}  // namespace sup::statefile
