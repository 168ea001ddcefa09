// One learning step of a branch's consumption factor.
//
// The evidence (a prediction made with the current factor, the difference
// allocated against it and the number of activities behind it) is tested in a
// fixed order: no prediction, too few activities, a negative observed
// consumption, an observed-to-predicted ratio too far from 1. Evidence that
// passes moves the factor a fifth of the way toward before x ratio, by at most
// 0.1, and never outside 0.5 to 2.0. The module constants are read at call time.
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>

#include <cmath>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

sup::Globals G;  // the module constants, read at call time

double constant(const char *name) { return sup::to_double(G(name)); }

// clamp() on floats
double clamped(double value, double minimum, double maximum) {
    double m = value < maximum ? value : maximum;
    return m > minimum ? m : minimum;
}

py::object clamp(py::handle value, py::handle minimum, py::handle maximum) {
    py::handle m = sup::less(value, maximum) ? value : maximum;
    return py::reinterpret_borrow<py::object>(sup::greater(m, minimum) ? m : minimum);
}

py::dict outcome(const char *reason, double before, double after, py::object target, double observed, double weight) {
    return py::dict("reason"_a = reason, "before"_a = before, "after"_a = after, "target"_a = std::move(target),
                    "observed"_a = observed, "weight"_a = weight);
}

py::object calculate_learning_update(py::handle before_arg, py::handle predicted_arg, py::handle delta_arg,
                                     py::handle count_arg) {
    double before = sup::float_or(before_arg, 1.0);
    double predicted = sup::float_or(predicted_arg, 0.0);
    double allocated_delta = sup::float_or(delta_arg, 0.0);
    py::object activity_count = sup::int_or_zero(count_arg);

    double lowest = constant("MIN_LEARNING_FACTOR");
    double highest = constant("MAX_LEARNING_FACTOR");
    if (!std::isfinite(before) || before <= 0.0) before = 1.0;
    before = clamped(before, lowest, highest);

    auto refused = [&](const char *reason, double observed) {
        return outcome(reason, before, before, py::none(), observed, 0.0);
    };
    if (predicted <= constant("EPSILON") || !std::isfinite(predicted))
        return refused("no_predicted_activity", predicted > 0.0 ? predicted : 0.0);
    if (sup::less(activity_count, G("MIN_ACTIVITY_COUNT")))
        return refused("minimum_activity_not_reached", predicted);

    double observed = predicted - allocated_delta;
    if (!std::isfinite(observed) || observed < 0.0) return refused("anomalous_observed_consumption", 0.0);
    double ratio = observed / predicted;
    if (!std::isfinite(ratio) || std::fabs(ratio - 1.0) > constant("MAX_RELATIVE_VARIANCE"))
        return refused("variance_outside_learning_guardrail", observed);

    double weight = constant("LEARNING_WEIGHT");
    double max_step = constant("MAX_FACTOR_STEP");
    double target = clamped(before * ratio, lowest, highest);
    double step = clamped((target - before) * weight, -max_step, max_step);
    double after = clamped(before + step, lowest, highest);
    return outcome("gradual_learning_applied", before, sup::round_to(after, 6), py::float_(sup::round_to(target, 6)),
                   observed, weight);
}

}  // namespace

SUP_MODULE(drawrate, "Bounded learning step of a branch consumption factor.") {
    G.bind(m);
    m.attr("MIN_ACTIVITY_COUNT") = 3;
    m.attr("LEARNING_WEIGHT") = 0.2;
    m.attr("MAX_FACTOR_STEP") = 0.1;
    m.attr("MIN_LEARNING_FACTOR") = 0.5;
    m.attr("MAX_LEARNING_FACTOR") = 2.0;
    m.attr("MAX_RELATIVE_VARIANCE") = 0.5;
    m.attr("EPSILON") = 1e-09;
    sup::def(m, "clamp(value, minimum, maximum)", &clamp,
             "Returns `value` bounded to [minimum, maximum] (the bound itself where it is passed),\n"
             "compared with the objects' own ordering. Raises TypeError for values that do not compare.");
    sup::def(m, "calculate_learning_update(*, before, predicted, allocated_delta, activity_count)",
             &calculate_learning_update,
             "One bounded learning step of a branch's consumption factor from the predicted use and\n"
             "the quantity left over (`allocated_delta`). Returns a dict: reason, before, after,\n"
             "target, observed and weight. `after` moves toward observed/predicted by LEARNING_WEIGHT,\n"
             "at most MAX_FACTOR_STEP, within [MIN_LEARNING_FACTOR, MAX_LEARNING_FACTOR]. Without a\n"
             "step `after` equals `before`, `target` is None and `reason` says why:\n"
             "'no_predicted_activity', 'minimum_activity_not_reached',\n"
             "'anomalous_observed_consumption' or 'variance_outside_learning_guardrail'.\n"
             "Unreadable numbers count as their defaults; raises nothing ordinary.");
}
