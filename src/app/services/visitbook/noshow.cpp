// Overdue no-show marking: waiting appointments whose start lies more than
// the grace period in the past become "No-show". A row this server may not
// change (clinical capture would refuse it: owned by another branch, or its
// patient has no uid) is left as it is, so that the others still commit.
#include "internal.hpp"

namespace visitbook {

using namespace pybind11::literals;

namespace {

constexpr int kGraceMinutes = 15;

py::object auto_mark_overdue_no_show(py::handle session, py::handle now_local) {
    py::object now = now_local.is_none() ? G("_now_local_naive")() : py::reinterpret_borrow<py::object>(now_local);
    py::object minute = now.attr("replace")("second"_a = 0, "microsecond"_a = 0);
    py::object cutoff =
        sup::steal(PyNumber_Subtract(minute.ptr(), G("timedelta")("minutes"_a = kGraceMinutes).ptr()));

    py::object A = G("Appointment");
    py::object stmt =
        sup::where(G("select")(A), {sup::sql_le(A.attr(n_start_at.get()), cutoff),
                               A.attr(n_status.get()).attr("in_")(py::make_tuple(n_scheduled.get(), n_confirmed.get())),
                               A.attr("deleted_at").attr("is_")(py::none())});
    py::list rows = sup::all(session, stmt);
    Py_ssize_t count = 0;
    py::object add = session.attr("add");
    py::object refusal = G("_capture_refusal");
    for (py::handle row : rows) {
        if (!refusal(session, row).is_none()) continue;
        sup::setattr(row, n_status, n_no_show.get());
        add(row);
        ++count;
    }
    if (count) {
        session.attr("commit")();
        try {
            G("invalidate_prefix")("reports");
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            log_handled(e, "appointment_no_show_cache_invalidation_failed", py::dict("count"_a = count));
        }
    }
    return py::int_(count);
}

}  // namespace

void register_no_show(py::module_ &m) {
    sup::def(m, "auto_mark_overdue_no_show(session, now_local=None)", &auto_mark_overdue_no_show,
             "Marks Scheduled and Confirmed appointments whose start is 15 minutes or more past (clinic\n"
             "time; `now_local` for a given moment) as No Show, skipping those another branch owns, and\n"
             "commits when any changed (the reports cache is then dropped). Returns how many were\n"
             "marked. Raises the database's errors.");
}

}  // namespace visitbook
