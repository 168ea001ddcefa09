// Patient phones: the digits of a phone, its lookup key under the clinic's
// country code, and the masked key shown to staff.
#include "internal.hpp"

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
    std::u32string kept;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISDIGIT(ch)) kept.push_back(ch);
    }
    return sup::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size())));
}

py::object phone_key(py::handle session, py::handle phone) {
    py::object code = G("patient_phone_country_code")(session);
    py::object key = G("normalize_patient_phone_key")(phone, code);
    return key[py::slice(0, kPhoneKeyLength, 1)];
}

void register_phones(py::module_ &m) {
    sup::def(m, "_phone_digits(phone)", &phone_digits);
    sup::def(m, "_phone_key(session, phone)", &phone_key);
    sup::def(m, "_mask_phone_key(phone_key)", &mask_phone_key);
}

}  // namespace slotdesk
