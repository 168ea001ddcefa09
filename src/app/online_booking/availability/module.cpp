// Availability of the online booking page: the doctors offered online and
// the slot text, the slot rules, the overlap test, busy intervals and doctor
// locks, and the free-slot listing.
#include "internal.hpp"

namespace availability {

// Shared by the listing, overlap and slot-rule code; its Appointment, timedelta and similar
// handles are set while the module loads, below.
State st;
sup::Globals G;


namespace {

// Counts days from 1970-01-01 in the Gregorian calendar. The year is shifted to begin in March, so
// a leap day comes last and month lengths follow one formula. For 1970-01-01, y becomes 1969, era
// 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

// Puts dates and naive datetimes on one microsecond scale. A plain date counts as its midnight,
// which lets the listing add period minutes to a day.
long long clock_us(py::handle value) {
    PyObject *o = value.ptr();
    if (!PyDate_Check(o)) {
        sup::raise(PyExc_TypeError, std::string("can't compare datetime.datetime to ") + Py_TYPE(o)->tp_name);
    }
    long long days = days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
    long long us = days * 86400LL * 1000000LL;
    if (PyDateTime_Check(o)) {
        // An aware value has no place on this local clock, so it is refused as Python's own
        // comparison would.
        if (reinterpret_cast<PyDateTime_DateTime *>(o)->hastzinfo && PyDateTime_DATE_GET_TZINFO(o) != Py_None)
            sup::raise(PyExc_TypeError, "can't compare offset-naive and offset-aware datetimes");
        us += (PyDateTime_DATE_GET_HOUR(o) * 3600LL + PyDateTime_DATE_GET_MINUTE(o) * 60LL +
               PyDateTime_DATE_GET_SECOND(o)) * 1000000LL +
              PyDateTime_DATE_GET_MICROSECOND(o);
    }
    return us;
}

}  // namespace availability

using namespace availability;

SUP_MODULE(availability, "Doctors offered online, slot rules, overlaps and doctor locks, and the free-slot listing.") {
    // The date checks and field macros in clock_us go through this API pointer, so it must be
    // loaded before any call.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    G.bind(m);

    sup::bind_names(m, st.datetime, "date datetime time timedelta");
    sup::bind_names(m, st.sqlmodel, "select");
    sup::bind_names(m, st.sqlalchemy, "sql_text=text");
    sup::bind_names(m, st.app_models, "Appointment User");
    sup::bind_names(m, st.app_online_booking_models, "OnlineBookingDoctor");
    sup::bind_names(m, st.gatekit, "_now_local_naive _clinical_users");
    sup::bind_names(m, st.rostergrid, "js_weekday is_clinic_closed");
    // These handles are read back from the module, so the names must be bound first.
    st.Appointment.set(m.attr("Appointment"));
    st.OnlineBookingDoctor.set(m.attr("OnlineBookingDoctor"));
    st.timedelta.set(m.attr("timedelta"));
    st.strptime.set(m.attr("datetime").attr("strptime"));
    m.attr("rules") = st.rules.obj();
    m.attr("edition") = st.edition.obj();

    m.attr("SLOT_FORMAT") = kSlotFormat;
    m.attr("LOCK_TIMEOUT_SECONDS") = kLockTimeoutSeconds;
    m.attr("MAX_SLOT_QUERY_DAYS") = kMaxSlotQueryDays;

    register_doctors(m);
    register_slot_rules(m);
    register_overlaps(m);
    register_listing(m);
}
