// Clinic time zone (settings, host default, process cache), clinic-local and
// UTC conversions, date ranges and the date validators.
#include "internal.hpp"

#include <datetime.h>

#include <tuple>

namespace gatekit {

namespace {

// Finds the clinic's zone name, converts datetimes between clinic-local time and UTC, and checks
// typed dates. A conversion asks _app_tz for the zone, which asks _clinic_timezone_name, which
// reads the clinic.timezone setting and falls back to APP_TIMEZONE or Africa/Cairo. These steps
// call one another through G, so a function rebound in the Python module takes effect at the next
// call. Lookups without a session share the module's _TZ_CACHE. Converted results are naive
// datetimes, so the caller has to track which zone they are in.
py::object fallback_zone_name() {
    py::object name = sup::getattr_or_none(G("settings"), "APP_TIMEZONE");
    if (!sup::truthy(name)) return py::str("Africa/Cairo");
    return name;
}

// The host's engine as it is now: the module's own name when it was rebound,
// otherwise app.db's (which the host may swap at run time).
py::object host_engine() {
    py::object bound = G("engine");
    if (bound.ptr() != st.loaded_engine.ptr()) return bound;
    return st.app_db.attr("engine");
}

py::object read_zone_setting(py::handle session, py::handle fallback) {
    py::object v = G("get_setting_cached")(session, "clinic.timezone", fallback);
    py::str s = sup::strip(sup::str_or_empty(v));
    if (!sup::truthy(s)) return py::reinterpret_borrow<py::object>(fallback);
    return s;
}

// Drops the zone label and leaves the clock digits alone, so a conversion has to call astimezone
// first.
py::object without_zone(py::handle dt) { return dt.attr("replace")("tzinfo"_a = py::none()); }

py::object with_zone(py::handle dt, py::handle tz) { return dt.attr("replace")("tzinfo"_a = tz); }

bool ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// YYYY-M[M]-D[D] with the day existing in that month.
bool parse_ymd(std::string_view s, int &y, int &m, int &d) {
    size_t a = s.find('-');
    if (a == std::string_view::npos) return false;
    size_t b = s.find('-', a + 1);
    if (b == std::string_view::npos) return false;
    std::string_view ys = s.substr(0, a), ms = s.substr(a + 1, b - a - 1), ds = s.substr(b + 1);
    // The length limits and the digit check come before std::stoi, which would throw on letters
    // and accept a sign. A third dash ends up in ds and is refused: 2024-1-2-3 gives the day text
    // 2-3.
    if (ys.size() != 4 || ms.empty() || ms.size() > 2 || ds.empty() || ds.size() > 2) return false;
    if (!ascii_digits(ys) || !ascii_digits(ms) || !ascii_digits(ds)) return false;
    y = std::stoi(std::string(ys));
    m = std::stoi(std::string(ms));
    d = std::stoi(std::string(ds));
    if (m < 1 || m > 12 || d < 1) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int limit = days[m - 1];
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) limit = 29;
    return d <= limit;
}

}  // namespace

