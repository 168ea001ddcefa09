// Transport primitives: unpadded base64url, X25519 key texts and key ids, the
// request-id rule, canonical JSON bytes, and the associated data and key
// derivation that bind an envelope to its header and direction.
#include "internal.hpp"

#include <sup/digest.hpp>


namespace wirebasics {

using namespace pybind11::literals;


namespace {

// Turns keys, ids and values into the exact texts and bytes that both ends of an envelope have to
// agree on. Key texts come in through b64u_decode, which tries a quick local decoder before
// Python's own, and raw keys go out through b64u_text. The ids of a request are used twice: aad
// writes them as canonical JSON, and derive mixes them into the HKDF salt and info. No function
// here keeps state between calls; the Python objects they need are read from st.
constexpr char URLSAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each character that the decoder reads as data, the url-safe
// and the standard alphabet alike; 255 for any other byte.
struct DecodeTable {
    unsigned char value[256];
    constexpr DecodeTable() : value() {
        for (unsigned char &v : value) v = 255;
        // A character's position in URLSAFE is its value, so '-' gets 62 and '_' gets 63; '+' and
        // '/' below share those two values. The fill with 255 has to come first, or it would wipe
        // them.
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(URLSAFE[i])] = static_cast<unsigned char>(i);
        value[static_cast<unsigned char>('+')] = 62;
        value[static_cast<unsigned char>('/')] = 63;
    }
};
constexpr DecodeTable DECODE;

// The bytes of text made only of alphabet characters, with no pad and a
// length that is not one more than a multiple of four: what
// base64.urlsafe_b64decode gives for it once padded. False, with out
// untouched, for any other text; the lenient decoder then has the last word.
bool decode_plain(const unsigned char *in, size_t n, py::object &out) {
    // A single character left over holds 6 bits, too few for a byte, so a length such as 5 is
    // turned down here.
    if (n % 4 == 1) return false;
    for (size_t i = 0; i < n; ++i)
        if (DECODE.value[in[i]] == 255) return false;
    const size_t full = n / 4, rest = n % 4;
    // Two left-over characters give one byte and three give two: n = 6 has full = 1, rest = 2 and
    // size = 4.
    const size_t size = 3 * full + (rest ? rest - 1 : 0);
    py::object raw = sup::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    auto *dst = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(raw.ptr()));
    auto v = [&](size_t i) { return static_cast<unsigned>(DECODE.value[in[i]]); };
    for (size_t g = 0; g < full; ++g, dst += 3) {
        // Four 6-bit values make 24 bits: "TWFu" reads as 19, 22, 5, 46, word becomes 0x4D616E and
        // the bytes are "Man".
        unsigned word = v(4 * g) << 18 | v(4 * g + 1) << 12 | v(4 * g + 2) << 6 | v(4 * g + 3);
        dst[0] = static_cast<unsigned char>(word >> 16);
        dst[1] = static_cast<unsigned char>(word >> 8);
        dst[2] = static_cast<unsigned char>(word);
    }
    if (rest) {
        const size_t at = 4 * full;
        // Bits beyond the last whole byte are dropped: "TQ" reads as 19 and 16 and gives the one
        // byte 0x4D, its 4 spare bits ignored.
        unsigned word = v(at) << 18 | v(at + 1) << 12 | (rest == 3 ? v(at + 2) << 6 : 0);
        dst[0] = static_cast<unsigned char>(word >> 16);
        if (rest == 3) dst[1] = static_cast<unsigned char>(word >> 8);
    }
    out = std::move(raw);
    return true;
}

}  // namespace

// base64.urlsafe_b64encode(raw).decode("ascii").rstrip("="), written straight
// into the new text
py::str b64u_text(const unsigned char *data, size_t n) {
    const size_t full = n / 3, rest = n % 3;
    // A 32-byte key has full = 10 and rest = 2, hence 43 characters.
    const size_t length = 4 * full + (rest ? rest + 1 : 0);
    if (length == 0) return py::str("");
    // A maximum character of 127 makes a compact ASCII string with one byte per character, which
    // is what lets the loop below write through a byte pointer.
    py::str text = py::reinterpret_steal<py::str>(sup::check(PyUnicode_New(static_cast<Py_ssize_t>(length), 127)));
    auto *out = static_cast<unsigned char *>(PyUnicode_DATA(text.ptr()));
    for (size_t g = 0; g < full; ++g, data += 3, out += 4) {
        unsigned word = static_cast<unsigned>(data[0]) << 16 | static_cast<unsigned>(data[1]) << 8 | data[2];
        out[0] = static_cast<unsigned char>(URLSAFE[word >> 18]);
        out[1] = static_cast<unsigned char>(URLSAFE[word >> 12 & 63]);
        out[2] = static_cast<unsigned char>(URLSAFE[word >> 6 & 63]);
        out[3] = static_cast<unsigned char>(URLSAFE[word & 63]);
    }
    if (rest) {
        unsigned word = static_cast<unsigned>(data[0]) << 16 | (rest == 2 ? static_cast<unsigned>(data[1]) << 8 : 0);
        out[0] = static_cast<unsigned char>(URLSAFE[word >> 18]);
        out[1] = static_cast<unsigned char>(URLSAFE[word >> 12 & 63]);
        if (rest == 2) out[2] = static_cast<unsigned char>(URLSAFE[word >> 6 & 63]);
    }
    return text;
}

