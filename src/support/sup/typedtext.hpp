// What typed text carries that a reader does not see or reads alike: the
// invisible format characters (format controls, bidi marks, embeddings,
// overrides and isolates, joiners, fillers, variation selectors) and the
// digits of every script, which read as the ASCII digit of their value.
//
//     if (sup::is_invisible_format(c)) continue;            // dropped
//     out.push_back(sup::folded_digit(c));                   // '٣' -> '3'
//
// The invisible set is the characters of category Cf and the default-ignorable
// code points; the table follows the interpreter's character database
// (tests/dialnorm checks it against unicodedata).
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// Category Cf, or a default-ignorable code point (CGJ, Hangul fillers,
// variation selectors, Khmer inherent vowels, tags, ...).
bool is_invisible_format(Py_UCS4 c);

// The embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069):
// they reorder what follows them.
inline bool is_bidi_control(Py_UCS4 c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// str.isdigit(c): Numeric_Type Decimal or Digit.
inline bool is_digit_char(Py_UCS4 c) { return c < 128 ? c - '0' < 10u : Py_UNICODE_ISDIGIT(c) != 0; }

// The ASCII digit of a digit character's value (unicodedata.digit); c itself otherwise.
inline Py_UCS4 folded_digit(Py_UCS4 c) {
    if (c < 128) return c;
    int v = Py_UNICODE_TODIGIT(c);
    return v < 0 ? c : static_cast<Py_UCS4>('0' + v);
}

// The text with its digits folded and its invisible format characters dropped,
// every other character kept; the object itself when it is ASCII, unchanged or no text.
py::object folded_text(py::handle value);

// The text with its invisible format characters dropped, every other character
// (digits too) kept as typed; the object itself when it is ASCII, holds none of
// them, or is no text. Names are compared on this form.
py::object visible_text(py::handle value);

// A text that shows nothing: white space, invisible format characters,
// controls and blank glyphs (U+2800, the Hangul fillers) only, or empty;
// false for what is no text.
bool shows_nothing(py::handle value);

// A text holding a character that is no digit (of any script), white space,
// invisible format character or phone punctuation (+ - ( ) . / , # * and their
// Unicode dashes and full-width forms): a letter or sign standing in for a
// digit ("O" or "°" for zero, "Ⅰ" or "①" for one, a mark over a digit). A
// phone holding one is not the number its digits make.
bool holds_stand_in(py::handle value);

}  // namespace sup
