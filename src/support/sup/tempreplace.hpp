// A small file replaced through one fixed temporary file beside it.
//
//     sup::tempreplace::write_replacing(path, path + ".tmp", text, 0600);
//
// sup::atomicwrite::write_file with a fixed temporary name: a leftover of an
// earlier attempt (whatever mode it had) and the unique temporaries of killed
// writes are removed first; the new one is created with `mode` (less the
// umask) before any byte is written, filled, fsynced, renamed over `path`,
// and the folder is fsynced. The parent folder is created when missing. On
// failure the temporary file is removed and OSError is raised; `path` keeps
// its old content. Callers that may overlap hold the folder's state-file lock
// (sup/statefile.hpp), since the temporary name is shared.
#pragma once

#include <string>
#include <string_view>

namespace sup::tempreplace {

void write_replacing(const std::string &path, const std::string &temp, std::string_view data, int mode);

}  // namespace sup::tempreplace
