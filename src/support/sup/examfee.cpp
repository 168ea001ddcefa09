/*
 * Two yes-or-no tests over payment and invoice values, keeping no state.
 */
#include "sup/examfee.hpp"

#include "sup/convert.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

namespace sup::exam_fee {

bool carries(py::handle is_reversal, py::handle is_reversed, double amount) {
    // A NaN amount fails the comparison, so it is not carried.
    return amount > 0.0 && !sup::truthy(is_reversal) && !sup::truthy(is_reversed);
}

bool is_source(py::handle status, py::handle voided_at) {
    return sup::str_eq(status, "Cancelled") && !sup::truthy(voided_at);
}

}  // namespace sup::exam_fee
