#include "sup/rollback.hpp"

#include "sup/errors.hpp"

#include <optional>
#include <vector>

namespace sup {

void roll_back_for(py::handle session, const py::error_already_set &error) {
    std::vector<py::error_already_set> raised;  // what each run of the rollback raised
    for (int run = 0; run < 2; ++run) {
        try {
            session.attr("rollback")();
            break;
        } catch (py::error_already_set &e) {
            raised.push_back(e);
        }
    }
    if (raised.empty()) return;
    std::optional<size_t> goes_on;  // none: the caller's error goes on
    if (is_ordinary(error)) {
        goes_on = 0;
        for (size_t i = 0; i < raised.size(); ++i)
            if (!is_ordinary(raised[i])) {
                goes_on = i;
                break;
            }
    }
    py::object context = py::reinterpret_borrow<py::object>(session);
    for (size_t i = 0; i < raised.size(); ++i)
        if (i != goes_on) raised[i].discard_as_unraisable(context);
    if (!goes_on) return;
    py::error_already_set &chosen = raised[*goes_on];
    if (!chosen.value().is(error.value()))
        PyException_SetContext(chosen.value().ptr(), error.value().inc_ref().ptr());  // steals the reference
    throw chosen;
}

}  // namespace sup
