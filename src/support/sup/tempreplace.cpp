/*
 * Hands the write to atomicwrite::write_file, with the caller's temporary name passed through
 * unchanged.
 */
#include "sup/tempreplace.hpp"

#include "sup/atomicwrite.hpp"

namespace sup::tempreplace {

void write_replacing(const std::string &path, const std::string &temp, std::string_view data, int mode) {
    atomicwrite::write_file(path, data, {.mode = mode, .temp = temp});
}

}  // namespace sup::tempreplace
