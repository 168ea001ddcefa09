// A small file replaced through one fixed temporary file beside it.
//
//     sup::tempreplace::write_replacing(path, path + ".tmp", text, 0600);
//
// The temporary file is removed first (a leftover of an earlier attempt, with
// whatever mode it had), created anew with `mode` (less the umask) before any
// byte is written, filled, fsynced and renamed over `path`. The parent folder
// is created when missing. On failure the temporary file is removed and
// OSError is raised; `path` keeps its old content. Callers that may overlap
// hold the folder's state-file lock (sup/statefile.hpp), since the temporary
// name is shared.
#pragma once

#include <string>
#include <string_view>

namespace sup::tempreplace {

void write_replacing(const std::string &path, const std::string &temp, std::string_view data, int mode);

}  // namespace sup::tempreplace
