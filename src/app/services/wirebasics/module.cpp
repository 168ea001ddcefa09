// app.services.wirebasics: the stateless building blocks of the mobile
// transport and the four envelope operations built on them.
#include <sup/module.hpp>

#include "internal.hpp"

namespace wirebasics {

// The one definition of the state that internal.hpp declares extern. Its request_id_re and label
// members are filled by the module body below, not by their initializers.
State st;


}  // namespace wirebasics

using namespace wirebasics;

// X25519, HKDF and SHA-256 run on libcrypto (curve.cpp).
SUP_MODULE(wirebasics, "Mobile transport primitives and encrypted envelopes.") {

    // Python gets copies of the constants. The envelope code uses the C++ constexpr values, so
    // rebinding these attributes from Python changes no check.
    m.attr("TRANSPORT_PROTOCOL_VERSION") = PROTOCOL_VERSION;
    // This text selects nothing; the algorithms are fixed in the code. The AES-256 part follows
    // from the derived key's length, 32 bytes, since AESGCM picks the AES variant by key size.
    m.attr("TRANSPORT_CRYPTO_SUITE") = "X25519-HKDF-SHA256-AES256GCM";
    // 2097152 is 2 * 1024 * 1024. Despite the name, the envelope code applies this value to the
    // plaintext; the ciphertext has its own limit, 32 bytes higher.
    m.attr("MAX_ENCRYPTED_FRAME_BYTES") = MAX_FRAME_BYTES;
    // Takes 12 to 128 characters from ASCII letters, digits, dot, underscore, colon and hyphen.
    // "req-2024:001" has exactly 12 and fits; "req 2024:001" does not, because of the space.
    m.attr("_REQUEST_ID_RE") = st.re.attr("compile")("^[A-Za-z0-9._:-]{12,128}$");
    // Reads the attribute back so that the module and st share one compiled pattern; the attribute
    // has to be set first.
    st.request_id_re.set(m.attr("_REQUEST_ID_RE"));
    // Mixed into every derived key: identical on every peer, never changed.
    m.attr("_TRANSPORT_LABEL") = "quorvel-mobile";
    st.label.set(m.attr("_TRANSPORT_LABEL"));

    // The signature text carries the Python parameter names, and their order must follow the C++
    // parameters. Those are all py::handle, so the compiler does not notice a mismatch.
    sup::def(m, "b64u_encode(value)", &b64u_encode,
             "Returns bytes (or any buffer) as unpadded URL-safe base64 text. Raises TypeError for a\n"
             "value without the buffer protocol.");
    sup::def(m, "b64u_decode(value)", &b64u_decode,
             "Returns the bytes of URL-safe base64 text, padded or not (trimmed first). Raises\n"
             "ValueError 'mobile_transport_b64_required' for blank text and\n"
             "'mobile_transport_b64_invalid' for text that is no base64.");
    sup::def(m, "generate_x25519_keypair()", &generate_x25519_keypair,
             "Returns a new X25519 key pair as (private key, public key), each 32 bytes in unpadded\n"
             "URL-safe base64. Raises nothing.");
    sup::def(m, "public_key_from_private(private_key_b64)", &public_key_from_private,
             "Returns the X25519 public key (base64) of a private key (base64). Raises ValueError\n"
             "'mobile_transport_private_key_invalid' unless it decodes to 32 bytes, and the base64\n"
             "refusals.");
    // The id is the first 20 of the 64 hex digits of the raw public key's SHA-256, that is 80 bits
    // of it. It names a key and cannot replace it: the exchange still needs the full 32 bytes.
    sup::def(m, "key_id_for_public(public_key_b64)", &key_id_for_public,
             "Returns the short key id that names a transport public key in envelopes. Raises\n"
             "ValueError 'mobile_transport_public_key_invalid' unless it decodes to 32 bytes, and the\n"
             "base64 refusals.");
    // These two hand out the cipher library's key objects. The envelope operations do not use them
    // and work on raw key bytes instead.
    sup::def(m, "_private(value)", &private_key);
    sup::def(m, "_public(value)", &public_key);
    sup::def(m, "_validate_request_id(value)", &validate_request_id);
    // Here request_id precedes key_id, while _derive_key below has them the other way round. The
    // star makes the parameters keyword-only, so Python callers cannot mix them up by position.
    sup::def(m, "_aad(*, direction, clinic_id, request_id, key_id, ephemeral_public_key)", &aad);
    sup::def(m, "_derive_key(shared_secret, *, clinic_id, key_id, request_id, direction)", &derive_key);
    sup::def(m, "_json_bytes(value)", &json_bytes);
    sup::def(m, "client_encrypt_request(*, server_public_key, clinic_id, request_id, payload)",
             &client_encrypt_request,
             "Encrypts a request the way a mobile client does, with a new ephemeral key: X25519 with\n"
             "the server's key, HKDF-SHA256 and AES-256-GCM over the canonical JSON of `payload`, the\n"
             "clinic, request id, key id and ephemeral key bound as associated data. Returns\n"
             "(ephemeral private key, envelope dict). Raises ValueError\n"
             "'mobile_transport_request_id_invalid', 'mobile_transport_public_key_invalid',\n"
             "'mobile_transport_plaintext_too_large' and the base64 refusals.");
    // The header refusals are listed in the order in which they are tested, so an envelope with
    // several defects reports the first. A wrong version, for example, hides a wrong clinic.
    sup::def(m, "server_decrypt_request(*, server_private_key, expected_clinic_id, envelope)",
             &server_decrypt_request,
             "Opens a request envelope with the server's private key. Returns the payload dict.\n"
             "Raises ValueError 'mobile_transport_version_invalid', 'mobile_transport_wrong_clinic',\n"
             "'mobile_transport_request_id_invalid', 'mobile_transport_key_id_invalid' (not this\n"
             "server's key), 'mobile_transport_envelope_invalid' (nonce or size),\n"
             "'mobile_transport_plaintext_too_large', 'mobile_transport_payload_invalid' (no JSON\n"
             "object), the key and base64 refusals; cryptography's InvalidTag when the ciphertext or\n"
             "its bound data was altered.");
    // Takes the whole request envelope, though only its clinic, request id, key id and ephemeral
    // key are read; the request's nonce and ciphertext play no part.
    sup::def(m, "server_encrypt_response(*, server_private_key, request_envelope, payload)",
             &server_encrypt_response,
             "Encrypts the response to a request envelope under a key derived for the response\n"
             "direction, bound to the same clinic, request id, key id and ephemeral key. Returns the\n"
             "response envelope dict. Raises ValueError 'mobile_transport_request_id_invalid',\n"
             "'mobile_transport_key_id_invalid', 'mobile_transport_plaintext_too_large' and the key and\n"
             "base64 refusals.");
    // Needs the envelope exactly as client_encrypt_request returned it, together with the private
    // key from the same call, because the response key is derived again from both.
    sup::def(m, "client_decrypt_response(*, client_ephemeral_private_key, server_public_key, request_envelope, "
                "response_envelope)",
             &client_decrypt_response,
             "Opens a response envelope the way a mobile client does. Returns the payload dict.\n"
             "Raises ValueError 'mobile_transport_response_binding_invalid' when the response does not\n"
             "name the request's clinic, request id, key id and ephemeral key,\n"
             "'mobile_transport_request_id_invalid', 'mobile_transport_response_invalid' (no JSON\n"
             "object), the key and base64 refusals; cryptography's InvalidTag for altered data.");
}
