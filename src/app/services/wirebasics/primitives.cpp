// Transport primitives: unpadded base64url, X25519 key texts and key ids, the
// request-id rule, canonical JSON bytes, and the associated data and key
// derivation that bind an envelope to its header and direction.
#include "internal.hpp"

#include <openssl/evp.h>

namespace wirebasics {

using namespace pybind11::literals;

State st;


py::str trimmed(py::handle value) { return sup::strip(sup::str_or_empty(value)); }

Py_ssize_t byte_length(py::handle data) { return py::len(data); }

// base64.urlsafe_b64encode(value).decode("ascii").rstrip("="), for any
// bytes-like value (TypeError otherwise)
py::str b64u_encode(py::handle value) {
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    std::string text(static_cast<size_t>(4 * ((view.len + 2) / 3)) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                            static_cast<const unsigned char *>(view.buf), static_cast<int>(view.len));
    PyBuffer_Release(&view);
    text.resize(static_cast<size_t>(n));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char &c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return py::str(text);
}

py::bytes b64u_decode(py::handle value) {
    py::str text = trimmed(value);
    Py_ssize_t n = py::len(text);
    if (n == 0) sup::raise_value_error("mobile_transport_b64_required");
    py::str padded = py::reinterpret_steal<py::str>(
        sup::check(PyUnicode_Concat(text.ptr(), py::str(std::string(static_cast<size_t>((4 - n % 4) % 4), '=')).ptr())));
    try {
        py::object ascii = sup::steal(PyUnicode_AsASCIIString(padded.ptr()));
        return st.urlsafe_b64decode.call(ascii);
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_ValueError)) throw;
        sup::raise_from(py::reinterpret_borrow<py::object>(PyExc_ValueError)("mobile_transport_b64_invalid"), e.value());
    }
}

// 32 raw bytes or the named refusal
static py::bytes raw_key(py::handle value, const char *refusal) {
    py::bytes raw = b64u_decode(value);
    if (byte_length(raw) != 32) sup::raise_value_error(refusal);
    return raw;
}

py::object private_key(py::handle value) {
    return st.X25519PrivateKey.attr("from_private_bytes")(raw_key(value, "mobile_transport_private_key_invalid"));
}

py::object public_key(py::handle value) {
    return st.X25519PublicKey.attr("from_public_bytes")(raw_key(value, "mobile_transport_public_key_invalid"));
}

py::bytes private_raw(py::handle key) {
    return key.attr("private_bytes")(st.raw_encoding.get(), st.raw_private_format.get(), st.no_encryption.call());
}

py::bytes public_raw(py::handle key) {
    return key.attr("public_bytes")(st.raw_encoding.get(), st.raw_public_format.get());
}

py::tuple generate_x25519_keypair() {
    py::object key = st.X25519PrivateKey.attr("generate")();
    return py::make_tuple(b64u_encode(private_raw(key)), b64u_encode(public_raw(key.attr("public_key")())));
}

py::str public_key_from_private(py::handle private_key_b64) {
    return b64u_encode(public_raw(private_key(private_key_b64).attr("public_key")()));
}

// hashlib.sha256(raw).hexdigest()[:20]
py::str key_id_for_public(py::handle public_key_b64) {
    py::bytes raw = raw_key(public_key_b64, "mobile_transport_public_key_invalid");
    return py::str(std::string(sup::sha256_hex(raw)).substr(0, 20));
}

py::str validate_request_id(py::handle value) {
    py::str text = trimmed(value);
    if (st.request_id_re.attr("fullmatch")(text).is_none()) sup::raise_value_error("mobile_transport_request_id_invalid");
    return text;
}

py::bytes json_bytes(py::handle value) {
    return sup::steal(PyUnicode_AsUTF8String(sup::json_canonical(value).ptr()));
}

py::bytes aad(py::handle direction, py::handle clinic_id, py::handle request_id, py::handle key_id,
              py::handle ephemeral_public_key) {
    py::dict members("clinic_id"_a = sup::str_or_empty(clinic_id), "direction"_a = direction,
                     "ephemeral_public_key"_a = sup::str_or_empty(ephemeral_public_key), "key_id"_a = sup::str_or_empty(key_id),
                     "request_id"_a = validate_request_id(request_id), "v"_a = PROTOCOL_VERSION);
    return json_bytes(members);
}

// str(...).encode() of the parts joined
static py::bytes utf8_join(std::initializer_list<py::handle> parts) {
    py::list items;
    for (py::handle part : parts) items.append(part);
    py::str joined = py::str("").attr("join")(items);
    return sup::steal(PyUnicode_AsUTF8String(joined.ptr()));
}

py::bytes derive_key(py::handle shared_secret, py::handle clinic_id, py::handle key_id, py::handle request_id,
                     py::handle direction) {
    py::str bar("|"), label = st.label.obj();
    py::bytes salt_text = utf8_join({sup::to_str(clinic_id), bar, sup::to_str(key_id), bar, label});
    py::object salt = st.sha256.call(salt_text).attr("digest")();
    py::bytes info = utf8_join({label, py::str("-v1:"), sup::to_str(direction), py::str(":"), sup::to_str(request_id)});
    py::object hkdf = st.HKDF.call("algorithm"_a = st.SHA256.call(), "length"_a = 32, "salt"_a = salt, "info"_a = info);
    return hkdf.attr("derive")(shared_secret);
}

}  // namespace wirebasics
