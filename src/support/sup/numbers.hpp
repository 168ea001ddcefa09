// Float arithmetic as the interpreter does it: round(), sum() and math.fsum().
//
//     double total = sup::round2(subtotal - discount);   // round(subtotal - discount, 2)
//     sup::ExactSum lines;                               // math.fsum(): the same whatever the order
#pragma once

#include <cmath>
#include <vector>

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

// math.fsum() of floats: the exact sum of every value added, rounded once
// (Shewchuk's partials), so the order of the values cannot change it. An
// overflow of the partials gives an infinite (or NaN) value.
class ExactSum {
public:
    void add(double x);
    double value() const;

private:
    std::vector<double> partials_;
    double special_ = 0.0;  // the sum of the non-finite values and overflows, 0 while there are none
};

}  // namespace sup
