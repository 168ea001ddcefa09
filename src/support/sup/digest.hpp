// SHA-256 digests and HMAC-SHA256 signatures (libcrypto), lower-case hex
// text, and the constant-time comparison of digests.
//
//     std::string d = sup::sha256_hex(bytes);          // hashlib.sha256(b).hexdigest()
//     py::str t = sup::sha256_hex(py::str("abc"));     // text is hashed as UTF-8
//     py::str s = sup::hmac_sha256_hex(key, body);     // hmac.new(key, body, sha256).hexdigest()
//     std::string raw = sup::hmac_sha256_digest(k, b); // ... .digest(); sha256_digest likewise
//     bool same = sup::digest_equals(a, b);            // hmac.compare_digest(a, b)
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace sup {

namespace py = pybind11;

// bytes.hex(): two lower-case hex digits per byte.
std::string hex(const unsigned char *data, std::size_t n);

// hashlib.sha256(data).hexdigest(); the lock is released for large buffers.
std::string sha256_hex(std::string_view data);
// The same for a Python value: a str is hashed as its UTF-8 bytes, anything
// else must be a bytes-like object (TypeError otherwise).
py::str sha256_hex(py::handle data);

// hashlib.sha256(data).digest(): the 32 raw bytes.
std::string sha256_digest(std::string_view data);

// hmac.new(key, data, hashlib.sha256).hexdigest()
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// hmac.new(key, data, hashlib.sha256).digest(): the 32 raw bytes.
std::string hmac_sha256_digest(std::string_view key, std::string_view data);
// The same for a Python value: a str is signed as its UTF-8 bytes, anything
// else must be a bytes-like object (TypeError otherwise).
py::str hmac_sha256_hex(std::string_view key, py::handle data);

// hmac.compare_digest(a, b) of two byte strings: the time taken depends on
// their lengths only, never on where they first differ.
bool digest_equals(std::string_view a, std::string_view b);

// Incremental SHA-256 (hashlib.sha256() with update()/hexdigest()); needs no
// interpreter lock.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void update(const void *p, std::size_t n);
    std::string hexdigest();

private:
    void *ctx_;
};

}  // namespace sup
