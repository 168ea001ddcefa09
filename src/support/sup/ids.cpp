/*
 * Makes version-4 UUIDs from kernel random bytes and normalises UUID text from elsewhere. Both
 * generators share uuid4_bytes and differ in how they print it; uuid_canonical is separate and
 * reports bad input with an empty string, not an exception.
 */
#include "sup/ids.hpp"

#include "sup/digest.hpp"

#include <pybind11/pybind11.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

namespace sup {

// The kernel may give fewer bytes than asked or be interrupted by a signal, so the loop resumes at
// `got` until the buffer is full. The caller must hold the GIL, as a failure sets a Python error.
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
    // Keeps the low four bits and forces the high ones: 0xff becomes 0x4f here, and 0xbf on the
    // next step.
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

std::string uuid_canonical(const std::string &text) {
    std::string s;
    for (char ch : text) s += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    // Runs after lower-casing, so "URN:UUID:" matches too, and before the braces are stripped, so
    // a prefix followed by braces is accepted.
    if (s.rfind("urn:uuid:", 0) == 0) s.erase(0, 9);
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
    std::string digits;
    if (s.size() == 36) {
        for (size_t i = 0; i < s.size(); ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            // Refuses both a hyphen out of place and a missing one.
            if (dash != (s[i] == '-')) return "";
            if (!dash) digits += s[i];
        }
    } else if (s.size() == 32) {
        digits = s;
    } else {
        return "";
    }
    // Both accepted lengths leave 32 characters here; a hyphen inside the 32-character form fails
    // this test.
    for (char ch : digits)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return "";
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20);
}

}  // namespace sup
