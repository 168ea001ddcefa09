// Doctor payroll: payroll months and their locks, amount and rate
// normalisation, monthly profile snapshots, payroll totals and the payroll
// documents.
#include <sup/module.hpp>
#include <sup/nullable.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <datetime.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

// Imported objects, read at call time where noted.
struct State {
    sup::Imported datetime{"datetime"};
    sup::Imported re{"re"};
    sup::Imported constants{"app.constants"};
    sup::Imported select{"sqlalchemy", "select"};
    sup::Imported models{"app.models"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported json_dumps{"json", "dumps"};
    sup::Imported json_loads{"json", "loads"};
    sup::Keep month_match;  // _MONTH_RE.match
    // These slots are filled once by the module body at the end of the file. month_window,
    // values_for_month and get_or_create_payroll_profile read them without a check, so the
    // assignments there must stay ahead of any call.
    sup::Keep SystemSetting, DoctorPayrollProfile;
    sup::Keep snapshot_kw;
};
State st;

// Read on every item of the payroll totals (bench_costs).
sup::Name n_is_reversed{"is_reversed"};
sup::Name n_amount{"amount"};
sup::Name n_kind{"kind"};

// Messages of the ValueErrors raised below. Each value has two: one for input that cannot be read
// in the expected form, one for input that reads well but lies outside the allowed range.
constexpr const char *kMonthFormat = "صيغة الشهر يجب أن تكون YYYY-MM";
constexpr const char *kMonthRange = "شهر الرواتب غير صالح";
constexpr const char *kAmountInvalid = "القيمة المالية غير صالحة";
constexpr const char *kAmountPositive = "القيمة المالية يجب أن تكون أكبر من صفر";
constexpr const char *kRateInvalid = "نسبة العمولة غير صالحة";
constexpr const char *kRateRange = "نسبة العمولة يجب أن تكون بين 0 و100";
// Start of the settings key under which a month is frozen, as in
// "payroll.profile_snapshot.7.2024-03". Stored rows are found by this exact text, so changing it
// would make months already frozen fall back to the live profile.
constexpr const char *kSnapshotPrefix = "payroll.profile_snapshot.";

// ---- small readings ---------------------------------------------------------------

// `v or dflt`
py::object or_default(py::handle v, py::handle dflt) {
    // Follows Python truth, so None, 0 and an empty text all give way to the default. The chosen
    // operand itself is returned with a new reference, not a copy.
    return py::reinterpret_borrow<py::object>(sup::truthy(v) ? v : dflt);
}

// The length comes straight from snprintf, which reports the length it wanted to write, so the
// caller's buffer must be large enough for the whole text.
py::str ascii(const char *s, int n) {
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_FromStringAndSize(s, n)));
}

// ---- CRC-32 (zlib's polynomial) -----------------------------------------------------

