// The free-slot listing, day by day, for one online doctor or merged over
// all of them.
//
// The chosen doctors' busy appointments over the whole range come from one
// query. Each day not closed for the clinic walks, per doctor whose date is
// open, each working period's own grid: starts at the period start, a step of
// the doctor's slot length, every slot wholly inside its period. A start
// stays when it lies within the booking window (only the start is compared)
// and no busy interval of that doctor overlaps the half-open slot. Starts are
// merged per day by their "%H:%M" text, the first doctor in display order
// keeping its end; the day lists its starts in ascending text order.
//
// Comparisons run on microsecond clock values; the walk of a period skips to
// the window and ends past its last bookable start.
#include "internal.hpp"

#include <sup/time.hpp>

#include <array>
#include <cstdio>
#include <vector>

namespace availability {

namespace {

constexpr long long kDayMinutes = 24 * 60;
constexpr long long kYearMinutes = 366 * kDayMinutes;

struct Chosen {
    py::object doctor;
    py::object user_id;
    long long duration;
    std::vector<std::pair<long long, long long>> busy;
};

py::str clock_text(long long minute) {
    long long m = ((minute % kDayMinutes) + kDayMinutes) % kDayMinutes;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", m / 60, m % 60);
    return py::str(buf);
}

py::dict refused(py::handle label, const char *error) {
    return py::dict("doctor"_a = label, "days"_a = py::list(), "error"_a = error);
}

// Smallest k >= 0 with from + k * step >= target (all in microseconds).
long long steps_to_reach(long long from, long long target, long long step) {
    if (from >= target) return 0;
    return (target - from + step - 1) / step;
}

// Walks one doctor's periods of one day into `ends` (end minute per start
// minute of the day, -1 for none; the first doctor keeps a start).
void walk_day(const Chosen &doctor, py::handle periods, long long midnight, long long earliest, long long latest,
              long long last_end, std::array<long long, kDayMinutes> &ends) {
    const long long step = doctor.duration * kMinuteUs;
    for (py::handle period : periods) {
        long long ps = sup::to_ll(period[py::int_(0)]), pe = sup::to_ll(period[py::int_(1)]);
        // a reversed period holds no slot; bounds beyond a year from midnight
        // cannot be placed on the microsecond clock
        if (ps > pe || ps < -kYearMinutes || pe > kYearMinutes) continue;
        long long first = midnight + ps * kMinuteUs;
        long long last_start = midnight + (pe - doctor.duration) * kMinuteUs;  // minute + duration <= pe
        long long start = first + steps_to_reach(first, earliest, step) * step;
        for (; start <= last_start && start <= latest; start += step) {
            long long end = start + step;
            if (end > last_end) break;  // past the calendar's last moment
            bool taken = false;
            for (const auto &b : doctor.busy)
                if (b.first < end && b.second > start) {
                    taken = true;
                    break;
                }
            if (taken) continue;
            long long minute = (start - midnight) / kMinuteUs;
            long long key = ((minute % kDayMinutes) + kDayMinutes) % kDayMinutes;
            if (ends[key] < 0) ends[key] = minute + doctor.duration;
        }
    }
}

py::object list_slots(py::handle session, py::handle doctor_public_id, py::handle date_from, py::handle days,
                           py::handle now, py::handle exclude_appointment_id) {
    py::object moment = now.is_none() ? G("_now_local_naive")() : py::reinterpret_borrow<py::object>(now);
    py::object rules = st.rules.attr("get_rules")(session);
    py::object doctors = G("online_doctors")(session);

    py::list chosen_doctors;
    py::object label;
    if (sup::str_eq(doctor_public_id, "") || sup::str_eq(doctor_public_id, "any")) {
        label = py::str("any");
        if (!sup::truthy(rules["any_doctor_enabled"]) && py::len(doctors) != 1) return refused(label, "doctor_required");
        chosen_doctors = doctors;
    } else {
        py::object found = find_online_doctor(doctors, doctor_public_id);
        if (found.is_none()) return refused(doctor_public_id, "unknown_doctor");
        chosen_doctors.append(found);
        label = sup::getattr(found, n_public_id);
    }

    py::tuple bounds = window(session, moment, rules);
    py::object earliest = bounds[0], latest = bounds[1];
    py::object earliest_day = earliest.attr(n_date.get())();
    py::object first_day = date_from.is_none() ? earliest_day : py::reinterpret_borrow<py::object>(date_from);
    if (sup::less(first_day, earliest_day)) first_day = earliest_day;
    py::object asked = sup::int_or_zero(days);
    long long span = !sup::truthy(asked) ? 1
                     : sup::greater(asked, py::int_(kMaxSlotQueryDays)) ? kMaxSlotQueryDays
                     : sup::less(asked, py::int_(1)) ? 1 : sup::to_ll(asked);
    py::object latest_day = latest.attr(n_date.get())();
    if (chosen_doctors.empty() || sup::greater(first_day, latest_day))
        return py::dict("doctor"_a = label, "days"_a = py::list());
    py::object last_day = sup::plus_or_max(first_day, st.timedelta.call("days"_a = span - 1));
    if (sup::less(latest_day, last_day)) last_day = latest_day;

    py::object combine = G("datetime").attr("combine");
    py::object midnight = G("time")();
    py::object one_day = st.timedelta.call("days"_a = 1);
    py::object range_start = combine(first_day, midnight);
    py::object range_end = sup::plus_or_max(combine(last_day, midnight), one_day);
    py::list ids;
    for (py::handle doctor : chosen_doctors) ids.append(sup::getattr(doctor, n_user_id));
    py::dict busy = busy_by_doctor(session, ids, range_start, range_end, exclude_appointment_id);

    std::vector<Chosen> walkers;
    for (py::handle doctor : chosen_doctors) {
        Chosen c{py::reinterpret_borrow<py::object>(doctor), sup::getattr(doctor, n_user_id), doctor_duration(doctor), {}};
        PyObject *pairs = PyDict_GetItemWithError(busy.ptr(), c.user_id.ptr());
        if (!pairs && PyErr_Occurred()) throw py::error_already_set();
        if (pairs)
            for (py::handle pair : py::handle(pairs))
                c.busy.emplace_back(clock_us(pair[py::int_(0)]), clock_us(pair[py::int_(1)]));
        walkers.push_back(std::move(c));
    }

    const long long earliest_us = clock_us(earliest), latest_us = clock_us(latest);
    const long long last_end_us = clock_us(G("datetime").attr("max"));
    py::list day_entries;
    std::array<long long, kDayMinutes> ends;
    py::object is_clinic_closed = G("is_clinic_closed");
    py::object is_date_closed = st.rules.attr("is_date_closed");
    // the day after the last one is never made: it may lie past the calendar
    for (py::object day = first_day;; day = day + one_day) {
        bool final_day = !sup::less(day, last_day);
        if (sup::truthy(is_clinic_closed(session, day))) {
            if (final_day) break;
            continue;
        }
        ends.fill(-1);
        const long long day_us = clock_us(day);
        for (const Chosen &doctor : walkers) {
            if (sup::truthy(is_date_closed(session, day, doctor.user_id))) continue;
            py::list periods = day_periods(doctor.doctor, day);
            if (doctor.duration <= 0) continue;  // no grid without a positive slot length
            walk_day(doctor, periods, day_us, earliest_us, latest_us, last_end_us, ends);
        }
        py::list times;
        for (long long key = 0; key < kDayMinutes; ++key)
            if (ends[key] >= 0) times.append(py::dict("start"_a = clock_text(key), "end"_a = clock_text(ends[key])));
        if (!times.empty()) day_entries.append(py::dict("date"_a = day.attr("isoformat")(), "times"_a = times));
        if (final_day) break;
    }
    return py::dict("doctor"_a = label, "days"_a = day_entries);
}

}  // namespace

void register_listing(py::module_ &m) {
    sup::def(m,
             "list_slots(session, *, doctor_public_id='', date_from=None, days=7, now=None, "
             "exclude_appointment_id=None)",
             &list_slots,
             "Returns the free booking slots for one online doctor (by public id) or for any doctor\n"
             "('' or 'any', merged by start time): {'doctor', 'days': [{'date', 'times': [{'start',\n"
             "'end'}]}]}, from `date_from` (not before the booking window) over `days` days (1 to the\n"
             "limit), within the window and each doctor's weekly periods, skipping closed days and\n"
             "busy appointments (`exclude_appointment_id` counts as free). A refused listing carries\n"
             "'error': 'doctor_required' (any-doctor booking off with several doctors) or\n"
             "'unknown_doctor'. Raises the database's errors.");
}

}  // namespace availability
