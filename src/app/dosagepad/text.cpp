// Letter tests, digit conversion and white-space normalisation.
//
// White space is the interpreter's (str.split() with no argument, the same
// set as `\s` of `re`); the digit map covers the ten Arabic-Indic digits
// U+0660..U+0669 only. In line mode a carriage return is white space like
// any other: deleting it would join the figures on either side.
//
// The reading form of a text (what the translator and the strength reader
// see) has the format characters (category Cf) and tatweel taken out (but
// a tatweel after a figure touching no letter, a dash), a
// combining mark on no letter (at the start, after a digit or a blank)
// taken out, and the compatibility forms (Arabic presentation forms, small
// and full-width forms) folded by NFKC, character by character. Between two
// digits those characters stay as they are: they part two figures, and the
// rules read them as a mark they do not know.
#include "internal.hpp"

namespace dosagepad {

namespace {

inline Py_UCS4 ascii_digit(Py_UCS4 c) { return (c >= 0x0660 && c <= 0x0669) ? U'0' + (c - 0x0660) : c; }

py::str from_code_points(const std::u32string &buf) {
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_FromKindAndData(
        PyUnicode_4BYTE_KIND, buf.data(), static_cast<Py_ssize_t>(buf.size()))));
}

// Appends s[begin:end] with digits made ASCII and white-space runs collapsed
// to one space (none at either end).
void collapse_into(PyObject *s, Py_ssize_t begin, Py_ssize_t end, std::u32string &out) {
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    bool gap = false;
    for (Py_ssize_t i = begin; i < end; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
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

// The format characters (category Cf) of the interpreter's Unicode data.
struct Range {
    Py_UCS4 first, last;
};
const Range kFormatCharacters[] = {
    {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
    {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

}  // namespace

bool is_format(Py_UCS4 c) {
    if (c < 0x00AD) return false;
    for (const Range &r : kFormatCharacters)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

namespace {

// Arabic presentation forms, small forms, half- and full-width forms.
bool is_compatibility_form(Py_UCS4 c) {
    return (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE50 && c <= 0xFE6F) || (c >= 0xFE70 && c <= 0xFEFE) ||
           (c >= 0xFF01 && c <= 0xFFEE);
}

// A combining mark (category Mn or Me), asked of the interpreter only for
// characters that could be one.
bool is_combining(Py_UCS4 c) {
    if (c < 0x0300 || (c >= 0x0621 && c <= 0x064A)) return false;
    if ((c >= 0x064B && c <= 0x065F) || c == 0x0670) return true;
    std::string cat = sup::utf8(st.category.call(from_code_points(std::u32string(1, c))));
    return cat == "Mn" || cat == "Me";
}


// A tatweel lengthens a letter; after a figure (a blank between or not) and
// touching no letter it is a dash ("2 ـ قرص", "2ـ قرص") and stays.
bool dash_tatweel(const std::u32string &buf, Py_UCS4 next) {
    auto letter = [](Py_UCS4 ch) { return is_arabic_letter(ch) || Py_UNICODE_ISALPHA(ch); };
    if (buf.empty() || letter(buf.back()) || letter(next)) return false;
    if (Py_UNICODE_ISDECIMAL(buf.back())) return true;
    return buf.back() == U' ' && buf.size() > 1 && Py_UNICODE_ISDECIMAL(buf[buf.size() - 2]);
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

py::str reading_form(py::handle s) {
    PyObject *o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    if (kind == PyUnicode_1BYTE_KIND) {
        const Py_UCS1 *d = PyUnicode_1BYTE_DATA(o);
        bool plain = true;
        for (Py_ssize_t i = 0; i < n && plain; ++i) plain = d[i] != 0xAD;
        if (plain) return py::reinterpret_borrow<py::str>(s);
    }
    const void *data = PyUnicode_DATA(o);
    std::u32string buf;
    buf.reserve(static_cast<size_t>(n));
    // A dropped character between two digits stays: taken out, it would join
    // two figures into one ("6ـ8" is no 68).
    Py_ssize_t held = 0;  // characters dropped since the last one kept
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool drop = (c == 0x0640 && !dash_tatweel(buf, i + 1 < n ? PyUnicode_READ(kind, data, i + 1) : U' ')) ||
                    is_format(c) ||
                    (c >= 0x0300 &&
                     (buf.empty() || Py_UNICODE_ISDECIMAL(buf.back()) || Py_UNICODE_ISSPACE(buf.back())) &&
                     is_combining(c));
        if (drop) {
            ++held;
            continue;
        }
        if (held > 0 && !buf.empty() && Py_UNICODE_ISDECIMAL(buf.back()) && Py_UNICODE_ISDECIMAL(c))
            for (Py_ssize_t k = i - held; k < i; ++k) buf.push_back(PyUnicode_READ(kind, data, k));
        held = 0;
        if (is_compatibility_form(c)) {
            py::str folded = st.nfkc.call(st.nfkc_form.get(), from_code_points(std::u32string(1, c)));
            for (Py_ssize_t k = 0, m = PyUnicode_GET_LENGTH(folded.ptr()); k < m; ++k)
                buf.push_back(PyUnicode_READ_CHAR(folded.ptr(), k));
            continue;
        }
        buf.push_back(c);
    }
    return same_or_new(o, buf);
}

py::str collapse(py::handle s) {
    PyObject *o = s.ptr();
    std::u32string buf;
    buf.reserve(static_cast<size_t>(PyUnicode_GET_LENGTH(o)));
    collapse_into(o, 0, PyUnicode_GET_LENGTH(o), buf);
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
        collapse_into(o, begin, end, buf);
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
