/*
 * Checks a str character by character against a small ASCII set, with no regular expression.
 */
#include "sup/foldername.hpp"

namespace sup {

bool is_plain_folder_name(pybind11::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    // The length is in code points, which equals bytes for any name that passes the loop.
    if (n < 1 || n > 64) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace sup
