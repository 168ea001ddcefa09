// Clock and clinic-zone time: naive UTC now, today's clinic date and the
// clinic-local date/time texts shown to staff and patients.
#include <sup/module.hpp>
#include <sup/py.hpp>

#include <datetime.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

namespace py = pybind11;

// The two Keep fields are empty until the module body fills them, and zone() and utc_now_aware()
// depend on that.
struct State {
    sup::Imported ZoneInfo{"zoneinfo", "ZoneInfo"};
    sup::Imported datetime{"datetime"};
    sup::Keep zone_cache;  // exact zone name -> ZoneInfo
    sup::Keep utc;         // datetime.timezone.utc
};
State st;

// interned: these are read on every conversion of the measured loops
sup::Name n_astimezone{"astimezone"};
sup::Name n_replace{"replace"};
sup::Name n_fromutc{"fromutc"};
sup::Name n_tzinfo{"tzinfo"};

py::object zone(py::handle name) {
    // ZoneInfo instances are immutable and ZoneInfo itself caches by key, so a
    // name resolves to the same rules every time.
    if (PyUnicode_CheckExact(name.ptr())) {
        // Returns a borrowed reference, and NULL both for a miss and for an error, hence the new
        // reference on a hit and the PyErr_Occurred test after it.
        PyObject *hit = PyDict_GetItemWithError(st.zone_cache.ptr(), name.ptr());
        if (hit) return py::reinterpret_borrow<py::object>(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
        // An unknown zone raises here, before anything is stored, so failures are not cached.
        py::object z = sup::steal(PyObject_CallOneArg(st.ZoneInfo.ptr(), name.ptr()));
        // Keeps the cache bounded: once it holds 257 names it is emptied as a whole before the
        // next one goes in. The new zone is held by z and is not affected.
        if (PyDict_Size(st.zone_cache.ptr()) > 256) PyDict_Clear(st.zone_cache.ptr());
        if (PyDict_SetItem(st.zone_cache.ptr(), name.ptr(), z.ptr()) < 0) throw py::error_already_set();
        return z;
    }
    // Anything but an exact str, such as a str subclass with its own hash, bypasses the cache.
    return sup::steal(PyObject_CallOneArg(st.ZoneInfo.ptr(), name.ptr()));
}

py::object utc_now_aware() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    gmtime_r(&ts.tv_sec, &t);
    // struct tm counts years from 1900 and months from 0. The division truncates, so 999999999 ns
    // becomes 999999 and stays within the allowed microseconds.
    return sup::steal(PyDateTimeAPI->DateTime_FromDateAndTime(
        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
        static_cast<int>(ts.tv_nsec / 1000), st.utc.ptr(), PyDateTimeAPI->DateTimeType));
}

py::object utc_now_naive() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    gmtime_r(&ts.tv_sec, &t);
    return sup::steal(PyDateTime_FromDateAndTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                                                 t.tm_min, t.tm_sec, static_cast<int>(ts.tv_nsec / 1000)));
}

// Reads the fields with unchecked macros, so d must be a date or datetime.
py::str date_iso(py::handle d) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", PyDateTime_GET_YEAR(d.ptr()),
                          PyDateTime_GET_MONTH(d.ptr()), PyDateTime_GET_DAY(d.ptr()));
    return py::str(buf, static_cast<size_t>(n));
}

// The date is taken after conversion: 22:30 UTC on 1 March is already 2 March in a zone two hours
// ahead.
py::object today_in(py::handle tz) {
    py::object now = utc_now_aware();
    py::object local = sup::steal(PyObject_CallMethodOneArg(now.ptr(), n_astimezone.ptr(), tz.ptr()));
    return date_iso(local);
}

py::object today_local_iso(py::handle tz_name) {
    try {
        return today_in(zone(tz_name));
    } catch (py::error_already_set &e) {
        // Only ordinary errors lead to the UTC fallback below; the others are passed on.
        if (!sup::is_ordinary(e)) throw;
    }
    return date_iso(utc_now_naive());
}

