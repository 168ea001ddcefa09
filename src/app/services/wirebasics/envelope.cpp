// The encrypted envelopes. A request is sealed by the client for the server's
// public key with a one-time (ephemeral) X25519 key; the server opens it with
// its private key and seals the answer with the same shared secret under the
// "response" direction, which the client opens with the ephemeral key it kept.
// Key and associated data are derived from the header and the direction, so an
// envelope opened in the other direction, for another clinic, request or
// server key, or with a header member changed fails authentication.
#include "internal.hpp"

namespace wirebasics {

using namespace pybind11::literals;

// AES-GCM must not see a nonce twice under one key. Answering the same request envelope again
// derives the same response key, so the fresh random nonce is all that keeps two such answers
// apart.
static py::bytes new_nonce() {
    unsigned char nonce[NONCE_BYTES];
    sup::random_bytes(nonce, sizeof nonce);
    return py::bytes(reinterpret_cast<const char *>(nonce), sizeof nonce);
}

// Both sealing functions pass through here. The limit counts JSON bytes, not characters or
// ciphertext: 2097152 bytes pass, 2097153 raise.
static py::bytes sealed_plaintext(py::handle payload) {
    py::bytes plaintext = json_bytes(payload);
    if (py::len(plaintext) > MAX_FRAME_BYTES) sup::raise_value_error("mobile_transport_plaintext_too_large");
    return plaintext;
}

// X25519 of a private key with the public key text of the peer
static KeyBytes shared_secret(const X25519Private &own, py::handle peer_public_key) {
    // X25519 gives the same 32 bytes from the ephemeral private key with the server's public key
    // as from the server's private key with the ephemeral public key, so both sides can use this
    // one helper.
    return own.exchange(key_bytes(peer_public_key, "mobile_transport_public_key_invalid"));
}

// Unless the server key's id is the envelope's key id, the refusal.
static void check_server_key_id(const X25519Private &server_key, py::handle key_id) {
    // The id is recomputed from the private key's own public half, so an envelope sealed for
    // another server key gets a named error here instead of an authentication failure at
    // decryption.
    if (!sup::equals(key_id, py::str(key_id_of(server_key.public_raw()))))
        sup::raise_value_error("mobile_transport_key_id_invalid");
}

// key_id comes before request_id here, as in derive, while aad takes request_id first. All are
// py::handle, so a swapped pair compiles and shows only when the peer cannot open the envelope.
static py::bytes derived_key(const KeyBytes &secret, py::handle clinic_id, py::handle key_id, py::handle request_id,
                             const char *direction) {
    std::string_view raw(reinterpret_cast<const char *>(secret.data()), secret.size());
    return as_bytes(derive(raw, clinic_id, key_id, request_id, py::str(direction)));
}

// json.loads(plaintext.decode("utf-8"))
static py::object parsed(py::handle plaintext) {
    return sup::json_loads(plaintext.attr("decode")("utf-8"));
}

py::tuple client_encrypt_request(py::handle server_public_key, py::handle clinic_id, py::handle request_id,
                                 py::handle payload) {
    py::str rid = validate_request_id(request_id);
    X25519Private ephemeral;
    KeyBytes ephemeral_public_raw = ephemeral.public_raw();
    // The key leaves as text because X25519Private wipes its raw bytes when this function returns.
    // The client hands this text to client_decrypt_response; without it the response cannot be
    // opened.
    py::str ephemeral_private = b64u_text(ephemeral.private_raw().data(), ephemeral.private_raw().size());
    py::str ephemeral_public = b64u_text(ephemeral_public_raw.data(), ephemeral_public_raw.size());
    py::str key_id = key_id_for_public(server_public_key);
    // The server repeats this derivation from the envelope's members, so the validated rid goes
    // into the key, the associated data and the envelope alike.
    py::bytes key = derived_key(shared_secret(ephemeral, server_public_key), clinic_id, key_id, rid, "request");
    py::bytes nonce = new_nonce();
    py::bytes associated = aad(py::str("request"), clinic_id, rid, key_id, ephemeral_public);
    py::bytes plaintext = sealed_plaintext(payload);
    py::object ciphertext = st.AESGCM.call(key).attr("encrypt")(nonce, plaintext, associated);
    py::dict envelope("v"_a = PROTOCOL_VERSION, "clinic_id"_a = sup::str_or_empty(clinic_id), "request_id"_a = rid,
                      "key_id"_a = key_id, "ephemeral_public_key"_a = ephemeral_public,
                      "nonce"_a = b64u_encode(nonce), "ciphertext"_a = b64u_encode(ciphertext));
    return py::make_tuple(ephemeral_private, envelope);
}

// Header checks come first, then the key exchange, then decryption. JSON is parsed only after the
// tag has been verified, so altered bytes do not reach the parser.
py::object server_decrypt_request(py::handle server_private_key, py::handle expected_clinic_id, py::handle envelope) {
    if (!sup::equals(sup::int_or_zero(sup::mapping_get(envelope, n_v)), py::int_(PROTOCOL_VERSION)))
        sup::raise_value_error("mobile_transport_version_invalid");
    py::str clinic_id = sup::stripped_str_or_empty(sup::mapping_get(envelope, n_clinic_id));
    // The length test is needed beside the comparison: a blank clinic in the envelope would
    // otherwise equal a blank expected clinic and pass.
    if (py::len(clinic_id) == 0 || !sup::equals(clinic_id, sup::stripped_str_or_empty(expected_clinic_id)))
        sup::raise_value_error("mobile_transport_wrong_clinic");
    py::str request_id = validate_request_id(sup::mapping_get(envelope, n_request_id));
    py::str key_id = sup::stripped_str_or_empty(sup::mapping_get(envelope, n_key_id));
    X25519Private server_key(key_bytes(server_private_key, "mobile_transport_private_key_invalid"));
    check_server_key_id(server_key, key_id);
    py::str ephemeral_public = sup::stripped_str_or_empty(sup::mapping_get(envelope, n_ephemeral_public_key));
    py::bytes key = derived_key(shared_secret(server_key, ephemeral_public), clinic_id, key_id, request_id, "request");
    py::bytes nonce = b64u_decode(sup::mapping_get(envelope, n_nonce));
    py::bytes ciphertext = b64u_decode(sup::mapping_get(envelope, n_ciphertext));
    // The ciphertext limit is 2097152 + 32 = 2097184 bytes, more than the 16-byte GCM tag needs. A
    // ciphertext of exactly that size decrypts to 2097168 bytes, which the plaintext check after
    // decryption still refuses.
    if (py::len(nonce) != NONCE_BYTES || py::len(ciphertext) > MAX_CIPHERTEXT_BYTES)
        sup::raise_value_error("mobile_transport_envelope_invalid");
    py::bytes associated = aad(py::str("request"), clinic_id, request_id, key_id, ephemeral_public);
    py::object plaintext = st.AESGCM.call(key).attr("decrypt")(nonce, ciphertext, associated);
    if (py::len(plaintext) > MAX_FRAME_BYTES) sup::raise_value_error("mobile_transport_plaintext_too_large");
    py::object payload = parsed(plaintext);
    if (!PyDict_Check(payload.ptr())) sup::raise_value_error("mobile_transport_payload_invalid");
    return payload;
}

// The header is read from the request envelope, not passed in, so the response is bound to the
// same request. The version and clinic checks belong to server_decrypt_request and are not
// repeated here.
py::dict server_encrypt_response(py::handle server_private_key, py::handle request_envelope, py::handle payload) {
    py::str clinic_id = sup::stripped_str_or_empty(sup::mapping_get(request_envelope, n_clinic_id));
    py::str request_id = validate_request_id(sup::mapping_get(request_envelope, n_request_id));
    py::str key_id = sup::stripped_str_or_empty(sup::mapping_get(request_envelope, n_key_id));
    py::str ephemeral_public = sup::stripped_str_or_empty(sup::mapping_get(request_envelope, n_ephemeral_public_key));
    X25519Private server_key(key_bytes(server_private_key, "mobile_transport_private_key_invalid"));
    check_server_key_id(server_key, key_id);
    KeyBytes secret = shared_secret(server_key, ephemeral_public);
    // The secret equals the request's, but the direction word yields another key, so a request
    // sent back as its own response does not open.
    py::bytes key = derived_key(secret, clinic_id, key_id, request_id, "response");
    py::bytes nonce = new_nonce();
    py::bytes associated = aad(py::str("response"), clinic_id, request_id, key_id, ephemeral_public);
    py::bytes plaintext = sealed_plaintext(payload);
    py::object ciphertext = st.AESGCM.call(key).attr("encrypt")(nonce, plaintext, associated);
    // No new key is drawn for the response: the request's ephemeral public key is returned, and
    // the client compares it with the one it sent.
    return py::dict("v"_a = PROTOCOL_VERSION, "clinic_id"_a = clinic_id, "request_id"_a = request_id,
                    "key_id"_a = key_id, "ephemeral_public_key"_a = ephemeral_public, "nonce"_a = b64u_encode(nonce),
                    "ciphertext"_a = b64u_encode(ciphertext));
}

py::object client_decrypt_response(py::handle client_ephemeral_private_key, py::handle server_public_key,
                                   py::handle request_envelope, py::handle response_envelope) {
    py::str clinic_id = sup::stripped_str_or_empty(sup::mapping_get(request_envelope, n_clinic_id));
    py::str request_id = validate_request_id(sup::mapping_get(request_envelope, n_request_id));
    py::str key_id = sup::stripped_str_or_empty(sup::mapping_get(request_envelope, n_key_id));
    py::str ephemeral_public = sup::stripped_str_or_empty(sup::mapping_get(request_envelope, n_ephemeral_public_key));
    // Key and associated data below come from the request envelope alone, so decryption would not
    // notice a changed header in the response. This loop is what ties the response's own four
    // members to the request.
    for (const sup::Name *member : {&n_clinic_id, &n_request_id, &n_key_id, &n_ephemeral_public_key}) {
        if (!sup::equals(sup::str_or_empty(sup::mapping_get(response_envelope, *member)),
                         sup::str_or_empty(sup::mapping_get(request_envelope, *member))))
            sup::raise_value_error("mobile_transport_response_binding_invalid");
    }
    // Neither key is compared with the header. A private key of another request, or another
    // server's public key, gives a different secret and ends in InvalidTag.
    X25519Private own(key_bytes(client_ephemeral_private_key, "mobile_transport_private_key_invalid"));
    py::bytes key = derived_key(shared_secret(own, server_public_key), clinic_id, key_id, request_id, "response");
    py::bytes nonce = b64u_decode(sup::mapping_get(response_envelope, n_nonce));
    py::bytes ciphertext = b64u_decode(sup::mapping_get(response_envelope, n_ciphertext));
    py::bytes associated = aad(py::str("response"), clinic_id, request_id, key_id, ephemeral_public);
    py::object plaintext = st.AESGCM.call(key).attr("decrypt")(nonce, ciphertext, associated);
    py::object payload = parsed(plaintext);
    // A JSON list, string or number parses without error, so the type is tested separately.
    if (!PyDict_Check(payload.ptr())) sup::raise_value_error("mobile_transport_response_invalid");
    return payload;
}

}  // namespace wirebasics
