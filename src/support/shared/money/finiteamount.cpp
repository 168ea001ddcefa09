/*
 * Reads a Python value as a float by its type and tests the result against the bound. Errors
 * meaning "too large" become false, those meaning "no number" become true, and others are thrown.
 */
#include "shared/money/finiteamount.hpp"

namespace money {

bool reads_as_finite(py::handle v) {
    PyObject *o = v.ptr();
    // bool is a subclass of int, so it has to be caught before the integer branch.
    if (o == Py_None || PyBool_Check(o)) return true;
    if (PyFloat_Check(o)) return finite_amount(PyFloat_AS_DOUBLE(o));
    if (PyLong_Check(o)) {
        double d = PyLong_AsDouble(o);
        // -1.0 is also the proper result for the int -1, so only a pending error marks a failure.
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        return finite_amount(d);
    }
    if (!PyUnicode_Check(o)) {
        if (!PyNumber_Check(o)) return true;
        PyObject *number = PyNumber_Float(o);  // Decimal("Infinity") and the like
        if (!number) {
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                return false;
            }
            // A complex value gets here: it passes PyNumber_Check, but float() raises TypeError
            // for it.
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            PyErr_Clear();
            return true;
        }
        double d = PyFloat_AS_DOUBLE(number);
        Py_DECREF(number);
        return finite_amount(d);
    }
    PyObject *number = PyFloat_FromString(o);
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();  // no number at all
        return true;
    }
    double d = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return finite_amount(d);
}

}  // namespace money
