// Text methods of str with the interpreter's own rules (white space, case
// mappings) and UTF-8 conversions.
//
//     py::str code = sup::upper(sup::strip(raw));    // raw.strip().upper()
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace sup {

namespace py = pybind11;

// s.strip() / s.lstrip() / s.rstrip(); TypeError for a non-text value.
py::str strip(py::handle s);
py::str lstrip(py::handle s);
py::str rstrip(py::handle s);
// str(v or "").strip()
py::str stripped_str_or_empty(py::handle v);
// s.lower() / s.upper() / s.casefold()
py::str lower(py::handle s);
py::str upper(py::handle s);
py::str casefold(py::handle s);
// s.startswith(prefix)
bool startswith(py::handle s, py::handle prefix);
// isinstance(a, str) and a == b, for an ASCII b.
bool str_eq(py::handle a, const char *b);
// s[:n] of a str
py::str truncate(py::handle s, Py_ssize_t n);
// s.encode("utf-8") as C++ bytes / bytes.decode("utf-8") as a str.
std::string utf8(py::handle s);
py::str text(std::string_view utf8);

}  // namespace sup
