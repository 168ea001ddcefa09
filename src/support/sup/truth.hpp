// Truth tests and comparisons with the interpreter's meaning.
//
//     if (sup::truthy(row.attr("active"))) ...                  // if row.active:
//     if (sup::equals(a, b)) ...                                 // if a == b:
//     stmt.attr("where")(sup::sql_eq(Model.attr("id"), id));     // Model.id == id
//
// `equals`, `less`... give the C++ truth of the comparison (as containers
// test it: an object equals itself); `sql_eq`, `sql_lt`... and `compare` give
// the object `a <op> b` evaluates to, so SQL column comparisons stay
// expressions.
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// bool(v)
inline bool truthy(py::handle v) {
    PyObject *o = v.ptr();
    if (o == Py_None || o == Py_False) return false;
    if (o == Py_True) return true;
    int r = PyObject_IsTrue(o);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `a <op> b` with op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE (0..5);
// any other op raises ValueError.
py::object compare(py::handle a, py::handle b, int op);
// bool(a <op> b) as PyObject_RichCompareBool gives it (identity implies
// equality); the same range check of op.
bool compare_bool(py::handle a, py::handle b, int op);

// a == b, a != b, a < b, a <= b, a > b, a >= b as C++ truth values.
inline bool equals(py::handle a, py::handle b) { return compare_bool(a, b, Py_EQ); }
inline bool not_equals(py::handle a, py::handle b) { return compare_bool(a, b, Py_NE); }
inline bool less(py::handle a, py::handle b) { return compare_bool(a, b, Py_LT); }
inline bool less_equal(py::handle a, py::handle b) { return compare_bool(a, b, Py_LE); }
inline bool greater(py::handle a, py::handle b) { return compare_bool(a, b, Py_GT); }
inline bool greater_equal(py::handle a, py::handle b) { return compare_bool(a, b, Py_GE); }

// a == b, a != b, ... as the object the comparison gives (an SQL expression
// for a column).
inline py::object sql_eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline py::object sql_ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
inline py::object sql_lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
inline py::object sql_le(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
inline py::object sql_gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
inline py::object sql_ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

}  // namespace sup
