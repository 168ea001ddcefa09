#include "shared/money/collected.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/truth.hpp"

namespace money {

py::object collected_payments(py::handle select, py::handle payment_model) {
    py::object yes = py::bool_(true);
    return select(payment_model)
        .attr("where")(sup::getattr(payment_model, "amount").attr("__gt__")(0),
                       sup::getattr(payment_model, "is_reversal").attr("is_not")(yes),
                       sup::getattr(payment_model, "is_reversed").attr("is_not")(yes));
}

bool is_collected(py::handle is_reversal, py::handle is_reversed, double amount) {
    return amount > 0.0 && !sup::truthy(is_reversal) && !sup::truthy(is_reversed);
}

bool is_collected(py::handle is_reversal, py::handle is_reversed, py::handle amount) {
    return is_collected(is_reversal, is_reversed, sup::float_or_zero(amount));
}

bool is_collected(py::handle payment) {
    return is_collected(sup::getattr(payment, "is_reversal"), sup::getattr(payment, "is_reversed"),
                        sup::getattr(payment, "amount"));
}

bool counts_in_figures(py::handle voided_at) { return !voided_at || !sup::truthy(voided_at); }

}  // namespace money