py::object as_local_aware(py::handle value, py::handle tz_name) {
    // The zone is resolved before the value is looked at, so a bad zone name raises whatever the
    // value is.
    py::object tz = zone(tz_name);
    PyObject *v = value.ptr();
    // The shortcuts hold for exact datetimes only. Subclasses take the path through their own
    // methods further down, so their overrides are respected.
    if (PyDateTime_CheckExact(v)) {
        // A borrowed reference, valid as long as the value is.
        PyObject *tzinfo = PyDateTime_DATE_GET_TZINFO(v);
        if (tzinfo == Py_None) {
            // replace(tzinfo=tz): same fields, fold kept
            return sup::steal(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
                PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v),
                PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v),
                PyDateTime_DATE_GET_MICROSECOND(v), tz.ptr(), PyDateTime_DATE_GET_FOLD(v),
                PyDateTimeAPI->DateTimeType));
        }
        // Tests for the utc singleton by identity; other UTC objects simply take the general
        // astimezone call below. When the target is that same object there is nothing to convert,
        // and astimezone handles it.
        if (tzinfo == st.utc.ptr() && tzinfo != tz.ptr()) {
            // astimezone from UTC: tz.fromutc of the same fields with tz attached
            py::object attached = sup::steal(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
                PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v),
                PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v),
                PyDateTime_DATE_GET_MICROSECOND(v), tz.ptr(), 0, PyDateTimeAPI->DateTimeType));
            // fromutc demands that the datetime already carries tz itself, so the UTC fields are
            // labelled with tz first. 10:00 UTC becomes 12:00 in a zone two hours ahead.
            return sup::steal(PyObject_CallMethodOneArg(tz.ptr(), n_fromutc.ptr(), attached.ptr()));
        }
        return sup::steal(PyObject_CallMethodOneArg(v, n_astimezone.ptr(), tz.ptr()));
    }
    PyObject *raw = PyObject_GetAttr(v, n_tzinfo.ptr());
    if (!raw) {
        // Only a missing attribute is read as "no zone"; any other error from the lookup is passed
        // on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        // A new reference is needed because the steal below takes over one reference in either
        // case.
        raw = Py_NewRef(Py_None);
    }
    py::object tzinfo = py::reinterpret_steal<py::object>(raw);
    if (tzinfo.is_none()) {
        // tzinfo has to be given to replace by keyword, so the call is made with an empty tuple
        // and a dict.
        py::dict kw;
        kw[n_tzinfo.get()] = tz;
        py::object replace = value.attr(n_replace.get());
        return sup::steal(PyObject_Call(replace.ptr(), py::tuple().ptr(), kw.ptr()));
    }
    return sup::steal(PyObject_CallMethodOneArg(v, n_astimezone.ptr(), tz.ptr()));
}

// Bit flags: DATE | TIME is 3 and asks for both parts.
enum Parts { DATE = 1, TIME = 2 };

