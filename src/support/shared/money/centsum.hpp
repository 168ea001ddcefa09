// Money (invoice and payment totals of main's branch balances in coinrelay)
// shares this engine.
//
// Money summed in cents: each value rounded to two places first (round(x, 2)),
// their exact sum (math.fsum) rounded to two places again, so the order of the
// values cannot change a cent.
//
//     money::CentSum balance;
//     for (double amount : amounts) balance.add(amount);
//     double total = balance.value();   // round(fsum(round(x, 2) for x in amounts), 2)
#pragma once

#include "sup/numbers.hpp"

namespace money {

class CentSum {
public:
    void add(double x) { sum_.add(sup::round2(x)); }
    double value() const { return sup::round2(sum_.value()); }

private:
    sup::ExactSum sum_;
};

}  // namespace money
