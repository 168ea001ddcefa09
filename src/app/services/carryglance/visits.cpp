// Appointments and patients of the portable dashboard: today's list with its
// status counts, the weekly activity and the month's no-shows; the patient
// counts, the daily series of new patients and their list.
#include "internal.hpp"

#include <set>

namespace carryglance {

namespace {

// Combines the date with a no-argument time, which is 00:00, so a calendar day becomes a bound
// that can be compared with start_at.
py::object midnight(py::handle day) { return st.datetime.attr("combine")(day, st.time.call()); }

// The range is half-open: a visit at exactly start is in, one at exactly end is not, so
// back-to-back ranges never share a row. The id breaks ties between equal start times and keeps
// the order repeatable.
py::list appointments_between(py::handle session, py::handle start, py::handle end) {
    py::object Appointment = G("Appointment");
    py::object at = Appointment.attr("start_at");
    py::object stmt = sup::where(G("select")(Appointment), {sup::compare(at, start, Py_GE), sup::compare(at, end, Py_LT)});
    stmt = stmt.attr("order_by")(at.attr("asc")(), Appointment.attr("id").attr("asc")());
    return sup::all(session, stmt);
}

// status_word has already folded case and collapsed blanks, so " No  Show " arrives here as "no
// show". The three spellings are the same ones register_visits maps to "No-show"; a new spelling
// has to be added in both places, or the month's count and the status counts will differ.
bool is_no_show(py::handle status) {
    py::str word = status_word(status, py::str(""));
    return sup::str_eq(word, "no-show") || sup::str_eq(word, "no show") || sup::str_eq(word, "noshow");
}

// Maps known spellings to one display form and leaves the rest as stored, only stripped:
// "canceled" gives "Cancelled", while " On hold " gives "On hold". A missing or empty status
// counts as "Scheduled".
py::str canonical_status(py::handle appointment) {
    py::object raw = sup::getattr_or(appointment, "status", py::none());
    py::str stored = sup::strip(sup::truthy(raw) ? sup::to_str(raw) : py::str("Scheduled"));
    // A status made only of blanks is truthy and passes the line above, then strips down to
    // nothing, so the default has to be applied a second time.
    if (!PyUnicode_GetLength(stored.ptr())) stored = py::str("Scheduled");
    py::object alias = st.status_aliases.attr("get")(status_word(stored, py::str("")));
    return alias.is_none() ? stored : py::str(alias);
}

// str(getattr(obj, name, None) or "")
py::str attr_text(py::handle obj, const char *name) {
    return sup::str_or_empty(sup::getattr_or(obj, name, py::none()));
}

// Both patient and doctor may be None, when the id is missing or matched no row. The row then
// still carries every key, with a dash for the name, so readers need no check for absent fields.
py::dict appointment_row(py::handle a, py::handle status, py::handle patient, py::handle doctor) {
    long long id = sup::ll_or_zero(sup::getattr_or(a, "id", py::int_(0)));
    py::str start_at = iso_or_empty(sup::getattr_or(a, "start_at", py::none()));
    py::str end_at = iso_or_empty(sup::getattr_or(a, "end_at", py::none()));
    py::str visit_type = attr_text(a, "visit_type"), notes = attr_text(a, "notes");
    long long patient_id = sup::ll_or_zero(sup::getattr_or(a, "patient_id", py::int_(0)));
    py::object name = patient.is_none() ? py::object(py::str("")) : attr_text(patient, "full_name");
    py::object file_no = patient.is_none() ? py::none() : sup::getattr_or(patient, "global_file_no", py::none());
    py::object phone = patient.is_none() ? py::str("") : attr_text(patient, "phone");
    long long doctor_user_id = sup::ll_or_zero(sup::getattr_or(a, "doctor_user_id", py::int_(0)));
    py::object doctor_name = py::str("—");
    if (!doctor.is_none()) {
        doctor_name = attr_text(doctor, "full_name");
        // The login name stands in for a doctor whose full name is blank.
        if (!sup::truthy(doctor_name)) doctor_name = attr_text(doctor, "username");
    }
    return py::dict("id"_a = py::int_(id), "start_at"_a = start_at, "end_at"_a = end_at, "status"_a = status,
                    "visit_type"_a = visit_type, "notes"_a = notes, "patient_id"_a = py::int_(patient_id),
                    "patient_name"_a = sup::truthy(name) ? name : py::str("—"), "patient_file_no"_a = file_no,
                    "patient_phone"_a = phone, "doctor_user_id"_a = py::int_(doctor_user_id),
                    "doctor_name"_a = doctor_name);
}

// {int(id): row} of `model` rows with ids in `ids`, one query, none for no ids
py::dict load_by_ids(py::handle session, py::handle model, const std::set<long long> &ids) {
    py::dict out;
    if (ids.empty()) return out;
    // The set has already dropped duplicates, so each id goes into the IN list once, in ascending
    // order. An id without a row is simply absent from the result, and the caller's get then
    // yields None.
    py::list sorted;
    for (long long id : ids) sorted.append(py::int_(id));
    for (py::handle row : sup::all(session, sup::where(G("select")(model), {model.attr("id").attr("in_")(sorted)})))
        out[py::int_(sup::ll_or_zero(row.attr("id")))] = row;
    return out;
}

// Counts only days the bucket already holds. A visit on a closed weekday or outside the range is
// dropped here instead of adding a new day to the series.
void add_one(py::dict &bucket, py::handle day, long long n = 1) {
    if (bucket.contains(day)) bucket[day] = py::int_(sup::ll_or_zero(bucket[day]) + n);
}

// Builds the key that add_one looks up: a start of 2024-03-05 14:30 gives "2024-03-05". A missing
// start gives an empty key.
py::str start_day(py::handle a) {
    py::object at = sup::getattr_or(a, "start_at", py::none());
    return sup::truthy(at) ? py::str(at.attr("date")().attr("isoformat")()) : py::str("");
}

}  // namespace

// Two queries feed the result: week start to the end of today, and month start to the end of
// today. The first serves both today's list and the weekly series, so week_start_date must not lie
// after today_date, or today's visits would be missing.
py::dict appointment_projection(py::handle session, py::handle week_start_date, py::handle month_start_date,
                                py::handle today_date, py::handle excluded) {
    py::object week_start = midnight(week_start_date), day_start = midnight(today_date);
    // The next midnight serves as an exclusive end, which takes in visits up to the last moment of
    // today.
    py::object day_end = day_start + st.one_day.obj(), month_start = midnight(month_start_date);

    py::list week = appointments_between(session, week_start, day_end);
    py::list today;
    std::set<long long> patient_ids, doctor_ids;
    // Picks today's visits out of the week's list, keeping its order by start and id, and collects
    // the ids so that patients and doctors load in one query each instead of one per row.
    for (py::handle a : week) {
        py::object at = a.attr("start_at");
        if (!sup::compare_bool(at, day_start, Py_GE) || !sup::compare_bool(at, day_end, Py_LT)) continue;
        today.append(a);
        long long pid = sup::ll_or_zero(sup::getattr_or(a, "patient_id", py::int_(0)));
        long long did = sup::ll_or_zero(sup::getattr_or(a, "doctor_user_id", py::int_(0)));
        // ll_or_zero turns a missing id into 0. Such ids are not looked up, so the later get finds
        // nothing and the row falls back to its placeholders.
        if (pid > 0) patient_ids.insert(pid);
        if (did > 0) doctor_ids.insert(did);
    }
    py::dict patients = load_by_ids(session, G("Patient"), patient_ids);
    py::dict doctors = load_by_ids(session, G("User"), doctor_ids);

    // The six known statuses start at zero so that they appear even on an empty day. Any other
    // status adds its own key in the loop below.
    py::dict counts("Scheduled"_a = 0, "Confirmed"_a = 0, "Arrived"_a = 0, "Completed"_a = 0, "Cancelled"_a = 0,
                    "No-show"_a = 0);
    py::list rows;
    for (py::handle a : today) {
        py::str status = canonical_status(a);
        counts[status] = py::int_(sup::ll_or_zero(counts.attr("get")(status, 0)) + 1);
        py::object patient = patients.attr("get")(py::int_(sup::ll_or_zero(sup::getattr_or(a, "patient_id", py::int_(0)))));
        py::object doctor = doctors.attr("get")(py::int_(sup::ll_or_zero(sup::getattr_or(a, "doctor_user_id", py::int_(0)))));
        rows.append(appointment_row(a, status, patient, doctor));
    }

    // Weekly activity counts visits of every status, cancelled ones included, but leaves out the
    // excluded weekdays.
    py::dict weekly = day_bucket(week_start_date, today_date, excluded, true);
    for (py::handle a : week) add_one(weekly, start_day(a));

    // The empty set means no weekday is left out, so a no-show on a normally closed day still gets
    // counted.
    py::dict no_show_daily = day_bucket(month_start_date, today_date, py::set(), true);
    std::set<long long> no_show_patients;
    // The month needs its own query because it can begin before or after the week does.
    for (py::handle a : appointments_between(session, month_start, day_end)) {
        if (!is_no_show(sup::getattr_or(a, "status", py::str("")))) continue;
        add_one(no_show_daily, start_day(a));
        // The headline figure counts distinct patients, the daily series counts visits: one
        // patient missing three visits adds 3 to the series but 1 to no_show_count.
        long long pid = sup::ll_or_zero(sup::getattr_or(a, "patient_id", py::int_(0)));
        if (pid > 0) no_show_patients.insert(pid);
    }

    return py::dict("rows"_a = rows, "status_counts"_a = counts,
                    "weekly"_a = dashboard::rows_from_bucket(weekly, py::str("count")),
                    "no_show_count"_a = py::int_(no_show_patients.size()),
                    "no_show_daily"_a = dashboard::rows_from_bucket(no_show_daily, py::str("count")));
}

// Unlike the appointment ranges, both ends are inclusive here, so patients added on today's date
// are counted.
py::dict patient_projection(py::handle session, py::handle month_start, py::handle week_start, py::handle today,
                            py::handle excluded) {
    py::object Patient = G("Patient"), select = G("select");
    py::object archived = Patient.attr("is_archived"), added = Patient.attr("added_date");
    // In SQL, NULL = false is not true, so rows whose archive flag was never set need the separate
    // IS NULL test to count as active.
    py::object active = G("or_")(sup::compare(archived, py::bool_(false), Py_EQ), archived.attr("is_")(py::none()));
    auto added_count = [&](py::handle from) {
        py::object stmt = sup::where(select(G("func").attr("count")(Patient.attr("id"))),
                                     {active, sup::compare(added, from, Py_GE), sup::compare(added, today, Py_LE)});
        return sup::ll_or_zero(sup::scalar(session, stmt));
    };
    long long active_total = sup::ll_or_zero(sup::scalar(session, sup::where(select(G("func").attr("count")(Patient.attr("id"))), {active})));

    py::object stmt = sup::where(select(Patient), {active, sup::compare(added, month_start, Py_GE),
                                                   sup::compare(added, today, Py_LE)});
    // month_new is the length of this list, so the figure and the rows cannot disagree.
    py::list month = sup::all(session, stmt.attr("order_by")(added.attr("desc")(), Patient.attr("id").attr("desc")()));
    py::dict daily = day_bucket(date_of(month_start), date_of(today), excluded, true);
    py::list rows;
    for (py::handle p : month) {
        py::object added_date = sup::getattr_or(p, "added_date", py::none());
        // A patient added on an excluded weekday stays in the rows and in month_new but not in the
        // series, so the daily counts can add up to less than month_new.
        add_one(daily, day_of(added_date));
        py::object file_no = sup::getattr_or(p, "global_file_no", py::none());
        long long id = sup::ll_or_zero(sup::getattr_or(p, "id", py::int_(0)));
        py::object full_name = sup::getattr_or(p, "full_name", py::none());
        py::object phone = sup::getattr_or(p, "phone", py::none());
        rows.append(py::dict("id"_a = py::int_(id), "file_no"_a = file_no, "global_file_no"_a = file_no,
                             "file_no_pending"_a = py::bool_(file_no.is_none()), "full_name"_a = full_name,
                             "phone"_a = phone, "added_date"_a = sup::truthy(added_date) ? added_date : py::str("")));
    }
    // Counted by a query of its own, since the week can begin before the month: with a week from
    // 28 February and a month from 1 March, the month's list would lack the first days.
    long long week_new = added_count(week_start);
    return py::dict("active_total"_a = py::int_(active_total), "month_new"_a = py::int_(PyList_GET_SIZE(month.ptr())),
                    "week_new"_a = py::int_(week_new), "daily"_a = dashboard::rows_from_bucket(daily, py::str("count")),
                    "rows"_a = rows);
}

namespace {

py::object appointment_projection_fn(py::handle s, py::handle w, py::handle m, py::handle t, py::handle ex) {
    return appointment_projection(s, w, m, t, ex);
}
// Month comes before week here, the reverse of the appointment projection. All arguments are plain
// handles, so the compiler would not catch a swap.
py::object patient_projection_fn(py::handle s, py::handle m, py::handle w, py::handle t, py::handle ex) {
    return patient_projection(s, m, w, t, ex);
}

}  // namespace

void register_visits(py::module_ &m) {
    // Keys must be in the form status_word produces, lower-case with single blanks, or
    // canonical_status will never match them.
    st.status_aliases.set(py::dict("scheduled"_a = "Scheduled", "confirmed"_a = "Confirmed", "arrived"_a = "Arrived",
                           "completed"_a = "Completed", "cancelled"_a = "Cancelled", "canceled"_a = "Cancelled",
                           "no-show"_a = "No-show", "no show"_a = "No-show", "noshow"_a = "No-show"));
    sup::def(m, "_appointment_projection(session, week_start_date, month_start_date, today_date, excluded)",
             &appointment_projection_fn);
    sup::def(m, "_patient_projection(session, month_start, week_start, today, excluded)", &patient_projection_fn);
}

}  // namespace carryglance
