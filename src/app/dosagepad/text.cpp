// Letter tests, digit conversion and white-space normalisation.
//
// White space is the interpreter's (str.split() with no argument, the same
// set as `\s` of `re`); the digit map covers the ten Arabic-Indic digits
// U+0660..U+0669 only.
#include "internal.hpp"

namespace dosagepad {

namespace {

inline Py_UCS4 ascii_digit(Py_UCS4 c) { return (c >= 0x0660 && c <= 0x0669) ? U'0' + (c - 0x0660) : c; }

py::str from_code_points(const std::u32string &buf) {
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_FromKindAndData(
        PyUnicode_4BYTE_KIND, buf.data(), static_cast<Py_ssize_t>(buf.size()))));
}

// Appends s[begin:end] with digits made ASCII and white-space runs collapsed
// to one space (none at either end). `drop_cr` deletes carriage returns
// instead of treating them as white space.
void collapse_into(PyObject *s, Py_ssize_t begin, Py_ssize_t end, bool drop_cr, std::u32string &out) {
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    bool gap = false;
    for (Py_ssize_t i = begin; i < end; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (drop_cr && c == U'\r') continue;
        if (Py_UNICODE_ISSPACE(c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out.push_back(U' ');
        gap = false;
        out.push_back(ascii_digit(c));
    }
}

// The original object when `buf` holds exactly its characters.
py::str same_or_new(PyObject *s, const std::u32string &buf) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (static_cast<size_t>(n) == buf.size()) {
        int kind = PyUnicode_KIND(s);
        const void *data = PyUnicode_DATA(s);
        Py_ssize_t i = 0;
        while (i < n && PyUnicode_READ(kind, data, i) == buf[static_cast<size_t>(i)]) ++i;
        if (i == n) return py::reinterpret_borrow<py::str>(s);
    }
    return from_code_points(buf);
}

bool search(const sup::Keep &pattern, py::handle s) {
    return !pattern.attr("search")(s).is_none();
}

}  // namespace

bool is_empty(py::handle s) { return PyUnicode_GET_LENGTH(s.ptr()) == 0; }

py::str latinize(py::handle s) {
    PyObject *o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    if (kind == PyUnicode_1BYTE_KIND) return py::reinterpret_borrow<py::str>(s);
    const void *data = PyUnicode_DATA(o);
    std::u32string buf;
    buf.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) buf.push_back(ascii_digit(PyUnicode_READ(kind, data, i)));
    return same_or_new(o, buf);
}

py::str collapse(py::handle s) {
    PyObject *o = s.ptr();
    std::u32string buf;
    buf.reserve(static_cast<size_t>(PyUnicode_GET_LENGTH(o)));
    collapse_into(o, 0, PyUnicode_GET_LENGTH(o), false, buf);
    return same_or_new(o, buf);
}

std::vector<py::str> collapse_lines(py::handle s) {
    PyObject *o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    std::vector<py::str> lines;
    std::u32string buf;
    Py_ssize_t begin = 0;
    while (begin <= n) {
        Py_ssize_t end = begin;
        while (end < n && PyUnicode_READ(kind, data, end) != U'\n') ++end;
        buf.clear();
        collapse_into(o, begin, end, true, buf);
        if (!buf.empty()) lines.push_back(from_code_points(buf));
        begin = end + 1;
    }
    return lines;
}

py::str join_lines(const std::vector<py::str> &lines) {
    if (lines.empty()) return py::reinterpret_borrow<py::str>(st.empty.get());
    if (lines.size() == 1) return lines.front();
    py::list parts(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) parts[i] = lines[i];
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_Join(py::str("\n").ptr(), parts.ptr())));
}

bool has_arabic(py::handle s) { return search(st.arabic_re, s); }
bool has_latin(py::handle s) { return search(st.latin_re, s); }

py::object contains_arabic_letters(py::handle value) { return py::bool_(has_arabic(sup::str_none_as_empty(value))); }
py::object contains_latin_letters(py::handle value) { return py::bool_(has_latin(sup::str_none_as_empty(value))); }
py::object latinize_digits(py::handle value) { return latinize(sup::str_none_as_empty(value)); }
// Arabic results keep ASCII digits: the same conversion under its own name.
py::object arabize_digits(py::handle value) { return latinize(sup::str_none_as_empty(value)); }

py::object normalize_spaces(py::handle value, py::handle allow_newlines) {
    py::str text = sup::str_none_as_empty(value);
    if (!sup::truthy(allow_newlines)) return collapse(text);
    // the lines are trimmed and none is empty, so the joined text is trimmed too
    return join_lines(collapse_lines(text));
}

}  // namespace dosagepad
