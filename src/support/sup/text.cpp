/*
 * Runs text operations through the interpreter's C API, so white space and case follow Python's
 * Unicode rules, not the C locale. Case mapping calls the str method itself, while stripping,
 * prefix tests and slicing work on the string object directly. A failed call leaves as a C++
 * exception carrying the Python error.
 */
#include "sup/text.hpp"

#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/names.hpp"

namespace sup {

namespace {
Name n_lower{"lower"}, n_upper{"upper"}, n_casefold{"casefold"};

py::str call_str_method(py::handle s, const Name &name) {
    return py::reinterpret_steal<py::str>(check(PyObject_CallMethodNoArgs(s.ptr(), name.ptr())));
}
}  // namespace

namespace {
// Moves two bounds inward and cuts once: "  ab " has n = 5, ends with i = 2 and j = 4, and gives
// "ab". For all-blank text the bounds meet and the result is empty.
py::str strip_impl(py::handle s, bool left, bool right) {
    PyObject *o = s.ptr();
    if (!PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "strip of a non-text value");
        throw py::error_already_set();
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    Py_ssize_t i = 0, j = n;
    if (left)
        while (i < j && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) ++i;
    if (right)
        while (j > i && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, j - 1))) --j;
    // An unchanged plain str is returned without a copy; a subclass instance goes on to Substring
    // and comes back as a plain str.
    if (i == 0 && j == n && PyUnicode_CheckExact(o)) return py::reinterpret_borrow<py::str>(s);
    return py::reinterpret_steal<py::str>(check(PyUnicode_Substring(o, i, j)));
}
}  // namespace

py::str strip(py::handle s) { return strip_impl(s, true, true); }
py::str lstrip(py::handle s) { return strip_impl(s, true, false); }
py::str rstrip(py::handle s) { return strip_impl(s, false, true); }

py::str stripped_str_or_empty(py::handle v) { return strip(str_or_empty(v)); }
py::str lower(py::handle s) { return call_str_method(s, n_lower); }
py::str upper(py::handle s) { return call_str_method(s, n_upper); }
py::str casefold(py::handle s) { return call_str_method(s, n_casefold); }

bool startswith(py::handle s, py::handle prefix) {
    // The final -1 asks for a match at the start; a result of -1 signals an error.
    Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool str_eq(py::handle a, const char *b) {
    return PyUnicode_Check(a.ptr()) && PyUnicode_CompareWithASCIIString(a.ptr(), b) == 0;
}

std::string utf8(py::handle s) {
    Py_ssize_t n = 0;
    // The buffer belongs to the str object, so it is copied. The explicit length keeps embedded
    // NULs, and a lone surrogate raises.
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    return std::string(p, static_cast<size_t>(n));
}

py::str text(std::string_view s) {
    return py::reinterpret_steal<py::str>(
        check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict")));
}

// n counts code points, not bytes, so no character is split.
py::str truncate(py::handle s, Py_ssize_t n) {
    if (!PyUnicode_Check(s.ptr())) raise(PyExc_TypeError, "expected a str");
    if (PyUnicode_GET_LENGTH(s.ptr()) <= n) return py::reinterpret_borrow<py::str>(s);
    return py::reinterpret_steal<py::str>(check(PyUnicode_Substring(s.ptr(), 0, n)));
}

}  // namespace sup