py::object clinic_timezone_name(py::handle session) {
    py::object fallback = fallback_zone_name();
    // A caller's session is asked directly, without consulting or refreshing _TZ_CACHE. An
    // ordinary error drops through to the cached path below.
    if (!session.is_none()) {
        try {
            return read_zone_setting(session, fallback);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
    }
    py::object now = G("time").attr("time")();
    py::object cache = G("_TZ_CACHE");
    py::object cached = cache.attr("get")("name");
    if (sup::truthy(cached)) {
        py::object ts = cache.attr("get")("ts");
        if (!sup::truthy(ts)) ts = py::float_(0.0);
        py::object age = sup::steal(PyNumber_Subtract(now.ptr(), ts.ptr()));
        // time.time() counts in seconds, so a name stored 14 seconds ago is returned and one
        // stored 15 seconds ago is read again.
        if (sup::less(age, py::int_(15))) return cached;
    }
    py::object name = fallback;
    try {
        py::object s = G("Session")(host_engine());
        try {
            name = read_zone_setting(s, fallback);
        } catch (...) {
            s.attr("close")();
            throw;
        }
        s.attr("close")();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        name = fallback;
    }
    // The fallback is stored after a failed read as well, so a database that is down is not asked
    // again by each call in the next 15 seconds.
    cache[py::str("name")] = name;
    cache[py::str("ts")] = now;
    return name;
}

py::object app_tz(py::handle session) {
    py::object name = G("_clinic_timezone_name")(session);
    py::object zone_info = G("ZoneInfo");
    try {
        return zone_info(name);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return zone_info("UTC");
}

py::object now_local_naive() {
    py::object tz = G("_app_tz")();
    return without_zone(G("datetime").attr("now")(tz));
}

py::object parse_iso_local(py::handle dt_str) {
    if (!sup::truthy(dt_str) || !sup::truthy(sup::strip(sup::to_str(dt_str)))) http_error(400, "Invalid datetime");
    py::object dt;
    try {
        dt = G("datetime").attr("fromisoformat")(sup::to_str(dt_str));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        http_error(400, "Invalid datetime");
    }
    // A text without an offset is taken as clinic time already. One with an offset is shifted: in
    // a clinic zone of +02:00, 2024-01-10T10:00:00+00:00 becomes a naive 12:00.
    if (sup::getattr_or_none(dt, "tzinfo").is_none()) return dt;
    return without_zone(dt.attr("astimezone")(G("_app_tz")()));
}

py::object date_range_start_end(py::handle from_date, py::handle to_date) {
    py::object parse = G("_parse_iso_local");
    py::object start = parse(from_date);
    py::object end = parse(to_date);
    // A date without a time stands for the whole day, so the end moves to the next midnight:
    // 2024-03-31 gives 2024-04-01 00:00, which works as an exclusive bound.
    if (!sup::str_contains(sup::to_str(to_date), "T")) {
        end = sup::steal(PyNumber_Add(end.ptr(), G("timedelta")("days"_a = 1).ptr()));
    }
    return py::make_tuple(start, end);
}

py::object to_utc_naive(py::handle local_dt) {
    try {
        py::object tz = G("_app_tz")();
        // A zone the value already carries is overwritten, not converted, so the digits must be
        // clinic-local. After an ordinary error the input comes back unshifted.
        return without_zone(with_zone(local_dt, tz).attr("astimezone")(st.utc.get()));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::reinterpret_borrow<py::object>(local_dt);
}

py::object utc_naive_to_local_naive(py::handle utc_dt) {
    try {
        py::object tz = G("_app_tz")();
        return without_zone(with_zone(utc_dt, st.utc.get()).attr("astimezone")(tz));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::reinterpret_borrow<py::object>(utc_dt);
}

py::object date_range_start_end_utc(py::handle from_date, py::handle to_date) {
    py::object pair = G("_date_range_start_end")(from_date, to_date);
    py::object conv = G("_to_utc_naive");
    // Each end is shifted by the offset in force on its own date. At +02:00, 2024-01-10 for both
    // ends gives 2024-01-09 22:00 to 2024-01-10 22:00.
    return py::make_tuple(conv(pair[py::int_(0)]), conv(pair[py::int_(1)]));
}

namespace {

py::object checked_date(py::handle value, py::handle field_label, int &y, int &m, int &d) {
    py::str s = sup::strip(sup::str_or_empty(value));
    if (!parse_ymd(sup::utf8(s), y, m, d)) {
        py::object label = sup::steal(PyObject_Format(field_label.ptr(), nullptr));
        py::object detail = sup::steal(PyUnicode_Concat(label.ptr(), sup::text(" يجب أن يكون بصيغة YYYY-MM-DD").ptr()));
        http_error(400, detail);
    }
    return s;
}

}  // namespace

py::object validate_iso_date(py::handle value, py::handle field_label) {
    int y, m, d;
    return checked_date(value, field_label, y, m, d);
}

py::object validate_date_range(py::handle from_date, py::handle to_date) {
    py::object check = G("validate_iso_date");
    py::object f = check(from_date, "من تاريخ");
    py::object t = check(to_date, "إلى تاريخ");
    // Compare the dates themselves: unpadded texts do not sort as dates.
    int fy, fm, fd, ty, tm, td;
    bool parsed = parse_ymd(sup::utf8(sup::strip(sup::to_str(f))), fy, fm, fd) &&
                  parse_ymd(sup::utf8(sup::strip(sup::to_str(t))), ty, tm, td);
    // As texts, 2024-10-1 sorts before 2024-9-30; as number tuples it comes after and is refused.
    // Equal dates pass. The text comparison serves a rebound validate_iso_date whose result
    // parse_ymd cannot read.
    bool after = parsed ? std::tie(fy, fm, fd) > std::tie(ty, tm, td) : sup::greater(f, t);
    if (after) http_error(400, "تاريخ البداية يجب أن يكون قبل تاريخ النهاية");
    return py::make_tuple(f, t);
}

}  // namespace gatekit
