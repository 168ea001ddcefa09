#include "sup/rollback.hpp"

#include "sup/errors.hpp"
#include "sup/truth.hpp"

#include <optional>
#include <vector>

namespace sup {

namespace {

// Runs `roll_back` once, and once more when it raised after it began
// (`began()`), then settles which error goes on (the rules in rollback.hpp).
// `context` names the object rolled back to sys.unraisablehook.
template <class RollBack, class Began>
void settle(py::handle context, const py::error_already_set &error, RollBack &&roll_back, Began &&began) {
    std::vector<py::error_already_set> raised;  // what each run of the rollback raised
    for (int run = 0; run < 2; ++run) {
        try {
            roll_back();
            break;
        } catch (py::error_already_set &e) {
            raised.push_back(e);
            if (!began()) break;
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
    py::object named = py::reinterpret_borrow<py::object>(context);
    for (size_t i = 0; i < raised.size(); ++i)
        if (i != goes_on) raised[i].discard_as_unraisable(named);
    if (!goes_on) return;
    py::error_already_set &chosen = raised[*goes_on];
    if (!chosen.value().is(error.value()))
        PyException_SetContext(chosen.value().ptr(), error.value().inc_ref().ptr());  // steals the reference
    throw chosen;
}

// The session holds `savepoint` open: it is `innermost` (the session's
// innermost savepoint) or one of those that one is nested in.
bool holds(py::handle innermost, py::handle savepoint) {
    for (py::object t = py::reinterpret_borrow<py::object>(innermost); !t.is_none(); t = t.attr("parent"))
        if (t.is(savepoint)) return true;
    return false;
}

// The session's savepoints rolled back from the innermost to `savepoint`, as
// the `with` blocks that opened them would unwind (rolling back an outer one
// first would leave the inner ones on the connection).
void roll_back_to(py::handle session, py::handle savepoint) {
    py::object last;
    for (;;) {
        py::object innermost = session.attr("get_nested_transaction")();
        if (!holds(innermost, savepoint) || innermost.is(last)) return;
        innermost.attr("rollback")();
        if (innermost.is(savepoint)) return;
        last = innermost;
    }
}

}  // namespace

void roll_back_for(py::handle session, const py::error_already_set &error) {
    py::object rollback;  // none while the session has given no rollback to call
    settle(
        session, error,
        [&] {
            if (!rollback) rollback = session.attr("rollback");
            rollback();
        },
        [&] { return bool(rollback); });
}

void roll_back_savepoint_for(py::handle session, py::handle savepoint, const py::error_already_set &error) {
    if (!savepoint || savepoint.is_none()) return;
    settle(savepoint, error, [&] { roll_back_to(session, savepoint); }, [] { return true; });
}

void roll_back_savepoint_or_session_for(py::handle session, py::handle savepoint,
                                        const py::error_already_set &error) {
    roll_back_savepoint_for(session, savepoint, error);
    py::object rollback;  // none while the session's transaction can serve
    settle(
        session, error,
        [&] {
            if (!rollback) {
                if (truthy(session.attr("is_active"))) return;
                rollback = session.attr("rollback");
            }
            rollback();
        },
        [&] { return bool(rollback); });
}

}  // namespace sup
