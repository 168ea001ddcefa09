// Patient phones: the digits of a phone, its lookup key under the clinic's
// country code, and the masked key shown to staff.
//
// Keys fold the digits of every script to their ASCII values (app.dialnorm).
// A key stored before that may hold other scripts' digits, with the country
// code put before a typed Arabic-Indic trunk zero: `refold_legacy_key` gives
// the key the same number has now, and the blocklist and the per-phone
// limits compare stored keys through it.
#include "internal.hpp"

#include <sup/typedtext.hpp>

namespace slotdesk {

namespace {

py::object mask_phone_key(py::handle key) {
    py::str text = sup::str_or_empty(key);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    py::str bullets = py::str("•") * py::int_(n > 3 ? n - 3 : 0);
    return bullets + py::str(text[py::slice(n > 3 ? n - 3 : 0, n, 1)]);
}

}  // namespace

py::object phone_digits(py::handle phone) {
    py::str text = sup::truthy(phone) ? sup::to_str(phone) : py::str("");
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    std::string kept;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (sup::is_digit_char(ch)) kept.push_back(static_cast<char>(sup::folded_digit(ch)));
    }
    return py::str(kept);
}

bool legacy_key(py::handle key) {
    PyObject *s = key.ptr();
    if (!PyUnicode_Check(s)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kind, data, i) - U'0' >= 10u) return true;
    return false;
}

// The old key was the typed digits, or the country code before them when
// they began with neither the code nor an ASCII "0": the typed digits are
// what follows an ASCII country code that a non-ASCII digit follows.
py::object refold_legacy_key(py::handle key, py::handle country_code) {
    py::str text = sup::str_or_empty(key);
    py::str code = sup::str_or_empty(country_code);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr()), c = PyUnicode_GET_LENGTH(code.ptr());
    py::object typed = text;
    if (c > 0 && n > c && sup::startswith(text, code)) {
        Py_UCS4 next = PyUnicode_READ_CHAR(text.ptr(), c);
        if (next >= 128 && sup::is_digit_char(next)) typed = text[py::slice(c, n, 1)];
    }
    py::object fresh = G("normalize_patient_phone_key")(typed, country_code);
    return fresh[py::slice(0, kPhoneKeyLength, 1)];
}

py::object legacy_condition(py::handle column) {
    return sup::sql_ne(G("func").attr("regexp_replace")(column, "[0-9]", "", "g"), py::str(""));
}

py::object phone_key(py::handle session, py::handle phone) {
    py::object code = G("patient_phone_country_code")(session);
    py::object key = G("normalize_patient_phone_key")(phone, code);
    return key[py::slice(0, kPhoneKeyLength, 1)];
}

namespace {

py::object refold_legacy_key_fn(py::handle session, py::handle key) {
    if (!legacy_key(key)) return py::reinterpret_borrow<py::object>(key);
    return refold_legacy_key(key, G("patient_phone_country_code")(session));
}

}  // namespace

void register_phones(py::module_ &m) {
    sup::def(m, "_refold_legacy_phone_key(session, phone_key)", &refold_legacy_key_fn);
    sup::def(m, "_phone_digits(phone)", &phone_digits);
    sup::def(m, "_phone_key(session, phone)", &phone_key);
    sup::def(m, "_mask_phone_key(phone_key)", &mask_phone_key);
}

}  // namespace slotdesk
