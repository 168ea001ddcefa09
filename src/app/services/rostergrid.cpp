// Clinic calendar: the weekdays on which the clinic is closed (Sunday 0 ..
// Saturday 6), read afresh from the settings store on every call.
#include <sup/module.hpp>
#include <sup/py.hpp>

#include <datetime.h>

namespace {

namespace py = pybind11;

// The three Keep strings are set once in the module's start-up code at the end, and closed_mask
// reads them on each call, so a reading builds no new key, default or separator.
struct State {
    sup::Imported datetime{"datetime"};
    sup::Imported get_setting{"app.gatekit", "get_setting"};
    sup::Imported json_loads{"json", "loads"};
    sup::Keep key, dflt, comma;
};
State st;
sup::Globals G;  // this module's globals: get_setting is read at call time

// Looked up on every closed-weekday reading (bench_rostergrid).
sup::Name n_get_setting{"get_setting"};

constexpr const char *CLOSED_WEEKDAYS_KEY = "appointments.closed_weekdays";
constexpr const char *CLOSED_WEEKDAYS_DEFAULT = "[]";

// The table has a filler at index 0 so that months 1 to 12 index it directly. The month is not
// checked here: weekday_number takes it from a real date. March 2024 gives 59 + 1 = 60.
int days_before_month(int year, int month) {
    static const int cumulative[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return cumulative[month] + (leap && month > 2 ? 1 : 0);
}

// toordinal() % 7: 0001-01-01 (ordinal 1) was a Monday.
int weekday_number(py::handle value) {
    PyObject *v = value.ptr();
    // A datetime passes too, being a subclass of date. The check has to come first, since the
    // PyDateTime_GET macros read the object's fields without checking its type.
    if (!PyDate_Check(v)) {
        PyErr_Format(PyExc_TypeError, "expected a date or datetime, not %.200s", Py_TYPE(v)->tp_name);
        throw py::error_already_set();
    }
    // Years completed before this one, each giving 365 days plus its leap days. For 2024-03-01, y
    // is 2023: 738395 + 505 - 20 + 5 = 738885, then 60 + 1 gives ordinal 738946, whose remainder
    // by 7 is 5, a Friday.
    long long y = PyDateTime_GET_YEAR(v) - 1;
    long long ordinal = 365 * y + y / 4 - y / 100 + y / 400 +
                        days_before_month(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v)) + PyDateTime_GET_DAY(v);
    return static_cast<int>(ordinal % 7);
}

// int(candidate) when that succeeds and lies in 0..6; -1 otherwise.
int weekday_candidate(PyObject *candidate) {
    // Follows Python's int(): the text " 3 " gives 3 and the number 3.9 is cut to 3, while an
    // empty piece or a word raises and is skipped.
    PyObject *n = PyNumber_Long(candidate);
    if (!n) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the
        // caller.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return -1;
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(n, &overflow);
    Py_DECREF(n);
    // -1 is also an ordinary result, so only a pending error makes it a failure. A number too
    // large for long long sets overflow without raising and is ignored below.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || value < 0 || value > 6) return -1;
    return static_cast<int>(value);
}

// Bit n set when weekday n is closed.
unsigned closed_mask(py::handle session) {
    // the module's get_setting, or the imported one where it was removed
    PyObject *fn = PyDict_GetItemWithError(G.dict().ptr(), n_get_setting.ptr());
    if (!fn && PyErr_Occurred()) throw py::error_already_set();
    py::object get_setting = py::reinterpret_borrow<py::object>(fn ? fn : st.get_setting.ptr());
    py::object raw = get_setting(session, st.key.get(), st.dflt.get());
    if (!sup::truthy(raw)) raw = st.dflt.obj();

    py::object candidates;
    // json.loads called directly: a failed parse is the common comma form and
    // is handled without unwinding
    PyObject *parsed = PyObject_CallOneArg(st.json_loads.ptr(), raw.ptr());
    if (parsed) {
        candidates = py::reinterpret_steal<py::object>(parsed);
        // JSON that is no list, such as a lone 3, closes no weekday; it is not split at commas.
        if (!PyList_Check(parsed)) candidates = py::list();
    } else {
        // The text "0,6" arrives here because JSON allows nothing after the first value; it splits
        // into "0" and "6", which give the mask 1 + 64 = 65.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        py::str text = PyUnicode_Check(raw.ptr()) ? py::reinterpret_borrow<py::str>(raw) : sup::to_str(raw);
        candidates = sup::steal(PyUnicode_Split(text.ptr(), st.comma.ptr(), -1));
    }

    unsigned mask = 0;
    // PyList_GET_SIZE does not check its argument, so each branch above must leave a list.
    Py_ssize_t n = PyList_GET_SIZE(candidates.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // the list is ours (fresh from json or split); hold the item anyway
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(candidates.ptr(), i));
        int day = weekday_candidate(item.ptr());
        // A repeated weekday sets the same bit again. The test also keeps -1 out of the shift,
        // where it would be undefined.
        if (day >= 0) mask |= 1u << day;
    }
    return mask;
}

py::object closed_weekdays(py::handle session) {
    unsigned mask = closed_mask(session);
    py::object out = sup::steal(PySet_New(nullptr));
    for (int day = 0; day < 7; ++day) {
        if (!(mask & (1u << day))) continue;
        py::object n = sup::steal(PyLong_FromLong(day));
        if (PySet_Add(out.ptr(), n.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

py::object js_weekday(py::handle value) { return sup::steal(PyLong_FromLong(weekday_number(value))); }

py::object is_clinic_closed(py::handle session, py::handle value) {
    // The date is checked before the setting is read, so a wrong type raises TypeError without
    // calling get_setting.
    int day = weekday_number(value);
    return py::bool_((closed_mask(session) >> day) & 1u);
}

}  // namespace

SUP_MODULE(rostergrid, "Clinic calendar: closed weekdays.") {
    // PyDate_Check works through the pointer this macro fills, so it must run before
    // weekday_number can. The macro returns nothing; a null pointer is the sign of failure.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    G.bind(m);
    // closed_mask looks the function up under this name, so replacing the module attribute takes
    // effect at the next reading.
    m.attr(n_get_setting.get()) = st.get_setting.obj();
    st.key.set(py::str(CLOSED_WEEKDAYS_KEY));
    st.dflt.set(py::str(CLOSED_WEEKDAYS_DEFAULT));
    st.comma.set(py::str(","));

    m.attr("CLOSED_WEEKDAYS_KEY") = CLOSED_WEEKDAYS_KEY;
    m.attr("CLOSED_WEEKDAYS_DEFAULT") = CLOSED_WEEKDAYS_DEFAULT;
    sup::def(m, "closed_weekdays(session)", &closed_weekdays,
             "Returns the set of weekdays the clinic is closed, numbered as JavaScript does (0 Sunday\n"
             "to 6 Saturday), from the closed-weekdays setting: a JSON list, or comma-separated text\n"
             "when it is no JSON; entries outside 0-6 or not numbers are ignored. Raises the setting\n"
             "read's own errors.");
    sup::def(m, "js_weekday(value)", &js_weekday,
             "Returns the weekday of a date or datetime numbered as JavaScript does (0 Sunday to 6\n"
             "Saturday). Raises TypeError for anything else.");
    sup::def(m, "is_clinic_closed(session, value)", &is_clinic_closed,
             "Returns whether the clinic is closed on the weekday of the date or datetime `value`, by\n"
             "closed_weekdays. Raises TypeError when `value` is no date.");
}
