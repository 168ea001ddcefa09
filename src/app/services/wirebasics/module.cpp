// app.services.wirebasics: the stateless building blocks of the mobile
// transport and the four envelope operations built on them.
#include <sup/module.hpp>

#include "internal.hpp"

namespace wirebasics {

State st;


}  // namespace wirebasics

using namespace wirebasics;

// X25519, HKDF and SHA-256 run on libcrypto (curve.cpp).
SUP_MODULE(wirebasics, "Mobile transport primitives and encrypted envelopes.") {

    m.attr("TRANSPORT_PROTOCOL_VERSION") = PROTOCOL_VERSION;
    m.attr("TRANSPORT_CRYPTO_SUITE") = "X25519-HKDF-SHA256-AES256GCM";
    m.attr("MAX_ENCRYPTED_FRAME_BYTES") = MAX_FRAME_BYTES;
    m.attr("_REQUEST_ID_RE") = st.re.attr("compile")("^[A-Za-z0-9._:-]{12,128}$");
    st.request_id_re.set(m.attr("_REQUEST_ID_RE"));
    // Mixed into every derived key: identical on every peer, never changed.
    m.attr("_TRANSPORT_LABEL") = "quorvel-mobile";
    st.label.set(m.attr("_TRANSPORT_LABEL"));

    sup::def(m, "b64u_encode(value)", &b64u_encode);
    sup::def(m, "b64u_decode(value)", &b64u_decode);
    sup::def(m, "generate_x25519_keypair()", &generate_x25519_keypair);
    sup::def(m, "public_key_from_private(private_key_b64)", &public_key_from_private);
    sup::def(m, "key_id_for_public(public_key_b64)", &key_id_for_public);
    sup::def(m, "_private(value)", &private_key);
    sup::def(m, "_public(value)", &public_key);
    sup::def(m, "_validate_request_id(value)", &validate_request_id);
    sup::def(m, "_aad(*, direction, clinic_id, request_id, key_id, ephemeral_public_key)", &aad);
    sup::def(m, "_derive_key(shared_secret, *, clinic_id, key_id, request_id, direction)", &derive_key);
    sup::def(m, "_json_bytes(value)", &json_bytes);
    sup::def(m, "client_encrypt_request(*, server_public_key, clinic_id, request_id, payload)",
             &client_encrypt_request);
    sup::def(m, "server_decrypt_request(*, server_private_key, expected_clinic_id, envelope)",
             &server_decrypt_request);
    sup::def(m, "server_encrypt_response(*, server_private_key, request_envelope, payload)",
             &server_encrypt_response);
    sup::def(m, "client_decrypt_response(*, client_ephemeral_private_key, server_public_key, request_envelope, "
                "response_envelope)",
             &client_decrypt_response);
}
