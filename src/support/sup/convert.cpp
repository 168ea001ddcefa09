/*
 * Conversions in two layers: the plain ones call CPython, and the defaulting ones settle the empty
 * cases first and pass what remains to them. The plain ones need a non-null handle, and so does
 * int_or_none; the other defaulting forms take a null handle as missing.
 */
#include "sup/convert.hpp"

#include "sup/errors.hpp"
#include "sup/truth.hpp"

namespace sup {

py::object to_int(py::handle v) { return steal(PyNumber_Long(v.ptr())); }

double to_double(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    py::object f = steal(PyNumber_Float(v.ptr()));
    return PyFloat_AS_DOUBLE(f.ptr());
}

py::str to_str(py::handle v) {
    // Only an exact str is returned as it is; a subclass goes through PyObject_Str, so its own
    // __str__ is honoured.
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    return py::reinterpret_steal<py::str>(check(PyObject_Str(v.ptr())));
}

long long to_ll(py::handle v) {
    py::object i = to_int(v);
    long long r = PyLong_AsLongLong(i.ptr());
    // -1 is also a valid result, so it means failure only with an error pending.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

py::object int_or_zero(py::handle v) {
    if (!v || !truthy(v)) return py::int_(0);
    return to_int(v);
}

py::object int_or_none(py::handle v) {
    PyObject *o = v.ptr();
    if (o == Py_None) return py::none();
    if (PyLong_CheckExact(o)) return py::reinterpret_borrow<py::object>(v);
    if (PyUnicode_CheckExact(o)) {
        if (PyUnicode_GET_LENGTH(o) == 0) return py::none();
    } else {
        // Compares with "" instead of testing truth, so 0.0 and False give 0, not None. An error
        // raised by the comparison itself propagates, being outside the try below.
        py::str empty("");
        int r = PyObject_RichCompareBool(o, empty.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        if (r) return py::none();
    }
    try {
        return to_int(v);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    return py::none();
}

long long ll_or_zero(py::handle v) {
    if (!v || !truthy(v)) return 0;
    return to_ll(v);
}

double float_or_zero(py::handle v) { return float_or(v, 0.0); }

double float_or(py::handle v, double dflt) {
    if (!v) return dflt;
    PyObject *o = v.ptr();
    if (PyFloat_CheckExact(o)) {  // the common case, answered without a call
        double d = PyFloat_AS_DOUBLE(o);
        // Zero is false in Python, so float_or(0.0, 5.0) gives 5.0, and -0.0 does the same. NaN is
        // not equal to 0.0 and is returned unchanged.
        return d == 0.0 ? dflt : d;
    }
    if (PyLong_CheckExact(o)) {
        double d = PyLong_AsDouble(o);
        // An int too large for a double ends here as OverflowError, while a genuine -1 has no
        // error pending and passes.
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d == 0.0 ? dflt : d;
    }
    if (!truthy(v)) return dflt;
    return to_double(v);
}

double float_none_as_zero(py::handle v) {
    if (!v || v.is_none()) return 0.0;
    return to_double(v);
}

py::str str_or_empty(py::handle v) {
    if (!v || !truthy(v)) return py::str("");
    return to_str(v);
}

py::str str_none_as_empty(py::handle v) {
    if (!v || v.is_none()) return py::str("");
    return to_str(v);
}

py::dict to_dict(py::handle v) {
    return py::reinterpret_steal<py::dict>(check(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), v.ptr())));
}

py::dict dict_or_empty(py::handle v) {
    if (!v || !truthy(v)) return py::dict();
    return to_dict(v);
}

}  // namespace sup
