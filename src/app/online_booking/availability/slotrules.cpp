// Slot rules: the doctor's working periods of one day, the booking window,
// and the first rule a requested start breaks.
#include "internal.hpp"

#include <sup/time.hpp>

namespace availability {

namespace {

// Tests run in a fixed order and the first broken rule is the answer. Busy appointments are not
// looked at here; strict_overlap_exists covers those.
py::object slot_rule_violation(py::handle session, py::handle active_rules, py::handle doctor, py::handle start,
                               py::handle now) {
    py::object moment = sup::truthy(now) ? py::reinterpret_borrow<py::object>(now) : G("_now_local_naive")();
    // The grid test below counts whole minutes, so without this 09:00:30 would pass as 09:00.
    if (sup::truthy(sup::getattr(start, n_second)) || sup::truthy(sup::getattr(start, n_microsecond)))
        return py::str("not_on_grid");
    py::tuple bounds = window(session, moment, active_rules);
    // Both bounds are themselves bookable, and only the start is compared: a slot may end after
    // the window does.
    if (sup::less(start, bounds[0]) || sup::greater(start, bounds[1])) return py::str("outside_window");
    if (sup::truthy(G("is_clinic_closed")(session, start))) return py::str("clinic_weekly_closure");
    py::object day = start.attr(n_date.get())();
    if (sup::truthy(st.rules.attr("is_date_closed")(session, day, sup::getattr(doctor, n_user_id))))
        return py::str("date_closed");

    // Minutes since midnight, the scale day_periods uses for its bounds.
    long long minute = sup::to_ll(sup::getattr(start, n_hour)) * 60 + sup::to_ll(sup::getattr(start, n_minute));
    long long duration = doctor_duration(doctor);
    // no grid without a positive slot length
    if (duration <= 0) return py::str("outside_schedule");
    // a slot ending past the calendar's last day cannot be booked
    try {
        py::object end = start + st.timedelta.call("minutes"_a = duration);
    } catch (py::error_already_set &e) {
        // Only the calendar overflow becomes an answer; other Python errors reach the caller.
        if (!e.matches(PyExc_OverflowError)) throw;
        return py::str("outside_window");
    }
    for (py::handle period : day_periods(doctor, day)) {
        long long ps = sup::to_ll(period[py::int_(0)]), pe = sup::to_ll(period[py::int_(1)]);
        // The grid counts from the period's start, not from midnight. With 540 to 600 and
        // 20-minute slots, 580 fits (580 + 20 = 600, 40 % 20 = 0), 590 runs past the end and 550
        // is off the grid. The modulo relies on the duration check above.
        if (ps <= minute && minute + duration <= pe && (minute - ps) % duration == 0) return py::none();
    }
    return py::str("outside_schedule");
}

}  // namespace

// Gives (start, end) minute pairs in the doctor's own order, unsorted and unmerged; an empty list
// means no work that weekday.
py::list day_periods(py::handle doctor, py::handle day) {
    py::object weekday = G("js_weekday")(day);
    py::object to_minutes = st.rules.attr("time_to_minutes");
    py::list out;
    for (py::handle period : sup::getattr(doctor, n_periods)) {
        if (!sup::equals(sup::to_int(period["weekday"]), weekday)) continue;
        out.append(py::make_tuple(to_minutes(period["start"]), to_minutes(period["end"])));
    }
    return out;
}

// Both bounds count from `now`, so a lead of 120 minutes and 7 days ahead at Monday 10:00 give
// Monday 12:00 to the next Monday 10:00. A lead longer than the days ahead puts earliest after
// latest, and no start passes.
py::tuple window(py::handle session, py::handle now, py::handle active_rules) {
    (void)session;
    py::object lead = sup::to_int(active_rules["lead_time_minutes"]);
    py::object ahead = sup::to_int(active_rules["max_future_days"]);
    // near the calendar's end the window stops at its last moment
    py::object earliest = sup::plus_or_max(now, st.timedelta.call("minutes"_a = lead));
    py::object latest = sup::plus_or_max(now, st.timedelta.call("days"_a = ahead));
    return py::make_tuple(earliest, latest);
}

// slot_rule_violation calls the C++ day_periods and window directly, so replacing these Python
// names does not change its result.
void register_slot_rules(py::module_ &m) {
    sup::def(m, "_day_periods(doctor, day)", &day_periods);
    sup::def(m, "_window(session, now, active_rules)", &window);
    sup::def(m, "slot_rule_violation(session, active_rules, doctor, start, now=None)", &slot_rule_violation,
             "Returns why a start is not bookable for an online doctor, or None when it is:\n"
             "'not_on_grid' (seconds given), 'outside_window' (before the lead time or past the days\n"
             "ahead), 'clinic_weekly_closure', 'date_closed', or 'outside_schedule' (not a slot of the\n"
             "doctor's periods that day). Raises the rules' and the database's errors.");
}

}  // namespace availability
