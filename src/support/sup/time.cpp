/*
 * Tests and formats datetime values through the datetime C API, which must be loaded before any of
 * its macros run; the functions that use them call ensure_datetime_api first. Adding with a
 * ceiling needs only the general number protocol.
 */
#include "sup/time.hpp"

#include "sup/errors.hpp"

#include <datetime.h>

#include <cstdio>

namespace sup {

namespace {
// PyDateTimeAPI is a static pointer of this source file, null until imported, and the macros read
// through it unchecked. A failed import leaves it null with a Python error set.
void ensure_datetime_api() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
}
}  // namespace

bool is_datetime(py::handle v) {
    ensure_datetime_api();
    return PyDateTime_Check(v.ptr());
}

bool is_date(py::handle v) {
    ensure_datetime_api();
    return PyDate_Check(v.ptr());
}

py::object iso_or_none(py::handle v) {
    if (v.is_none()) return py::none();
    return iso_datetime(v);
}

py::str iso_datetime(py::handle dt) {
    ensure_datetime_api();
    PyObject *o = dt.ptr();
    if (!PyDateTime_Check(o)) {
        return py::reinterpret_steal<py::str>(check(PyObject_CallMethod(o, "isoformat", nullptr)));
    }
    char buf[48];
    int us = PyDateTime_DATE_GET_MICROSECOND(o);
    int n;
    // Like isoformat(), the fraction appears only when it is not zero: 0 microseconds end in
    // "12:30:05", 1500 in "12:30:05.001500".
    if (us)
        n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", PyDateTime_GET_YEAR(o),
                          PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), PyDateTime_DATE_GET_HOUR(o),
                          PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o), us);
    else
        n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", PyDateTime_GET_YEAR(o),
                          PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), PyDateTime_DATE_GET_HOUR(o),
                          PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o));
    PyObject *tz = PyDateTime_DATE_GET_TZINFO(o);
    if (tz != Py_None) {
        // aware values keep the interpreter's own form, offset included
        return py::reinterpret_steal<py::str>(check(PyObject_CallMethod(o, "isoformat", nullptr)));
    }
    return py::reinterpret_steal<py::str>(check(PyUnicode_FromStringAndSize(buf, n)));
}

py::object plus_or_max(py::handle moment, py::handle delta) {
    PyObject *sum = PyNumber_Add(moment.ptr(), delta.ptr());
    if (sum) return py::reinterpret_steal<py::object>(sum);
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    // The pending error must be cleared before the interpreter is called again for `max`.
    PyErr_Clear();
    // Taken from the value's own type, so a date gets date.max and a datetime gets datetime.max.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(moment.ptr()))).attr("max");
}

}  // namespace sup
