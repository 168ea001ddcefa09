// Time rules of an appointment write: the requested range, closed weekdays,
// how far back a start may lie, and the arrival stamp that follows the status.
#include "internal.hpp"

#include <string>

namespace visitbook {

using namespace pybind11::literals;

namespace {

// Checks the times of an appointment and keeps its arrival time in line with its status. The three
// checks are independent of each other: one returns the parsed pair, the other two return None,
// and a broken rule leaves through http_error with status 400. The arrival function raises no HTTP
// error itself; it changes the appointment object in place and leaves the saving to its caller.
constexpr const char *kInvalidRange = "Invalid time range";
constexpr const char *kClosedDay = "اليوم المحدد إجازة أسبوعية للعيادة";

py::object parse_appointment_range(py::handle start_at, py::handle end_at) {
    py::object parse = G("_parse_iso_local");
    py::object start = parse(start_at);
    py::object end = parse(end_at);
    // The comparison has three results: -1 for a Python error, which is passed on, 1 for an end at
    // or before the start, and 0 for a valid range. An end equal to the start is refused.
    int le = PyObject_RichCompareBool(end.ptr(), start.ptr(), Py_LE);
    if (le < 0) throw py::error_already_set();
    if (le) http_error(400, kInvalidRange);
    return py::make_tuple(start, end);
}

py::object ensure_clinic_working_day(py::handle session, py::handle start_at) {
    if (sup::truthy(G("is_clinic_closed")(session, start_at))) http_error(400, kClosedDay);
    return py::none();
}

py::object ensure_backdate_allowed(py::handle session, py::handle start_at, py::handle mode) {
    py::object allowed = G("_setting_int")(session, "appointments.backdate_days", "default"_a = 2, "min_value"_a = 0,
                                           "max_value"_a = 30);
    py::object now = G("_now_local_naive")();
    // A start at or after the present moment passes before any days are counted. Python refuses to
    // order naive and aware datetimes, so `start_at` must be naive like the clock value.
    if (!sup::less(start_at, now)) return py::none();
    // Counts calendar days, not spans of 24 hours. On the 10th with a limit of 2, any hour of the
    // 8th gives 2 and passes, while 23:59 on the 7th gives 3 and is refused. With a limit of 0, an
    // earlier hour of today still passes, since its count is 0.
    py::object days = sup::steal(PyNumber_Subtract(now.attr("date")().ptr(), start_at.attr("date")().ptr()))
                          .attr("days");
    if (sup::greater(days, allowed)) {
        // Any mode other than "create" gets the wording for an edit.
        bool create = sup::equals(mode, py::str("create"));
        std::string message = "لا يمكن ";
        message += create ? "إنشاء" : "تعديل";
        message += " موعد بتاريخ أقدم من ";
        message += sup::utf8(sup::to_str(allowed));
        message += " يوم";
        http_error(400, message);
    }
    return py::none();
}

// str(value or fallback).strip()
py::str stripped_or(py::handle value, py::handle fallback) {
    // The fallback is chosen before trimming, so a value of blanks alone comes back empty and not
    // as the fallback.
    py::handle v = sup::truthy(value) ? value : fallback;
    // The exact type test sends subclasses of str through the general path below, where their own
    // conversion to text applies.
    if (PyUnicode_CheckExact(v.ptr())) {
        // already text: strip only when there is white space at either end
        Py_ssize_t n = PyUnicode_GET_LENGTH(v.ptr());
        // Must come before the two reads, since an empty text has no character at 0 or n - 1.
        if (n == 0) return py::reinterpret_borrow<py::str>(v);
        Py_UCS4 first = PyUnicode_READ_CHAR(v.ptr(), 0), last = PyUnicode_READ_CHAR(v.ptr(), n - 1);
        if (!Py_UNICODE_ISSPACE(first) && !Py_UNICODE_ISSPACE(last)) return py::reinterpret_borrow<py::str>(v);
        return sup::strip(v);
    }
    return sup::strip(sup::to_str(v));
}

void set_arrived(py::handle appointment, py::handle value) { sup::setattr(appointment, n_arrived_at, value); }

// Chooses by the trimmed current status; the previous status matters for Arrived alone. Words are
// compared exactly, including case, so a spelling outside the known ones leaves arrived_at as it
// is.
py::object sync_appointment_arrival_timestamp(py::handle appointment, py::handle previous_status, py::handle now) {
    py::object status = sup::getattr_or(appointment, n_status, n_empty.get());
    py::str current = stripped_or(status, n_scheduled.get());
    // A status of blanks passes the first fallback and is trimmed to nothing; it then counts as
    // Scheduled, which clears the arrival time.
    if (PyUnicode_GET_LENGTH(current.ptr()) == 0) current = py::reinterpret_borrow<py::str>(n_scheduled.get());

    py::str previous = stripped_or(previous_status, n_empty.get());

    auto is = [&](const sup::Name &word) { return PyUnicode_Compare(current.ptr(), word.ptr()) == 0; };
    // The clock is read when a stamp is really needed, and not at all when the caller passes
    // `now`.
    auto stamp = [&]() { return now.is_none() ? G("utc_now_naive")() : py::reinterpret_borrow<py::object>(now); };
    if (is(n_arrived)) {
        // Going from Confirmed to Arrived writes a new time even over an old one; saving an
        // Arrived appointment again keeps the first.
        if (PyUnicode_Compare(previous.ptr(), n_arrived.ptr()) != 0) set_arrived(appointment, stamp());
    } else if (is(n_in_treatment)) {
        // Treatment may start without an Arrived step, so a missing time is filled in here and an
        // existing one is kept.
        if (sup::getattr_or_none(appointment, n_arrived_at).is_none()) set_arrived(appointment, stamp());
    } else if (is(n_scheduled) || is(n_confirmed) || is(n_no_show) || is(n_cancelled)) {
        set_arrived(appointment, py::none());
    }
    return py::none();
}

}  // namespace

void register_time_rules(py::module_ &m) {
    sup::def(m, "parse_appointment_range(start_at, end_at)", &parse_appointment_range,
             "Returns (start, end) of an appointment as naive clinic-local datetimes from ISO texts.\n"
             "Raises HTTPException 400 'Invalid time range' when the end is not after the start, and\n"
             "the ISO parser's 400 for unreadable text.");
    sup::def(m, "ensure_clinic_working_day(session, start_at)", &ensure_clinic_working_day,
             "Returns None when the clinic is open on the day of `start_at`. Raises HTTPException 400\n"
             "(Arabic detail) on a closed weekday.");
    sup::def(m, "ensure_backdate_allowed(session, start_at, mode='create')", &ensure_backdate_allowed,
             "Returns None when `start_at` is not in the past or no more days back than the clinic's\n"
             "backdate setting (0 to 30, default 2). Raises HTTPException 400 (Arabic detail naming\n"
             "the limit; 'create' or an edit by `mode`) otherwise.");
    sup::def(m, "sync_appointment_arrival_timestamp(appointment, previous_status='', *, now=None)",
             &sync_appointment_arrival_timestamp,
             "Keeps an appointment's arrived_at in step with its status: stamped (with `now` or the\n"
             "current UTC time) on becoming Arrived, set if missing while In Treatment, cleared for\n"
             "Scheduled, Confirmed, No Show and Cancelled, kept otherwise. Returns None. Raises\n"
             "nothing ordinary.");
}

}  // namespace visitbook
