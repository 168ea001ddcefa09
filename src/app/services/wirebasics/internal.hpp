// Shared declarations of the wirebasics module: the objects bound at load and
// the primitives the envelope operations are built from.
#pragma once

#include <sup/ids.hpp>
#include <sup/module.hpp>
#include <sup/py.hpp>
#include <sup/raise_from.hpp>

namespace wirebasics {

namespace py = pybind11;

// Objects bound when the module loads.
struct State {
    sup::Keep urlsafe_b64decode;                      // base64
    sup::Keep sha256;                                 // hashlib.sha256
    sup::Keep request_id_re;                          // _REQUEST_ID_RE
    sup::Keep label;                                  // _TRANSPORT_LABEL
    sup::Keep X25519PrivateKey, X25519PublicKey;      // cryptography x25519
    sup::Keep HKDF, SHA256, AESGCM;                   // cryptography hkdf, hashes, aead
    sup::Keep raw_encoding, raw_private_format, raw_public_format, no_encryption;  // serialization
};
extern State st;

constexpr long PROTOCOL_VERSION = 1;
constexpr Py_ssize_t MAX_FRAME_BYTES = 2097152;
constexpr Py_ssize_t MAX_CIPHERTEXT_BYTES = MAX_FRAME_BYTES + 32;
constexpr Py_ssize_t NONCE_BYTES = 12;

// primitives.cpp
py::str b64u_encode(py::handle value);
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
py::bytes json_bytes(py::handle value);
// key.private_bytes / public_bytes in raw form
py::bytes private_raw(py::handle key);
py::bytes public_raw(py::handle key);
Py_ssize_t byte_length(py::handle data);
py::str trimmed(py::handle value);

// envelope.cpp
py::tuple client_encrypt_request(py::handle server_public_key, py::handle clinic_id, py::handle request_id,
                                 py::handle payload);
py::object server_decrypt_request(py::handle server_private_key, py::handle expected_clinic_id, py::handle envelope);
py::dict server_encrypt_response(py::handle server_private_key, py::handle request_envelope, py::handle payload);
py::object client_decrypt_response(py::handle client_ephemeral_private_key, py::handle server_public_key,
                                   py::handle request_envelope, py::handle response_envelope);

}  // namespace wirebasics
