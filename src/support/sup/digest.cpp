/*
 * Every function here ends in raw digest bytes, which hex() turns into text where text is wanted.
 * The one-shot functions take plain byte views; the overloads for Python values go through
 * over_bytes(), which lends the object's bytes to a callback and so reuses the plain versions.
 * Only the plain SHA-256 hex function gives up the interpreter lock, and only for large input.
 */
#include "sup/digest.hpp"

#include "sup/errors.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <new>

namespace sup {

std::string hex(const unsigned char *data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        // The high four bits come first: byte 0x1f gives 1, then 15, written "1f".
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    auto *ctx = static_cast<EVP_MD_CTX *>(ctx_);
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        // A constructor that throws never gets its destructor run, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(ctx);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_)); }

void Sha256::update(const void *p, std::size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), p, n); }

// Finalising ends the context's use, so call this once, after the last update().
std::string Sha256::hexdigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), md, &n);
    return hex(md, n);
}

std::string sha256_hex(std::string_view data) {
    auto run = [&] {
        Sha256 h;
        h.update(data.data(), data.size());
        return h.hexdigest();
    };
    // 65535 bytes are hashed with the lock as it is, 65536 with it released; for the latter the
    // caller must hold the lock.
    if (data.size() < 65536) return run();
    py::gil_scoped_release nogil;
    return run();
}

namespace {

// fn over the bytes of a str (UTF-8) or of a bytes-like object.
template <class F>
std::string over_bytes(py::handle data, F fn) {
    PyObject *o = data.ptr();
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        // The UTF-8 text is cached inside the str, so nothing has to be released; a lone surrogate
        // cannot be encoded and raises.
        const char *p = PyUnicode_AsUTF8AndSize(o, &n);
        if (!p) throw py::error_already_set();
        return fn(std::string_view(p, static_cast<std::size_t>(n)));
    }
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    std::string out;
    // The buffer has to be released on both ways out, or its exporter stays pinned (a bytearray
    // could not be resized).
    try {
        out = fn(std::string_view(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len)));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return out;
}

}  // namespace

py::str sha256_hex(py::handle data) {
    return py::str(over_bytes(data, [](std::string_view bytes) { return sha256_hex(bytes); }));
}

std::string sha256_digest(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    return std::string(reinterpret_cast<const char *>(md), n);
}

std::string hmac_sha256_digest(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    static const unsigned char no_key = 0;
    // An empty view may hold a null pointer, so a real address is passed with length 0 and its
    // byte is not read.
    const void *k = key.empty() ? static_cast<const void *>(&no_key) : key.data();
    const unsigned char *d = data.empty() ? &no_key : reinterpret_cast<const unsigned char *>(data.data());
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), d, data.size(), md, &n))
        throw std::bad_alloc();
    return std::string(reinterpret_cast<const char *>(md), n);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    std::string md = hmac_sha256_digest(key, data);
    return hex(reinterpret_cast<const unsigned char *>(md.data()), md.size());
}

py::str hmac_sha256_hex(std::string_view key, py::handle data) {
    return py::str(over_bytes(data, [key](std::string_view bytes) { return hmac_sha256_hex(key, bytes); }));
}

bool digest_equals(std::string_view a, std::string_view b) {
    // compare_digest answers False for different lengths; compare b with itself
    // then, so the time still does not depend on the contents.
    const bool same_length = a.size() == b.size();
    const char *left = same_length ? a.data() : b.data();
    // Two empty inputs are equal. With lengths 3 and 5, b's 5 bytes are compared with themselves
    // and same_length still makes the answer false.
    int differ = b.empty() ? 0 : CRYPTO_memcmp(left, b.data(), b.size());
    return same_length && differ == 0;
}

}  // namespace sup
