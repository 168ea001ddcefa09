// The one way a small file is replaced whole: a temporary file in the
// target's own folder, every byte written, the file fsynced, renamed over the
// target, the folder fsynced. Any failure removes the temporary file and
// raises OSError; the target keeps its old bytes.
//
//     sup::atomicwrite::write_file(path, text);                  // "<name>.<32 hex>.tmp"
//     sup::atomicwrite::write_file(path, text, {.mode = 0600, .temp = path + ".tmp"});
//
// Before writing, the temporary files a killed earlier write of the same
// target left beside it are removed (the unique "<name>.<32 hex>.tmp" names,
// and the fixed name when one is given), so none outlives the next write.
// Callers whose writes of one target may overlap hold the folder's
// state-file lock (sup/statefile.hpp). The parent folder is created when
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
// Removes the unique temporary siblings of `path` left by killed writes.
void remove_stale_temps(const std::string &path) noexcept;

}  // namespace sup::atomicwrite
