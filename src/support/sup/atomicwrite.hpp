// The one way a small file is replaced whole: a temporary file in the
// target's own folder, every byte written, the file fsynced, renamed over the
// target, the folder fsynced. Any failure removes the temporary file and
// raises OSError; the target keeps its old bytes.
//
//     sup::atomicwrite::write_file(path, text);                  // "<name>.<32 hex>.tmp"
//     sup::atomicwrite::write_file(path, text, {.mode = 0600, .temp = path + ".tmp"});
//
// Every write holds the folder's state-file lock (sup/statefile.hpp: a
// thread lock and an flock on the folder, recursive within a thread) from
// the cleanup to the folder's fsync, so writers of one file, in threads or
// processes, take turns. Under that lock, the temporary files a killed
// earlier write of the same target left beside it are removed (the unique
// "<name>.<32 hex>.tmp" names, and the fixed name when one is given): no live
// writer holds one then, and none outlives the next write. The parent folder is created when
// missing. `fsync_refusal_tolerated` is for a target on a file system that
// refuses fsync (EINVAL / ENOTSUP, FAT on some systems): that answer is then
// no error; every other fsync error still is. A caller that sets it says why
// at the call.
#pragma once

#include <string>
#include <string_view>

namespace sup::atomicwrite {

struct Options {
    int mode = 0666;                       // the temporary file's mode, less the umask
    std::string temp;                      // a fixed temporary name; "" for a unique one
    bool fsync_refusal_tolerated = false;
};

void write_file(const std::string &path, std::string_view data, const Options &options = {});

// The unique temporary name of a target: "<dir>/<name>.<32 hex>.tmp".
std::string unique_temp_name(const std::string &path);
// Whether a folder's entry is named as the unique temporary of some target
// ("<name>.<32 hex>.tmp"): what a write killed before its rename leaves.
bool is_unique_temp(const std::string &entry);
// Removes, under the folder's state-file lock, the unique temporary siblings
// of `path` left by killed writes; a folder it cannot lock is left as it is.
void remove_stale_temps(const std::string &path) noexcept;

}  // namespace sup::atomicwrite