// Writes two digits and returns the position after them; v must lie in 0 to 99. 7 gives "07".
inline char *put2(char *p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// "%Y-%m-%d", "%I:%M %p" or both joined by a blank, in the C locale.
py::object format_local(py::handle value, py::handle tz_name, int parts) {
    try {
        py::object local = as_local_aware(value, tz_name);
        PyObject *o = local.ptr();
        // A value that is not a datetime may come back as another type. The field macros below
        // would misread it, so its own strftime does the work.
        if (!PyDateTime_Check(o)) {
            const char *fmt = parts == DATE ? "%Y-%m-%d" : parts == TIME ? "%I:%M %p" : "%Y-%m-%d %I:%M %p";
            return sup::steal(PyObject_CallMethod(o, "strftime", "s", fmt));
        }
        int year = PyDateTime_GET_YEAR(o);
        // A time-only text shows no year, so it stays on the fast path for short years too.
        if (year < 1000 && (parts & DATE)) {
            // the platform's %Y may not pad short years; let the interpreter speak
            const char *fmt = parts == DATE ? "%Y-%m-%d" : "%Y-%m-%d %I:%M %p";
            return sup::steal(PyObject_CallMethod(o, "strftime", "s", fmt));
        }
        // The longest text is 10 characters of date, a blank and 8 of time, 19 in all. It is not
        // zero-terminated, which is why the length is taken from p.
        char buf[24];
        char *p = buf;
        if (parts & DATE) {
            // The year is written as two pairs: 2024 gives 20 and 24.
            p = put2(p, year / 100);
            p = put2(p, year % 100);
            *p++ = '-';
            p = put2(p, PyDateTime_GET_MONTH(o));
            *p++ = '-';
            p = put2(p, PyDateTime_GET_DAY(o));
        }
        if (parts == (DATE | TIME)) *p++ = ' ';
        if (parts & TIME) {
            int hour = PyDateTime_DATE_GET_HOUR(o);
            // Hours 0 and 12 both show as 12: 00:05 is "12:05 AM", 12:05 is "12:05 PM" and 13:05
            // is "01:05 PM".
            p = put2(p, hour % 12 == 0 ? 12 : hour % 12);
            *p++ = ':';
            p = put2(p, PyDateTime_DATE_GET_MINUTE(o));
            *p++ = ' ';
            *p++ = hour < 12 ? 'A' : 'P';
            *p++ = 'M';
        }
        Py_ssize_t n = p - buf;
        // A maximum character of 127 gives an ASCII string with one byte per character, so the
        // buffer can be copied in as it is.
        PyObject *out = PyUnicode_New(n, 127);
        if (!out) throw py::error_already_set();
        std::memcpy(PyUnicode_1BYTE_DATA(out), buf, static_cast<size_t>(n));
        return py::reinterpret_steal<py::object>(out);
    } catch (py::error_already_set &e) {
        // Any ordinary error, from the zone lookup to strftime, ends in the empty text below.
        if (!sup::is_ordinary(e)) throw;
    }
    return py::str("");
}

py::object format_clinic_date(py::handle v, py::handle tz) { return format_local(v, tz, DATE); }
py::object format_clinic_time(py::handle v, py::handle tz) { return format_local(v, tz, TIME); }
py::object format_clinic_datetime(py::handle v, py::handle tz) { return format_local(v, tz, DATE | TIME); }

}  // namespace

SUP_MODULE(clockkit, "Clock and clinic-zone time.") {
    // Fills the PyDateTimeAPI pointer that the macros and constructors above go through, so it has
    // to come before any of them runs. On failure the pointer stays null with the error set.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    st.zone_cache.set(py::dict());
    // This is the object that the identity test in as_local_aware compares against.
    st.utc.set(st.datetime.attr("timezone").attr("utc"));

    m.attr("DEFAULT_APP_TIMEZONE") = "Africa/Cairo";
    sup::def(m, "utc_now_naive()", &utc_now_naive,
             "Returns the current UTC time as a naive datetime (no tzinfo), to the microsecond.\n"
             "Raises nothing.");
    sup::def(m, "today_local_iso(tz_name=DEFAULT_APP_TIMEZONE)", &today_local_iso,
             "Returns today's date in the zone `tz_name` as 'YYYY-MM-DD'.\n"
             "A zone name that cannot be loaded falls back to today's UTC date; raises nothing\n"
             "but KeyboardInterrupt and the like.");
    sup::def(m, "_as_local_aware(value, tz_name=DEFAULT_APP_TIMEZONE)", &as_local_aware);
    sup::def(m, "format_clinic_date(value, tz_name=DEFAULT_APP_TIMEZONE)", &format_clinic_date,
             "Returns the date of `value` in the zone `tz_name` as 'YYYY-MM-DD'.\n"
             "A naive datetime is read as already in that zone; an aware one is converted;\n"
             "a date is formatted as it is. Returns '' for None, a value that is no date or\n"
             "an unknown zone: raises nothing but KeyboardInterrupt and the like.");
    sup::def(m, "format_clinic_time(value, tz_name=DEFAULT_APP_TIMEZONE)", &format_clinic_time,
             "Returns the time of `value` in the zone `tz_name` as 'HH:MM AM' (12-hour clock).\n"
             "Zones are read as format_clinic_date reads them. Returns '' for None, a value\n"
             "that is no datetime or an unknown zone: raises nothing but KeyboardInterrupt and\n"
             "the like.");
    sup::def(m, "format_clinic_datetime(value, tz_name=DEFAULT_APP_TIMEZONE)", &format_clinic_datetime,
             "Returns `value` in the zone `tz_name` as 'YYYY-MM-DD HH:MM AM'.\n"
             "Zones are read as format_clinic_date reads them. Returns '' for None, a value\n"
             "that is no datetime or an unknown zone: raises nothing but KeyboardInterrupt and\n"
             "the like.");
}
