#include "sup/digest.hpp"

#include "sup/errors.hpp"

#include <openssl/evp.h>

#include <new>

namespace sup {

std::string hex(const unsigned char *data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    auto *ctx = static_cast<EVP_MD_CTX *>(ctx_);
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_)); }

void Sha256::update(const void *p, std::size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), p, n); }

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
    if (data.size() < 65536) return run();
    py::gil_scoped_release nogil;
    return run();
}

py::str sha256_hex(py::handle data) {
    PyObject *o = data.ptr();
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        const char *p = PyUnicode_AsUTF8AndSize(o, &n);
        if (!p) throw py::error_already_set();
        return py::str(sha256_hex(std::string_view(p, static_cast<std::size_t>(n))));
    }
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    std::string digest;
    try {
        digest = sha256_hex(std::string_view(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len)));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return py::str(digest);
}

}  // namespace sup