// b64u_text of any bytes-like value (TypeError otherwise)
py::str b64u_encode(py::handle value) {
    BytesView view(value);
    return b64u_text(view.data(), view.size());
}

// Trims the text, tries decode_plain, and pads and calls Python's decoder just for what that turns
// down, so text that already carries '=' is still read. Empty text has a refusal code of its own.
py::bytes b64u_decode(py::handle value) {
    py::str text = sup::stripped_str_or_empty(value);
    Py_ssize_t n = py::len(text);
    if (n == 0) sup::raise_value_error("mobile_transport_b64_required");
    py::object plain;
    // n counts characters, and that equals the byte count decode_plain expects just when the text
    // is ASCII.
    if (PyUnicode_READY(text.ptr()) == 0 && PyUnicode_IS_ASCII(text.ptr()) &&
        decode_plain(PyUnicode_1BYTE_DATA(text.ptr()), static_cast<size_t>(n), plain))
        return plain;
    // Fills up to a multiple of four: n = 6 adds two '=' and n = 8 adds none.
    py::str padded = py::reinterpret_steal<py::str>(
        sup::check(PyUnicode_Concat(text.ptr(), py::str(std::string(static_cast<size_t>((4 - n % 4) % 4), '=')).ptr())));
    try {
        py::object ascii = sup::steal(PyUnicode_AsASCIIString(padded.ptr()));
        return st.urlsafe_b64decode.call(ascii);
    } catch (py::error_already_set &e) {
        // Non-ASCII text (UnicodeEncodeError) and malformed base64 (binascii.Error) are both
        // ValueErrors and end in the same code; other errors pass through unchanged.
        if (!sup::error_matches(e, PyExc_ValueError)) throw;
        sup::raise_from(py::reinterpret_borrow<py::object>(PyExc_ValueError)("mobile_transport_b64_invalid"), e.value());
    }
}

// 32 raw bytes or the named refusal
static py::bytes raw_key(py::handle value, const char *refusal) {
    py::bytes raw = b64u_decode(value);
    // Errors of the decoding keep their own codes; the caller's refusal stands for decodable text
    // of the wrong length.
    if (py::len(raw) != 32) sup::raise_value_error(refusal);
    return raw;
}

py::object private_key(py::handle value) {
    return st.X25519PrivateKey.attr("from_private_bytes")(raw_key(value, "mobile_transport_private_key_invalid"));
}

py::object public_key(py::handle value) {
    return st.X25519PublicKey.attr("from_public_bytes")(raw_key(value, "mobile_transport_public_key_invalid"));
}

// The tuple holds the private text first and the public one second; wirecipher takes them by
// position.
py::tuple generate_x25519_keypair() {
    X25519Private key;
    KeyBytes public_raw = key.public_raw();
    return py::make_tuple(b64u_text(key.private_raw().data(), key.private_raw().size()),
                          b64u_text(public_raw.data(), public_raw.size()));
}

py::str public_key_from_private(py::handle private_key_b64) {
    KeyBytes public_raw = X25519Private(key_bytes(private_key_b64, "mobile_transport_private_key_invalid")).public_raw();
    return b64u_text(public_raw.data(), public_raw.size());
}

// wirecipher compares this result with the stored key id to judge a stored pair, so a change in
// how it is computed would have existing pairs replaced.
py::str key_id_for_public(py::handle public_key_b64) {
    return py::str(key_id_of(key_bytes(public_key_b64, "mobile_transport_public_key_invalid")));
}

py::str validate_request_id(py::handle value) {
    py::str text = sup::stripped_str_or_empty(value);
    // fullmatch makes the pattern cover the whole trimmed text, and that trimmed text is what is
    // returned, so aad binds the id without surrounding blanks.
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

// The UTF-8 bytes of str(value), appended.
static void append_text(std::string &out, py::handle value) {
    // text has to outlive the append, since p points into a UTF-8 buffer that the string object
    // owns.
    py::str text = sup::to_str(value);
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw py::error_already_set();
    out.append(p, static_cast<size_t>(n));
}

// The salt is the SHA-256 of "clinic|key id|label" and the info is "label-v1:direction:request
// id". With clinic 7, key id k, label L, direction d and request r, these are the hash of "7|k|L"
// and "L-v1:d:r". The direction in the info gives request and reply different keys. Values enter
// as str(value), untrimmed, so both ends must pass the same forms.
KeyBytes derive(std::string_view shared_secret, py::handle clinic_id, py::handle key_id, py::handle request_id,
                py::handle direction) {
    std::string label = sup::utf8(st.label.get()), salt_text, info;
    append_text(salt_text, clinic_id);
    salt_text += '|';
    append_text(salt_text, key_id);
    salt_text += '|';
    salt_text += label;
    info = label + "-v1:";
    append_text(info, direction);
    info += ':';
    append_text(info, request_id);
    return hkdf_sha256(sup::sha256_digest(salt_text), info, shared_secret);
}

py::bytes derive_key(py::handle shared_secret, py::handle clinic_id, py::handle key_id, py::handle request_id,
                     py::handle direction) {
    // view stays in scope through derive, which reads the secret through a string_view and takes
    // no copy at the call.
    BytesView view(shared_secret);
    KeyBytes key = derive(view.text(), clinic_id, key_id, request_id, direction);
    return py::bytes(reinterpret_cast<const char *>(key.data()), key.size());
}

}  // namespace wirebasics
