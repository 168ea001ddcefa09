#include "sup/tempreplace.hpp"

#include "sup/fileops.hpp"
#include "sup/statefile.hpp"

#include <pybind11/pybind11.h>

#include <fcntl.h>

namespace sup::tempreplace {

void write_replacing(const std::string &path, const std::string &temp, std::string_view data, int mode) {
    std::string dir = sup::statefile::parent_dir(path);
    if (!dir.empty()) sup::statefile::make_dirs(dir);
    sup::fileops::unlink_quietly(temp);
    try {
        sup::fileops::write_synced(temp, data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        sup::fileops::replace(temp, path);
    } catch (...) {
        sup::fileops::unlink_quietly(temp);
        throw;
    }
}

}  // namespace sup::tempreplace
