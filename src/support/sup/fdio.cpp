/*
 * Loops over write() without touching the interpreter, so it can run unlocked.
 */
#include "sup/fdio.hpp"

#include <cerrno>
#include <unistd.h>

namespace sup {

int write_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may be short: 4 of 10 bytes leaves 6 for the next round.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

}  // namespace sup
