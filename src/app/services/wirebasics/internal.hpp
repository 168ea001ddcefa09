// Shared declarations of the wirebasics module: the objects bound at load and
// the primitives the envelope operations are built from.
#pragma once

#include <sup/ids.hpp>
#include <sup/module.hpp>
#include <sup/py.hpp>
#include <sup/raise_from.hpp>

#include <openssl/types.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace wirebasics {

namespace py = pybind11;

// Objects bound when the module loads.
struct State {
    sup::Imported urlsafe_b64decode{"base64", "urlsafe_b64decode"};
    sup::Imported X25519PrivateKey{"cryptography.hazmat.primitives.asymmetric.x25519", "X25519PrivateKey"};
    sup::Imported X25519PublicKey{"cryptography.hazmat.primitives.asymmetric.x25519", "X25519PublicKey"};
    sup::Imported AESGCM{"cryptography.hazmat.primitives.ciphers.aead", "AESGCM"};
    sup::Imported re{"re"};
    sup::Keep request_id_re;                          // _REQUEST_ID_RE
    sup::Keep label;                                  // _TRANSPORT_LABEL
};
extern State st;

// Interned: the envelope members, read on every envelope operation
// (bench/bench_wire.py).
inline sup::Name n_v{"v"};
inline sup::Name n_clinic_id{"clinic_id"};
inline sup::Name n_request_id{"request_id"};
inline sup::Name n_key_id{"key_id"};
inline sup::Name n_ephemeral_public_key{"ephemeral_public_key"};
inline sup::Name n_nonce{"nonce"};
inline sup::Name n_ciphertext{"ciphertext"};

constexpr long PROTOCOL_VERSION = 1;
constexpr size_t MAX_FRAME_BYTES = 2097152;
constexpr size_t MAX_CIPHERTEXT_BYTES = MAX_FRAME_BYTES + 32;
constexpr size_t NONCE_BYTES = 12;

// The bytes of a bytes-like object while in scope (TypeError for anything else).
class BytesView {
public:
    explicit BytesView(py::handle value) {
        if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    }
    ~BytesView() { PyBuffer_Release(&view_); }
    BytesView(const BytesView &) = delete;
    BytesView &operator=(const BytesView &) = delete;
    const unsigned char *data() const { return static_cast<const unsigned char *>(view_.buf); }
    size_t size() const { return static_cast<size_t>(view_.len); }
    std::string_view text() const { return {static_cast<const char *>(view_.buf), size()}; }

private:
    Py_buffer view_;
};

// The 32 raw bytes of an X25519 key, private or public.
using KeyBytes = std::array<unsigned char, 32>;

// curve.cpp
// The raw bytes of a key text: b64u_decode (and its codes), then the named
// refusal unless 32 bytes.
KeyBytes key_bytes(py::handle value, const char *refusal);
py::bytes as_bytes(const KeyBytes &raw);
// An X25519 private key, built once from its raw bytes or drawn new.
class X25519Private {
public:
    // A new key from libcrypto's X25519 generator (the OS random source).
    X25519Private();
    explicit X25519Private(const KeyBytes &raw);
    ~X25519Private();
    X25519Private(const X25519Private &) = delete;
    X25519Private &operator=(const X25519Private &) = delete;
    const KeyBytes &private_raw() const { return raw_; }
    KeyBytes public_raw() const;
    // The shared secret; a refused exchange raises the cipher library's own error.
    KeyBytes exchange(const KeyBytes &peer_public_raw) const;

private:
    KeyBytes raw_;
    EVP_PKEY *key_;
};
// hashlib.sha256(public_raw).hexdigest()[:20]
std::string key_id_of(const KeyBytes &public_raw);
// HKDF (RFC 5869) with SHA-256, 32 bytes of output.
KeyBytes hkdf_sha256(std::string_view salt, std::string_view info, std::string_view input);

// primitives.cpp
py::str b64u_encode(py::handle value);
// unpadded base64url text of raw bytes
py::str b64u_text(const unsigned char *data, size_t n);
py::bytes b64u_decode(py::handle value);
py::tuple generate_x25519_keypair();
py::str public_key_from_private(py::handle private_key_b64);
py::str key_id_for_public(py::handle public_key_b64);
py::object private_key(py::handle value);
py::object public_key(py::handle value);
py::str validate_request_id(py::handle value);
py::bytes aad(py::handle direction, py::handle clinic_id, py::handle request_id, py::handle key_id,
              py::handle ephemeral_public_key);
py::bytes derive_key(py::handle shared_secret, py::handle clinic_id, py::handle key_id, py::handle request_id,
                     py::handle direction);
// derive_key over a secret already in hand
KeyBytes derive(std::string_view shared_secret, py::handle clinic_id, py::handle key_id, py::handle request_id,
                py::handle direction);
py::bytes json_bytes(py::handle value);

// envelope.cpp
py::tuple client_encrypt_request(py::handle server_public_key, py::handle clinic_id, py::handle request_id,
                                 py::handle payload);
py::object server_decrypt_request(py::handle server_private_key, py::handle expected_clinic_id, py::handle envelope);
py::dict server_encrypt_response(py::handle server_private_key, py::handle request_envelope, py::handle payload);
py::object client_decrypt_response(py::handle client_ephemeral_private_key, py::handle server_public_key,
                                   py::handle request_envelope, py::handle response_envelope);

}  // namespace wirebasics
