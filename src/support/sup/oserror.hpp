// OSError from an errno value, with the subclass and text the interpreter's
// own os functions give (FileNotFoundError, PermissionError, ...).
//
//     if (fd < 0) sup::raise_os_error(errno, path);   // [Errno 2] ...: 'path'
#pragma once

#include <string>

namespace sup {

[[noreturn]] void raise_os_error(int err);
// With the file name (fs_name of the path) attached.
[[noreturn]] void raise_os_error(int err, const std::string &path);
// With both names, as rename() reports them.
[[noreturn]] void raise_os_error(int err, const std::string &path, const std::string &path2);

}  // namespace sup
