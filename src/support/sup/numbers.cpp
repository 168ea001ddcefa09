#include "sup/numbers.hpp"

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// float.__round__ with ndigits rounds through the correctly rounded decimal
// text of the value (dtoa mode 3) and reads it back; PyOS_double_to_string with
// format 'f' produces exactly that text.
//
// For small ndigits and moderate |x| the same result is found exactly without
// text: with p = x * 10^n rounded and e its exact error (fma), x * 10^n is
// exactly p + e; its nearest integer k (ties to even) follows from p's nearest
// integer and the sign of e, and k / 10^n, with both exactly representable,
// is the double nearest the decimal k * 10^-n, which is what reading the text
// back gives.
namespace {
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
}

double round_to(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    if (ndigits >= 0 && ndigits <= 8) {
        double scale = kPow10[ndigits];
        double p = x * scale;
        double ap = std::fabs(p);
        if (ap < 0.25) return std::copysign(0.0, x);
        if (ap < 4503599627370496.0) {  // 2^52: p's ulp is at most 0.5
            double e = std::fma(x, scale, -p);
            double r = std::nearbyint(p);  // ties to even
            double t = p - r;              // exact
            if (t == 0.5) {
                if (e > 0) r += 1.0;
            } else if (t == -0.5) {
                if (e < 0) r -= 1.0;
            }
            if (r == 0.0) return std::copysign(0.0, x);
            return r / scale;
        }
    }
    // Any other ndigits: the interpreter's own round(x, ndigits) (a large one
    // gives x back, a very negative one zero, others its correctly rounded
    // decimal), so no text of ndigits characters is ever built here.
    PyObject *value = PyFloat_FromDouble(x);
    if (!value) throw py::error_already_set();
    PyObject *digits = PyLong_FromLong(ndigits);
    if (!digits) {
        Py_DECREF(value);
        throw py::error_already_set();
    }
    static PyObject *round_name = PyUnicode_InternFromString("__round__");
    PyObject *rounded = PyObject_CallMethodOneArg(value, round_name, digits);
    Py_DECREF(value);
    Py_DECREF(digits);
    if (!rounded) throw py::error_already_set();
    double r = PyFloat_AsDouble(rounded);
    Py_DECREF(rounded);
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// CPython's msum: each partial keeps a part of the sum no other overlaps.
void ExactSum::add(double x) {
    if (!std::isfinite(x)) {
        special_ += x;
        return;
    }
    size_t i = 0;
    for (size_t j = 0; j < partials_.size(); ++j) {
        double y = partials_[j];
        if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
        double hi = x + y;
        double lo = y - (hi - x);
        if (!std::isfinite(hi)) {  // an overflow: the sum is no longer a finite amount
            special_ += hi;
            partials_.clear();
            return;
        }
        if (lo != 0.0) partials_[i++] = lo;
        x = hi;
    }
    partials_.resize(i);
    if (x != 0.0) partials_.push_back(x);  // as fsum: a sum of zeros is 0.0
}

double ExactSum::value() const {
    if (special_ != 0.0 || std::isnan(special_)) return special_;
    size_t n = partials_.size();
    double hi = 0.0;
    if (n == 0) return hi;
    hi = partials_[--n];
    double lo = 0.0;
    while (n > 0) {
        double x = hi;
        double y = partials_[--n];
        hi = x + y;
        double yr = hi - x;
        lo = y - yr;
        if (lo != 0.0) break;
    }
    // round half to even across the partials left
    if (n > 0 && ((lo < 0.0 && partials_[n - 1] < 0.0) || (lo > 0.0 && partials_[n - 1] > 0.0))) {
        double y = lo * 2.0;
        double x = hi + y;
        double yr = x - hi;
        if (y == yr) hi = x;
    }
    return hi;
}

}  // namespace sup
