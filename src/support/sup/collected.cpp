/*
 * Builds a payment query without running it, and judges values already loaded without touching a
 * session.
 */
#include "sup/collected.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/truth.hpp"

namespace sup {

py::object collected_payments(py::handle select, py::handle payment_model) {
    py::object yes = py::bool_(true);
    // IS NOT true also keeps rows whose flag is NULL, matching is_collected, where a None flag is
    // false; an equality test against false would drop them.
    return select(payment_model)
        .attr("where")(sup::getattr(payment_model, "amount").attr("__gt__")(0),
                       sup::getattr(payment_model, "is_reversal").attr("is_not")(yes),
                       sup::getattr(payment_model, "is_reversed").attr("is_not")(yes));
}

bool counts_in_figures(py::handle voided_at) { return !voided_at || !sup::truthy(voided_at); }

bool is_collected(py::handle payment) {
    return sup::float_or_zero(sup::getattr(payment, "amount")) > 0 && !sup::truthy(sup::getattr(payment, "is_reversal")) &&
           !sup::truthy(sup::getattr(payment, "is_reversed"));
}

}  // namespace sup