constexpr std::array<uint32_t, 256> make_crc_table() {
    // Each entry is the checksum step for one byte value, worked out at compile time by eight
    // shifts. For 128, seven shifts leave 1, and the eighth drops that bit and applies the
    // polynomial, so the entry is 0xEDB88320.
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = make_crc_table();

// Gives the same value as zlib.crc32 in Python, for example 0xCBF43926 for "123456789". Bytes are
// read as unsigned because a negative char would disturb the table index. Lock keys derive from
// this result, so processes that are to exclude each other must compute it identically.
uint32_t crc32(const std::string &data) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// ---- months, locks, normalisation ----------------------------------------------------

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Serves as the validator too: lock_month and values_for_month call it only for its errors and
// drop the result. Surrounding blanks are accepted, so " 2024-02 " gives ("2024-02-01",
// "2024-02-29").
py::tuple month_window(py::handle month) {
    py::str text = sup::stripped_str_or_empty(month);
    py::object m = st.month_match.call(text);
    if (m.is_none()) sup::raise_value_error(kMonthFormat);
    py::object year_obj = sup::to_int(m.attr("group")(1));
    long year = PyLong_AsLong(year_obj.ptr());
    if (year == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The pattern admits only 01 to 12 here, which is what keeps the days[mon - 1] lookup below
    // inside the table. A looser pattern would need a range check at this point.
    long mon = PyLong_AsLong(sup::to_int(m.attr("group")(2)).ptr());
    if (year < 1900 || year > 2200) sup::raise_value_error(kMonthRange);
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gains a day by the Gregorian rule: 2024 and 2000 give 29, while 1900 and 2100 give
    // 28 because a century must divide by 400.
    int last = days[mon - 1] + (mon == 2 && leap(year) ? 1 : 0);
    char a[16], b[16];
    int na = std::snprintf(a, sizeof a, "%04ld-%02ld-01", year, mon);
    int nb = std::snprintf(b, sizeof b, "%04ld-%02ld-%02d", year, mon, last);
    return py::make_tuple(ascii(a, na), ascii(b, nb));
}

py::object payroll_month_window(py::handle month) { return month_window(month); }

void lock_month(py::handle session, py::handle doctor_user_id, py::handle month) {
    // Checked before the database is looked at, so a malformed month fails in the same way on
    // every database, including those where no lock is taken.
    month_window(month);
    if (sup::dialect_name(session) != "postgresql") return;
    // Converting first makes 7 and "7" produce the same lock text, such as "7:2024-03".
    py::object doctor = sup::to_int(doctor_user_id);
    std::string source = sup::utf8(sup::to_str(doctor)) + ":" + sup::utf8(sup::to_str(month));
    // The mask keeps the low 31 bits, so the key is a non-negative number that fits a signed
    // 32-bit integer: 0xCBF43926 becomes 0x4BF43926. Two doctor-months whose checksums agree in
    // those bits share a key and merely wait for each other.
    long key = static_cast<long>(crc32(source) & 2147483647u);
    sup::advisory_xact_lock2(session, st.constants.attr("PAYROLL_MONTH_LOCK_NAMESPACE"), py::int_(key));
}

py::object lock_payroll_month(py::handle session, py::handle doctor_user_id, py::handle month) {
    lock_month(session, doctor_user_id, month);
    return py::none();
}

// round(float(value or 0), places); any reading failure raises `invalid`
double read_rounded(py::handle value, int places, const char *invalid) {
    double x;
    try {
        x = sup::float_or_zero(value);
    } catch (py::error_already_set &e) {
        // Only ordinary errors are turned into the payroll message; anything else travels on
        // unchanged.
        if (!sup::is_ordinary(e)) throw;
        sup::raise_value_error(invalid);
    }
    return sup::round_to(x, places);
}

// Rounding comes before the range checks, so they judge the rounded value. With zero allowed,
// -0.004 rounds to zero and passes; with zero refused, 0.004 rounds to 0.0 and is rejected.
double normalize_amount(py::handle value, bool allow_zero) {
    double v = read_rounded(value, 2, kAmountInvalid);
    // Must precede the comparison below: NaN compares false with everything and would otherwise
    // pass as a valid amount.
    if (!std::isfinite(v)) sup::raise_value_error(kAmountInvalid);
    if (v < 0 || (!allow_zero && v <= 0)) sup::raise_value_error(kAmountPositive);
    return v;
}

double normalize_rate(py::handle value) {
    // Four places are kept and the limits apply afterwards, so 100.00004 becomes 100.0 and is
    // accepted, while 100.0001 is refused.
    double v = read_rounded(value, 4, kRateInvalid);
    if (!std::isfinite(v)) sup::raise_value_error(kRateInvalid);
    if (v < 0 || v > 100) sup::raise_value_error(kRateRange);
    return v;
}

py::object normalize_payroll_amount(py::handle value, py::handle allow_zero) {
    return py::float_(normalize_amount(value, sup::truthy(allow_zero)));
}

py::object normalize_commission_rate(py::handle value) { return py::float_(normalize_rate(value)); }

// ---- profile snapshots ----------------------------------------------------------------

py::str snapshot_key(py::handle doctor_user_id, py::handle month) {
    // The doctor is reduced to an integer and the month stripped, so equivalent spellings reach
    // the same row. The month's format is not checked here; values_for_month does that before it
    // asks for a key.
    py::object doctor = sup::to_int(doctor_user_id);
    std::string key = std::string(kSnapshotPrefix) + sup::utf8(sup::to_str(doctor)) + "." +
                      sup::utf8(sup::stripped_str_or_empty(month));
    return sup::text(key);
}

py::object payroll_profile_snapshot_key(py::handle doctor_user_id, py::handle month) {
    return snapshot_key(doctor_user_id, month);
}

// Live and decoded values are both built here, so callers get the same five keys and types
// whichever source applied.
py::dict values_dict(double salary, double target, double rate, bool deduct, bool active) {
    py::dict d("monthly_salary"_a = py::float_(salary), "target_amount"_a = py::float_(target),
               "commission_rate"_a = py::float_(rate), "deduct_doctor_expenses"_a = py::bool_(deduct),
               "is_active"_a = py::bool_(active));
    return d;
}

py::dict live_values(py::handle profile) {
    // A profile without the attribute counts as active. An inactive one yields zeros and no
    // expense deduction whatever its columns hold, and freezing it stores those zeros for the
    // month.
    bool active = sup::truthy(sup::getattr_or(profile, "is_active", Py_True));
    double salary = 0.0, target = 0.0, rate = 0.0;
    if (active) {
        salary = sup::float_or_zero(sup::getattr_or_none(profile, "monthly_salary"));
        target = sup::float_or_zero(sup::getattr_or_none(profile, "target_amount"));
        rate = sup::float_or_zero(sup::getattr_or_none(profile, "commission_rate"));
    }
    bool deduct = active && sup::truthy(sup::getattr_or(profile, "deduct_doctor_expenses", Py_True));
    return values_dict(salary, target, rate, deduct, active);
}

py::object profile_financial_values(py::handle profile) { return live_values(profile); }

// Answers None for a snapshot that cannot be used: text that is no JSON, JSON that is no object,
// or a value the normalisers refuse. The caller treats None like an absent snapshot.
py::object decode_snapshot(py::handle raw) {
    py::object data;
    try {
        data = st.json_loads.call(or_default(raw, py::str("")));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    if (!PyDict_Check(data.ptr())) return py::none();
    py::object get = data.attr("get");
    py::int_ zero(0);
    try {
        // One bad figure rejects the whole snapshot rather than being replaced alone: a stored
        // commission_rate of 120 makes the result None. An absent figure reads as 0, and an absent
        // flag reads as true.
        double salary = normalize_amount(get("monthly_salary", zero), true);
        double target = normalize_amount(get("target_amount", zero), true);
        double rate = normalize_rate(get("commission_rate", zero));
        bool deduct = sup::truthy(get("deduct_doctor_expenses", py::bool_(true)));
        bool active = sup::truthy(get("is_active", py::bool_(true)));
        return values_dict(salary, target, rate, deduct, active);
    } catch (py::error_already_set &e) {
        // The normalisers report bad values as ValueError, so only that means an unusable
        // snapshot. Other errors are passed on and not mistaken for one.
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return py::none();
}

// YYYY-MM-DDTHH:MM:SS of a naive date-time, microseconds dropped
py::str whole_seconds(py::handle dt) {
    PyObject *o = dt.ptr();
    // Objects that are no datetime take the slower Python route. For real ones the fields are read
    // directly, which gives "2024-03-05T09:07:03" for 09:07:03.250 on that day; a time zone, if
    // present, would not appear in the text.
    if (!PyDateTime_Check(o)) return sup::to_str(dt.attr("replace")(py::arg("microsecond") = 0).attr("isoformat")());
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", PyDateTime_GET_YEAR(o),
                          PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), PyDateTime_DATE_GET_HOUR(o),
                          PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o));
    return ascii(buf, n);
}

// Returns (values, from_snapshot, written). A usable snapshot wins over the live profile; without
// one the live values are returned, and they are stored as well when freeze is set.
py::tuple values_for_month(py::handle session, py::handle doctor_user_id, py::handle month, py::handle profile,
                           bool freeze) {
    month_window(month);
    py::str key = snapshot_key(doctor_user_id, month);
    py::object row = session.attr("get")(st.SystemSetting.get(), key);
    if (!row.is_none()) {
        py::object decoded = decode_snapshot(row.attr("value"));
        // Returning here even when freeze is set is what keeps a frozen month fixed: a usable
        // snapshot is not rewritten, so later profile changes do not reach it.
        if (!decoded.is_none()) return py::make_tuple(decoded, true, false);
    }
    py::dict live = live_values(profile);
    if (!freeze) return py::make_tuple(live, false, false);

    // {**live, "frozen_at": ..., "snapshot_version": 1}
    py::dict snapshot;
    // Copied into a second dict so that the two bookkeeping keys go into the stored text only and
    // the returned values keep their five keys.
    for (auto item : live) snapshot[item.first] = item.second;
    snapshot["frozen_at"] = whole_seconds(st.clockkit.attr("utc_now_naive")());
    snapshot["snapshot_version"] = 1;
    // The temporary argument tuple lives until the end of the full expression, so its raw pointer
    // stays valid throughout the call.
    py::object encoded =
        sup::steal(PyObject_Call(st.json_dumps.ptr(), py::make_tuple(snapshot).ptr(), st.snapshot_kw.ptr()));
    if (row.is_none()) {
        row = st.SystemSetting.call(py::arg("key") = key, py::arg("value") = encoded);
    } else {
        // The row exists but its text could not be decoded. It is overwritten in place because its
        // key is already taken and a second row with that key could not be inserted.
        row.attr("value") = encoded;
        row.attr("updated_at") = st.clockkit.attr("utc_now_naive")();
    }
    session.attr("add")(row);
    // Sends the row to the database inside the caller's transaction, so a write error surfaces
    // here. Committing stays with the caller, and a rollback there removes the snapshot as well.
    session.attr("flush")();
    // The second value is true although the figures came from the live profile, because they are
    // now the month's stored values.
    return py::make_tuple(live, true, true);
}

py::object payroll_profile_values_for_month(py::handle session, py::handle doctor_user_id, py::handle month,
                                            py::handle profile, py::handle freeze) {
    return values_for_month(session, doctor_user_id, month, profile, sup::truthy(freeze));
}

// "YYYY-MM" split at the hyphens into exactly two integers
bool split_month(py::handle text, long &year, long &month) {
    // Splits at every hyphen, so "2024-03" gives 2024 and 3 while "2024-03-01" has three parts and
    // is refused. The month's range is not checked.
    py::list parts = py::reinterpret_steal<py::list>(sup::check(PyUnicode_Split(text.ptr(), py::str("-").ptr(), -1)));
    if (PyList_GET_SIZE(parts.ptr()) != 2) return false;
    try {
        year = PyLong_AsLong(sup::to_int(parts[0]).ptr());
        // PyLong_AsLong uses -1 both as a value and as its error mark, so the pending exception
        // decides which it is.
        if (year == -1 && PyErr_Occurred()) throw py::error_already_set();
        month = PyLong_AsLong(sup::to_int(parts[1]).ptr());
        if (month == -1 && PyErr_Occurred()) throw py::error_already_set();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
    return true;
}

// The profile must still hold its old values when this runs, because live_values reads the object
// as it stands. Changing it first would freeze the new terms into past months.
py::object freeze_prior_months(py::handle session, py::handle profile) {
    py::str today = sup::to_str(st.clockkit.attr("today_local_iso")());
    py::str current = py::reinterpret_steal<py::str>(sup::check(PyUnicode_Substring(today.ptr(), 0, 7)));
    py::object created = sup::getattr_or_none(profile, "created_at");
    // Without a creation time the walk starts at the current month, so the loop does not run and
    // the result is 0.
    py::object start = current;
    if (sup::truthy(created)) start = sup::to_str(created.attr("strftime")("%Y-%m"));
    long y, m, cy, cm;
    if (!split_month(start, y, m) || !split_month(current, cy, cm)) return py::int_(0);
    long written = 0;
    // The current month is excluded and stays open to the change. A profile created in 2023-11 and
    // changed in 2024-02 covers 2023-11, 2023-12 and 2024-01; a creation month in the future
    // covers none.
    for (int walked = 0; y < cy || (y == cy && m < cm); ++walked) {
        if (walked >= 1200) break;
        char buf[32];
        int n = std::snprintf(buf, sizeof buf, "%04ld-%02ld", y, m);
        py::str month = ascii(buf, n);
        py::object doctor = sup::to_int(profile.attr("doctor_user_id"));
        // Taken before the snapshot is looked up, so on PostgreSQL two runs cannot both find it
        // missing and both insert it. Months are walked oldest first, so runs for the same doctor
        // ask for their locks in the same order.
        lock_month(session, doctor, month);
        py::tuple r = values_for_month(session, doctor, month, profile, true);
        // The third value tells a new write from a snapshot that was already there, so a second
        // run over the same months normally counts 0.
        if (sup::truthy(r[2])) ++written;
        if (++m > 12) {
            m = 1;
            ++y;
        }
    }
    return py::int_(written);
}

py::object get_or_create_payroll_profile(py::handle session, py::handle doctor_user_id) {
    py::object doctor = sup::to_int(doctor_user_id);
    py::handle cls = st.DoctorPayrollProfile.get();
    // Comparing a mapped column yields an SQL condition, not true or false, so the result is kept
    // as an object and passed to where().
    py::object cond = sup::steal(PyObject_RichCompare(cls.attr("doctor_user_id").ptr(), doctor.ptr(), Py_EQ));
    py::object stmt = st.select.call(cls).attr("where")(cond);
    py::object row = sup::first(session, stmt);
    if (!row.is_none()) return row;
    // Only the doctor is given; the remaining columns take whatever defaults the model defines.
    row = st.DoctorPayrollProfile.call(py::arg("doctor_user_id") = doctor);
    session.attr("add")(row);
    session.attr("flush")();
    return row;
}

// ---- totals -------------------------------------------------------------------------------

// item.get(key, dflt) for a map, getattr(item, key, dflt) otherwise
py::object field(py::handle item, bool map, const sup::Name &key, py::handle dflt) {
    // The direct lookup is limited to exact dicts, since a subclass may define its own get. A key
    // that is present with None returns None, not the default, and the callers read that as false,
    // zero or blank.
    if (map && PyDict_CheckExact(item.ptr())) {
        PyObject *v = PyDict_GetItemWithError(item.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        // A null result means either a missing key or a failed lookup, and only the pending
        // exception tells them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    if (map) return item.attr("get")(key.get(), dflt);
    return sup::getattr_or(item, key, dflt);
}

// max(float(v or 0), 0) as the totals read amounts, before rounding
double clamped(py::handle v) {
    // A negative amount counts as 0, so a negative deduction cannot raise the pay and a negative
    // payment cannot raise what is still due.
    double x = sup::float_or_zero(v);
    return x < 0 ? 0.0 : x;
}

py::object calculate_payroll_totals(py::handle collected_total, py::handle doctor_expenses_total,
                                    py::handle monthly_salary, py::handle target_amount, py::handle commission_rate,
                                    py::handle deduct_doctor_expenses, py::handle adjustments, py::handle payments) {
    using sup::round2;
    // Deliberately not clamped like the figures after it: a negative collection has its own branch
    // below.
    double collected = round2(sup::float_or_zero(collected_total));
    double expenses = round2(clamped(doctor_expenses_total));
    double salary = round2(clamped(monthly_salary));
    double target = round2(clamped(target_amount));
    double rate = normalize_rate(commission_rate);
    double expense_deduction = sup::truthy(deduct_doctor_expenses) ? expenses : 0.0;
    double base;
    if (collected < 0) {
        // Neither target nor expenses are subtracted from a negative collection. With -200
        // collected at 10 percent the commission is -20, which lowers the gross.
        base = collected;
    } else {
        // With 5000 collected, a target of 2000, 500 of deducted expenses and 10 percent, the base
        // is 2500 and the commission 250. With 2000 collected the difference is -500 and the base
        // becomes 0.
        base = round2(collected - target - expense_deduction);
        if (!(base > 0)) base = 0.0;
    }
    double commission = round2(base * rate / 100);

    py::float_ zero(0.0);
    py::str empty("");
    double bonus = 0.0, deductions = 0.0, paid = 0.0;
    if (sup::truthy(adjustments)) {
        for (py::handle item : adjustments) {
            bool map = sup::is_mapping(item);
            if (sup::truthy(field(item, map, n_is_reversed, Py_False))) continue;
            double amount = clamped(field(item, map, n_amount, zero));
            py::str kind = sup::lower(sup::stripped_str_or_empty(field(item, map, n_kind, empty)));
            // Case and surrounding blanks do not matter, so " Bonus " is a bonus. Every other
            // kind, a blank one included, is counted as a deduction.
            if (sup::str_eq(kind, "bonus"))
                bonus += amount;
            else
                deductions += amount;
        }
    }
    if (sup::truthy(payments)) {
        for (py::handle item : payments) {
            bool map = sup::is_mapping(item);
            if (sup::truthy(field(item, map, n_is_reversed, Py_False))) continue;
            paid += clamped(field(item, map, n_amount, zero));
        }
    }
    // Sums are rounded once here, not per item. Salary 3000, commission 250 and bonus 100 give
    // 3350 gross; a deduction of 50 leaves 3300 net, and 1000 paid leaves 2300. Nothing is clamped
    // at this stage, so an overpaid month shows a negative remainder.
    double gross = round2(salary + commission + bonus);
    double total_deductions = round2(deductions);
    double net = round2(gross - total_deductions);
    double paid_total = round2(paid);
    double remaining = round2(net - paid_total);

    // Expenses act only through the commission base and are not part of total_deductions, which
    // equals manual_deduction_total. doctor_expenses_total is reported even when nothing is
    // deducted for it; expense_deduction is then 0.
    py::dict out("collection_base"_a = py::float_(collected), "monthly_salary"_a = py::float_(salary),
                 "target_amount"_a = py::float_(target), "commission_rate"_a = py::float_(rate),
                 "commission_base"_a = py::float_(base), "commission_amount"_a = py::float_(commission),
                 "bonus_total"_a = py::float_(round2(bonus)), "manual_deduction_total"_a = py::float_(total_deductions),
                 "doctor_expenses_total"_a = py::float_(expenses),
                 "expense_deduction"_a = py::float_(round2(expense_deduction)), "gross_due"_a = py::float_(gross),
                 "total_deductions"_a = py::float_(total_deductions), "net_due"_a = py::float_(net),
                 "paid_total"_a = py::float_(paid_total), "remaining_due"_a = py::float_(remaining));
    return out;
}

py::object active_doctor_report_payments(py::handle rows) {
    py::list out;
    if (!sup::truthy(rows)) return out;
    for (py::handle row : rows) {
        // Both flags are needed to drop a row. A reversed original payment stays, and so does a
        // reversal that still stands; a missing flag reads as false.
        bool drop = sup::truthy(sup::getattr_or(row, "is_reversal", Py_False)) &&
                    sup::truthy(sup::getattr_or(row, n_is_reversed, Py_False));
        if (!drop) out.append(row);
    }
    return out;
}

// ---- documents ------------------------------------------------------------------------------

py::object profile_payload(py::handle p) {
    // A row without an id yet shows 0, and null figures show 0.0. target_amount is the only column
    // here that may be absent from the object; any other missing attribute raises.
    py::dict d("id"_a = sup::int_or_zero(p.attr("id")), "doctor_user_id"_a = sup::to_int(p.attr("doctor_user_id")),
               "monthly_salary"_a = py::float_(sup::float_or_zero(p.attr("monthly_salary"))),
               "target_amount"_a = py::float_(sup::float_or_zero(sup::getattr_or(p, "target_amount", py::int_(0)))),
               "commission_rate"_a = py::float_(sup::float_or_zero(p.attr("commission_rate"))),
               "deduct_doctor_expenses"_a = py::bool_(sup::truthy(p.attr("deduct_doctor_expenses"))),
               "is_active"_a = py::bool_(sup::truthy(p.attr("is_active"))),
               "updated_at"_a = sup::iso_datetime_or_none(p.attr("updated_at")));
    return d;
}

py::object adjustment_payload(py::handle r) {
    py::str empty("");
    // The kind is passed on as stored, without the trimming and lowering that the totals apply, so
    // a client may see a different spelling from the one that was matched.
    py::dict d("id"_a = sup::int_or_zero(r.attr("id")), "doctor_user_id"_a = sup::to_int(r.attr("doctor_user_id")),
               "payroll_month"_a = r.attr("payroll_month"), "kind"_a = sup::getattr(r, n_kind),
               "amount"_a = py::float_(sup::float_or_zero(sup::getattr(r, n_amount))),
               "note"_a = or_default(r.attr("note"), empty), "created_at"_a = sup::iso_datetime_or_none(r.attr("created_at")),
               "is_reversed"_a = py::bool_(sup::truthy(sup::getattr(r, n_is_reversed))),
               "reversed_reason"_a = or_default(r.attr("reversed_reason"), empty));
    return d;
}

py::object payment_payload(py::handle r) {
    py::str empty("");
    // A null or blank method is shown as "Cash" and null notes or reasons as empty text, so
    // clients receive no null in those fields.
    py::dict d("id"_a = sup::int_or_zero(r.attr("id")), "doctor_user_id"_a = sup::to_int(r.attr("doctor_user_id")),
               "payroll_month"_a = r.attr("payroll_month"), "paid_date"_a = r.attr("paid_date"),
               "amount"_a = py::float_(sup::float_or_zero(sup::getattr(r, n_amount))),
               "method"_a = or_default(r.attr("method"), py::str("Cash")), "note"_a = or_default(r.attr("note"), empty),
               "created_at"_a = sup::iso_datetime_or_none(r.attr("created_at")),
               "is_reversed"_a = py::bool_(sup::truthy(sup::getattr(r, n_is_reversed))),
               "reversed_reason"_a = or_default(r.attr("reversed_reason"), empty));
    return d;
}

}  // namespace

SUP_MODULE(clinicianwage, "Doctor payroll months, profile snapshots, totals and documents.") {
    PyDateTime_IMPORT;
    // The import macro reports failure only by leaving this pointer null with an exception set.
    // The date-time macros in whole_seconds read through the pointer, so loading must stop here if
    // it is missing.
    if (!PyDateTimeAPI) throw py::error_already_set();
    py::object month_re = st.re.attr("compile")(sup::text("^(\\d{4})-(0[1-9]|1[0-2])$"));
    st.month_match.set(month_re.attr("match"));
    py::object models = st.models.obj();
    st.SystemSetting.set(models.attr("SystemSetting"));
    st.DoctorPayrollProfile.set(models.attr("DoctorPayrollProfile"));
    st.snapshot_kw.set(py::dict("ensure_ascii"_a = false, "sort_keys"_a = true));

    // Exposes the pattern to Python for reading. month_window uses the match method kept above, so
    // assigning another pattern to this attribute does not change what it accepts.
    m.attr("_MONTH_RE") = month_re;
    sup::def(m, "payroll_month_window(month)", &payroll_month_window,
             "Returns the first and last day of a payroll month 'YYYY-MM' as ('YYYY-MM-01',\n"
             "'YYYY-MM-<last>'). Raises ValueError (Arabic message) for another format or a year\n"
             "outside 1900-2200.");
    sup::def(m, "lock_payroll_month(session, doctor_user_id, month)", &lock_payroll_month,
             "Takes the transaction lock of one doctor's payroll month on PostgreSQL (nothing on other\n"
             "databases), so payroll changes of that month run one at a time. Returns None. Raises\n"
             "ValueError (Arabic message) for a bad month, ValueError or TypeError for a doctor id\n"
             "int() refuses.");
    sup::def(m, "normalize_payroll_amount(value, *, allow_zero=True)", &normalize_payroll_amount,
             "Returns a payroll amount as a float rounded to 2 places ('' and None read as 0). Raises\n"
             "ValueError (Arabic message) for a value that is no finite number, a negative one, or\n"
             "zero when `allow_zero` is false.");
    sup::def(m, "normalize_commission_rate(value)", &normalize_commission_rate,
             "Returns a commission rate as a float percentage rounded to 4 places. Raises ValueError\n"
             "(Arabic message) for a value that is no finite number or is outside 0-100.");
    // The C++ functions declare no defaults of their own; defaults such as freeze=False and the
    // keyword-only marks exist only in these signature texts.
    sup::def(m, "_payroll_profile_snapshot_key(doctor_user_id, month)", &payroll_profile_snapshot_key);
    sup::def(m, "_profile_financial_values(profile)", &profile_financial_values);
    sup::def(m, "_decode_profile_snapshot(raw)", &decode_snapshot);
    sup::def(m, "payroll_profile_values_for_month(session, doctor_user_id, month, profile, *, freeze=False)",
             &payroll_profile_values_for_month,
             "Returns (values, from_snapshot, written) of the salary, target, commission rate, expense\n"
             "deduction and active flag that apply to a doctor's month: the month's frozen snapshot\n"
             "when one is stored, else the live profile (all zero while inactive). With `freeze` and\n"
             "no snapshot yet, the live values are stored as the snapshot (flushed, not committed) and\n"
             "`written` is True. Raises ValueError (Arabic message) for a bad month.");
    sup::def(m, "freeze_prior_payroll_months_before_profile_change(session, profile)", &freeze_prior_months,
             "Before a profile changes, freezes the values of every earlier month since the profile was\n"
             "created that has no snapshot yet, each under its month lock (at most 1200 months).\n"
             "Returns how many snapshots were written. Raises the database's errors.");
    sup::def(m, "get_or_create_payroll_profile(session, doctor_user_id)", &get_or_create_payroll_profile,
             "Returns the doctor's payroll profile, adding a new default one (flushed, not committed)\n"
             "when there is none. Raises ValueError or TypeError for an id int() refuses.");
    sup::def(m,
             "calculate_payroll_totals(*, collected_total, doctor_expenses_total, monthly_salary, "
             "target_amount=0.0, commission_rate, deduct_doctor_expenses, adjustments, payments)",
             &calculate_payroll_totals,
             "Computes a doctor's month: commission on what was collected beyond the target (less the\n"
             "doctor's expenses when deducted; a negative collection is the base itself), salary,\n"
             "bonuses and manual deductions from the unreversed adjustments, and what the unreversed\n"
             "payments already paid. Returns the totals dict (collection_base, commission_base,\n"
             "commission_amount, bonus_total, manual_deduction_total, expense_deduction, gross_due,\n"
             "total_deductions, net_due, paid_total, remaining_due, ...), to the cent. Raises\n"
             "ValueError (Arabic message) for a commission rate normalize_commission_rate refuses.");
    sup::def(m, "active_doctor_report_payments(rows)", &active_doctor_report_payments,
             "Returns the payments of a doctor report without the reversal rows that were themselves\n"
             "reversed. Raises nothing ordinary.");
    sup::def(m, "profile_payload(profile)", &profile_payload,
             "Returns a payroll profile as the API shows it: id, doctor_user_id, monthly_salary,\n"
             "target_amount, commission_rate, deduct_doctor_expenses, is_active, updated_at. Raises\n"
             "ValueError or TypeError for a doctor id int() refuses.");
    sup::def(m, "adjustment_payload(row)", &adjustment_payload,
             "Returns a payroll adjustment as the API shows it: id, doctor, month, kind, amount, note,\n"
             "created_at, is_reversed and reversed_reason. Raises ValueError or TypeError for a doctor\n"
             "id int() refuses.");
    sup::def(m, "payment_payload(row)", &payment_payload,
             "Returns a payroll payment as the API shows it: id, doctor, month, paid_date, amount,\n"
             "method ('Cash' when blank), note, created_at, is_reversed and reversed_reason. Raises\n"
             "ValueError or TypeError for a doctor id int() refuses.");
}
