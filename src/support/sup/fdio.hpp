// Writing to a file descriptor without the interpreter lock.
#pragma once

#include <cstddef>

namespace sup {

// write() until all `n` bytes of `p` are written, retrying on EINTR.
// Returns 0, or the errno of the failing write().
int write_all(int fd, const char *p, std::size_t n);

}  // namespace sup
