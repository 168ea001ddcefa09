#include "sup/ids.hpp"

#include "sup/digest.hpp"

#include <pybind11/pybind11.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

namespace sup {

void random_bytes(unsigned char *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            PyErr_SetFromErrno(PyExc_OSError);
            throw pybind11::error_already_set();
        }
        got += static_cast<size_t>(r);
    }
}

namespace {
void uuid4_bytes(unsigned char b[16]) {
    random_bytes(b, 16);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC variant
}
}  // namespace

std::string uuid4_text() {
    unsigned char b[16];
    uuid4_bytes(b);
    char out[40];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return std::string(out, 36);
}

std::string uuid4_hex() {
    unsigned char b[16];
    uuid4_bytes(b);
    return hex(b, 16);
}

}  // namespace sup
