#include "typedtext.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace sup {

namespace {

struct Range {
    Py_UCS4 lo, hi;
};

// Category Cf and the default-ignorable code points, merged, ascending.
constexpr Range kInvisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

}  // namespace

bool is_invisible_format(Py_UCS4 c) {
    if (c < 0xAD) return false;
    auto it = std::upper_bound(std::begin(kInvisible), std::end(kInvisible), c,
                               [](Py_UCS4 v, const Range &r) { return v < r.lo; });
    return it != std::begin(kInvisible) && c <= std::prev(it)->hi;
}

namespace {

// The text less its invisible format characters, its digits folded when
// `fold` is set; the object itself when it is ASCII, no text, or unchanged.
py::object retyped(py::handle value, bool fold) {
    PyObject *s = value.ptr();
    if (!PyUnicode_Check(s) || PyUnicode_IS_ASCII(s)) return py::reinterpret_borrow<py::object>(value);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    std::u32string out;
    out.reserve(static_cast<size_t>(n));
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (is_invisible_format(c)) {
            changed = true;
            continue;
        }
        Py_UCS4 kept = fold && is_digit_char(c) ? folded_digit(c) : c;
        changed = changed || kept != c;
        out.push_back(kept);
    }
    if (!changed) return py::reinterpret_borrow<py::object>(value);
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::object folded_text(py::handle value) { return retyped(value, true); }

py::object visible_text(py::handle value) { return retyped(value, false); }

namespace {

// Characters that draw nothing though they are neither white space nor
// format characters: the controls, the braille blank, the Hangul fillers
// and the combining grapheme joiner.
bool is_blank_glyph(Py_UCS4 c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case 0x2800: case 0x3164: case 0x115F: case 0x1160: case 0xFFA0: case 0x034F: return true;
        default: return false;
    }
}

// What a phone may hold besides its digits (of any script), white space and
// invisible format characters: its punctuation, with the Unicode dashes and
// full-width forms a phone's keyboard gives for it.
bool phone_punctuation(Py_UCS4 c) {
    switch (c) {
        case '+': case '-': case '(': case ')': case '.': case '/': case ',': case '#': case '*':
        case 0x2212: case 0xFE58: case 0xFE63: case 0xFF0B: case 0xFF0D: case 0xFF08: case 0xFF09:
            return true;
        default:
            return c >= 0x2010 && c <= 0x2015;
    }
}

// Every character of the text `value` passes `keep`; false for no text.
template <class Keep>
bool every_char(py::handle value, Keep keep) {
    PyObject *s = value.ptr();
    if (!PyUnicode_Check(s)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!keep(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

}  // namespace

bool holds_stand_in(py::handle value) {
    return PyUnicode_Check(value.ptr()) && !every_char(value, [](Py_UCS4 c) {
        return Py_UNICODE_ISDECIMAL(c) || Py_UNICODE_ISSPACE(c) || is_invisible_format(c) || phone_punctuation(c);
    });
}

bool shows_nothing(py::handle value) {
    return every_char(value, [](Py_UCS4 c) { return Py_UNICODE_ISSPACE(c) || is_invisible_format(c) || is_blank_glyph(c); });
}

}  // namespace sup
