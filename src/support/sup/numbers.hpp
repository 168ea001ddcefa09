// Float arithmetic as the interpreter does it: round() and sum().
//
//     double total = sup::round2(subtotal - discount);   // round(subtotal - discount, 2)
#pragma once

#include <cmath>

namespace sup {

// round(x, ndigits) exactly as the interpreter rounds a float.
double round_to(double x, int ndigits);
// round(x, 2)
inline double round2(double x) { return round_to(x, 2); }

// sum() of floats: Neumaier's compensated sum, as the interpreter adds.
class Sum {
public:
    void add(double x) {
        double t = sum_ + x;
        if (std::abs(sum_) >= std::abs(x))
            comp_ += (sum_ - t) + x;
        else
            comp_ += (x - t) + sum_;
        sum_ = t;
    }
    // The compensation is left out when it is zero (keeps -0.0) or not finite
    // (keeps an overflowed sum), as sum() does.
    double value() const { return (comp_ != 0.0 && std::isfinite(comp_)) ? sum_ + comp_ : sum_; }

private:
    double sum_ = 0.0;
    double comp_ = 0.0;
};

}  // namespace sup
