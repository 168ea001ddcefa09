// The booking-page branch code: "QVOB1." + base64url(payload) without "="
// padding + "." + the first 8 hex digits of SHA-256(payload), where the
// payload is the JSON object {"b", "h", "k", "kv"} with sorted keys, no
// blanks and ASCII escapes. The check is unkeyed: it catches copy damage,
// not forgery. The reader removes every whitespace character first, so a
// code broken over lines reads the same, and answers None for any defect.
#include "internal.hpp"

namespace outposttags {

namespace {

// payload bytes -> hashlib.sha256(payload).hexdigest()[:8]
py::object check_of(py::handle payload) { return sup::truncate(sup::sha256_hex(payload), 8); }

// Only the base64url alphabet; "+", "/" and other characters make the body invalid.
bool is_base64url(const py::str &body) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(body.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(body.ptr(), i);
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// "kv": a JSON integer unchanged, a fraction cut toward zero, a text of a
// decimal integer; None for anything else (booleans included).
py::object key_version(py::handle value) {
    if (value.is_none() || PyBool_Check(value.ptr())) return py::none();
    if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr()) && !PyUnicode_Check(value.ptr())) return py::none();
    try {
        return sup::to_int(value);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

}  // namespace

py::str without_whitespace(py::handle text) {
    return py::str("").attr("join")(sup::str_or_empty(text).attr("split")());
}

py::object norm(py::handle value) {
    py::str code = sup::lower(sup::strip(sup::str_or_empty(value)));
    return full_match("_BRANCH_RE", code) ? py::object(code) : py::object(py::str(""));
}

py::object encode_code(py::handle host, py::handle branch, py::handle key_version, py::handle branch_key) {
    py::dict payload("h"_a = host, "b"_a = branch, "kv"_a = sup::to_int(key_version), "k"_a = branch_key);
    py::object text = G("json").attr("dumps")(payload, "sort_keys"_a = true, "separators"_a = py::make_tuple(",", ":"));
    py::bytes raw(sup::utf8(text));
    py::bytes encoded = G("base64").attr("urlsafe_b64encode")(raw).attr("rstrip")(py::bytes("="));
    py::str body = sup::text(encoded.cast<std::string_view>());
    return py::str(kCodePrefix) + body + py::str(".") + check_of(raw);
}

py::object decode_code(py::handle text) {
    py::str code = without_whitespace(text);
    if (!sup::startswith(code, py::str(kCodePrefix)) || py::len(code) > kMaxCodeChars) return py::none();
    py::tuple parts = code[py::slice(6, py::len(code), 1)].attr("rpartition")(".");
    if (py::len(parts[1]) == 0) return py::none();
    py::str body = parts[0], check = parts[2];
    if (!is_base64url(body)) return py::none();

    py::object raw, data;
    try {
        std::string padding((4 - py::len(body) % 4) % 4, '=');
        raw = G("base64").attr("urlsafe_b64decode")(body + py::str(padding));
        if (!sup::truthy(G("crypto").attr("secrets_equal")(check_of(raw), check))) return py::none();
        data = sup::json_loads(sup::text(raw.cast<std::string_view>()));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    if (!PyDict_CheckExact(data.ptr())) return py::none();

    py::object host = sup::str_or_empty(sup::mapping_get(data, "h"));
    py::object branch = norm(sup::mapping_get(data, "b"));
    py::object key = sup::str_or_empty(sup::mapping_get(data, "k"));
    py::object kv = key_version(sup::mapping_get(data, "kv"));
    if (kv.is_none() || !full_match("_HOST_RE", host) || !sup::truthy(branch) || !full_match("_KEY_RE", key))
        return py::none();
    if (sup::less(kv, py::int_(1)) || sup::greater(kv, py::int_(kMaxKeyVersion))) return py::none();
    return py::dict("host"_a = host, "branch"_a = branch, "key_version"_a = kv, "branch_key"_a = key);
}

void register_codes(py::module_ &m) {
    sup::def(m, "_norm(code)", &norm);
    sup::def(m, "encode_code(host, branch, key_version, branch_key)", &encode_code,
             "Returns the branch code a main server hands to a branch: 'QVOB1.' then the base64url\n"
             "JSON of host, branch, key version and branch key, a '.', and an 8-character SHA-256\n"
             "check. Raises ValueError or TypeError for a key version int() refuses.");
    sup::def(m, "decode_code(text)", &decode_code,
             "Reads a branch code as encode_code writes it (blanks anywhere ignored). Returns\n"
             "{'host', 'branch', 'key_version', 'branch_key'}, or None for anything that is not a\n"
             "well-formed code: a wrong prefix or check, over-long text, an invalid host, branch or\n"
             "key, or a key version outside 1 to the limit. Raises nothing ordinary.");
}

}  // namespace outposttags
