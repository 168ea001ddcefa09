// X25519 and HKDF-SHA256 on libcrypto's raw-key calls.
//
// The cipher library builds its X25519 key objects from raw bytes, and takes
// a public key from a private one, through a PKCS#8 or SubjectPublicKeyInfo
// round trip in OpenSSL's DER encoders and decoders; each such object costs
// several times all the rest of an envelope's work. The envelope operations
// therefore keep keys as their 32 raw bytes and do the same arithmetic with
// libcrypto directly (the library the cipher library itself runs on). The key
// objects this module hands out (_private, _public) stay the cipher library's,
// and where libcrypto refuses an exchange (a shared secret of all zero bytes)
// the cipher library is asked the same question, so that its own error is
// what the caller sees.
#include "internal.hpp"

#include <sup/digest.hpp>

#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <new>

namespace wirebasics {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// libcrypto fails these calls only when it runs out of memory.
[[noreturn]] void out_of_memory() {
    ERR_clear_error();
    throw std::bad_alloc();
}

Pkey private_pkey(const KeyBytes &raw) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!key) out_of_memory();
    return key;
}

Pkey public_pkey(const KeyBytes &raw) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!key) out_of_memory();
    return key;
}

KeyBytes raw_public(EVP_PKEY *key) {
    KeyBytes out;
    size_t n = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &n) != 1 || n != out.size()) out_of_memory();
    return out;
}

}  // namespace

py::bytes as_bytes(const KeyBytes &raw) { return py::bytes(reinterpret_cast<const char *>(raw.data()), raw.size()); }

KeyBytes key_bytes(py::handle value, const char *refusal) {
    py::bytes raw = b64u_decode(value);
    char *p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(raw.ptr(), &p, &n) < 0) throw py::error_already_set();
    KeyBytes out;
    if (n != static_cast<Py_ssize_t>(out.size())) sup::raise_value_error(refusal);
    std::copy(p, p + n, out.begin());
    return out;
}

X25519Private::X25519Private() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY *made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) out_of_memory();
    key_ = made;
    size_t n = raw_.size();
    if (EVP_PKEY_get_raw_private_key(key_, raw_.data(), &n) != 1 || n != raw_.size()) {
        EVP_PKEY_free(key_);
        out_of_memory();
    }
}

X25519Private::X25519Private(const KeyBytes &raw) : raw_(raw), key_(private_pkey(raw).release()) {}

X25519Private::~X25519Private() {
    OPENSSL_cleanse(raw_.data(), raw_.size());
    EVP_PKEY_free(key_);
}

KeyBytes X25519Private::public_raw() const { return raw_public(key_); }

KeyBytes X25519Private::exchange(const KeyBytes &peer_public_raw) const {
    Pkey peer = public_pkey(peer_public_raw);
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_, nullptr));
    if (!ctx) out_of_memory();
    KeyBytes secret;
    size_t n = secret.size();
    if (EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
        EVP_PKEY_derive(ctx.get(), secret.data(), &n) == 1 && n == secret.size())
        return secret;
    ERR_clear_error();
    // Refused: the cipher library raises its own error for the same keys.
    py::bytes again = st.X25519PrivateKey.attr("from_private_bytes")(as_bytes(raw_))
                          .attr("exchange")(st.X25519PublicKey.attr("from_public_bytes")(as_bytes(peer_public_raw)));
    std::string kept = again;
    if (kept.size() != secret.size()) out_of_memory();
    std::copy(kept.begin(), kept.end(), secret.begin());
    return secret;
}

std::string key_id_of(const KeyBytes &public_raw) {
    return sup::sha256_hex(std::string_view(reinterpret_cast<const char *>(public_raw.data()), public_raw.size()))
        .substr(0, 20);
}

// RFC 5869 with SHA-256 for one block of output: extract, then expand with
// the counter byte 1.
KeyBytes hkdf_sha256(std::string_view salt, std::string_view info, std::string_view input) {
    std::string prk = sup::hmac_sha256_digest(salt, input);
    std::string block(info);
    block.push_back('\x01');
    std::string okm = sup::hmac_sha256_digest(prk, block);
    KeyBytes out;
    std::copy(okm.begin(), okm.begin() + static_cast<std::ptrdiff_t>(out.size()), out.begin());
    return out;
}

}  // namespace wirebasics
