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
    char *buf = PyOS_double_to_string(x, 'f', ndigits, 0, nullptr);
    if (!buf) throw py::error_already_set();
    double r = PyOS_string_to_double(buf, nullptr, nullptr);
    PyMem_Free(buf);
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

}  // namespace sup
