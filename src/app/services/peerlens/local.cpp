// Report answers from this server's own data. The producers (the host's route
// functions, the collections readers, the live snapshot) are looked up when
// their report is asked for; two answers are computed here: the income of the
// last seven days and the appointments of a window of at most 31 days, which
// reads each patient and each doctor once per call.
#include "internal.hpp"

#include <shared/money/collected.hpp>
#include <shared/money/storedbound.hpp>
#include <sup/orm.hpp>

#include <map>

namespace peerlens {

namespace {

// params.get(key, fallback)
py::object param_or(py::handle params, const char *key, py::handle fallback) { return params.attr("get")(key, fallback); }
// params[key]
py::object param(py::handle params, const char *key) { return params[py::str(key)]; }

// Keeps the first 30 rows in the order they were given and reduces each to four fields, so the
// other columns of the patient list do not leave this function. An empty or None result gives an
// empty list.
py::dict patient_search(py::handle found) {
    py::list rows;
    if (sup::truthy(found)) {
        for (py::handle row : found) {
            // Tested before a row is added, so the list ends at exactly 30 and the rest is not
            // walked through.
            if (py::len(rows) == 30) break;
            rows.append(py::dict("id"_a = sup::mapping_get(row, "id"),
                                 "full_name"_a = sup::mapping_get(row, "full_name"),
                                 "file_no"_a = sup::mapping_get(row, "file_no"),
                                 "phone"_a = sup::mapping_get(row, "phone")));
        }
    }
    return py::dict("patients"_a = rows);
}

// Picks the producer by comparing the report's name with the catalogue's keys. It expects params
// from clean_report_request, which fills in each declared parameter: those read with param() raise
// KeyError when absent, those read with param_or() fall back to a value.
py::object compute_local_report(py::handle session, py::handle report, py::handle params) {
    auto is = [&](const char *name) { return sup::str_eq(report, name); };
    if (is("finance_live"))
        return st.tillscope.attr("compute_local_finance_live_snapshot")(session);
    if (is("income_today")) return st.ledgerlens.attr("collections_today")(session);
    if (is("income_month")) return st.ledgerlens.attr("month_to_date")(session);
    // The two reports computed in this file are called through the module's globals, like the
    // other registered helpers.
    if (is("income_trend")) return G("_income_trend")(session);
    if (is("patients_search"))
        return patient_search(st.patients.attr("list_patients")(
            "q"_a = param_or(params, "q", py::str("")), "include_archived"_a = false, "session"_a = session));
    if (is("patient_statement"))
        return st.finance_transactions.attr("patient_statement_compact")(
            "patient_id"_a = param(params, "patient_id"), "from_date"_a = param(params, "from_date"),
            "to_date"_a = param(params, "to_date"), "session"_a = session);
    // Blank dates are allowed for this report and are passed on as ''. A lab_id of 0 is what a
    // blank id was cleaned to.
    if (is("labs_ledger"))
        return st.finance_labs.attr("lab_ledger")(
            "lab_id"_a = param_or(params, "lab_id", py::int_(0)), "include_pending"_a = true, "page"_a = 1,
            "per_page"_a = 0, "start_date"_a = param_or(params, "start_date", py::str("")),
            "end_date"_a = param_or(params, "end_date", py::str("")), "session"_a = session);
    if (is("doctors")) {
        py::object range = st.finance_reports.attr("_validate_report_date_range")(
            param(params, "from_date"), param(params, "to_date"));
        // The validator's result may be any iterable; turning it into a tuple allows the length to
        // be checked before use. The two messages are those of Python's own unpacking into two
        // names: three values give "too many values", a single one gives "expected 2, got 1".
        py::tuple pair = py::tuple(range);
        if (py::len(pair) != 2)
            throw py::value_error(py::len(pair) > 2 ? "too many values to unpack (expected 2)"
                                                    : "not enough values to unpack (expected 2, got " +
                                                          std::to_string(py::len(pair)) + ")");
        // The first three arguments and the session are passed by position, so their order must
        // match the producer's signature.
        py::object doctors = st.finance_reports.attr("_report_doctors_core")(
            pair[0], pair[1], param_or(params, "doctor_id", py::int_(0)), session);
        return py::dict("doctors"_a = doctors);
    }
    // The list is wrapped in a dict so that this report, like the doctors report, answers with a
    // named field.
    if (is("expenses"))
        return py::dict("expenses"_a = st.finance_admin.attr("list_expenses")(
                            "from_date"_a = param(params, "from_date"), "to_date"_a = param(params, "to_date"),
                            "include_pending"_a = true, "session"_a = session));
    if (is("appointments"))
        return G("_appointments")(session, param(params, "from_date"), param(params, "to_date"));
    // Reached when no name matched. A catalogue entry without a branch above would pass the
    // cleaning and end here.
    sup::raise_value_error("invalid_report");
}

// Adds up the payments per day in a dict keyed by date text and then builds the answer from the
// calendar, not from the rows, so a day without payments still appears with 0.
py::object income_trend(py::handle session) {
    py::object today = G("date").attr("today")();
    // Six days back, because both ends count: with today 2024-03-10 the first day is 2024-03-04,
    // which makes seven days.
    py::object first = today - st.timedelta.call("days"_a = 6);
    py::dict totals;  // payment date text -> running total
    // The database pre-filters by the counting rule, what was collected
    // (neither voided nor of a voided invoice) and the seven days; the rules
    // of the payment row are applied again here, so only rows that could
    // count are read.
    py::object Payment = model("Payment");
    py::object day_col = sup::getattr(Payment, "payment_date");
    py::object stmt = money::where_collected(money::kept_collections(money::Select(st.select.get()), money::PaymentModel(Payment)),
                                             money::PaymentModel(Payment), money::InvoiceModel(model("Invoice")))
                          .attr("where")(day_col.attr("__ge__")(first), day_col.attr("__le__")(today));
    for (py::handle payment : sup::exec_all(session, stmt)) {
        if (!money::is_kept_collection(payment) || !money::counts_in_figures(sup::getattr_or_none(payment, "voided_at")))
            continue;
        double amount = money::stored::figure(sup::getattr(payment, "amount"), "payment", sup::getattr_or_none(payment, "id"), "amount");
        // The totals are looked up again below by isoformat() text, so the key must have the same
        // form; str() of a Python date gives the same YYYY-MM-DD.
        py::str key = sup::to_str(sup::getattr(payment, "payment_date"));
        py::object sum = sup::mapping_get(totals, key);
        // The running sum stays unrounded and is rounded once in the answer, so rounding errors of
        // single payments do not add up.
        totals[key] = py::float_((sum.is_none() ? 0.0 : sup::to_double(sum)) + amount);
    }
    py::list days;
    // Counts down from 6 to 0, which puts the oldest day first and today last. For today
    // 2024-03-10 the first entry is 2024-03-04 with the label 04/03.
    for (int back = 6; back >= 0; --back) {
        py::object day = today - st.timedelta.call("days"_a = back);
        py::str iso = py::str(day.attr("isoformat")());
        py::object sum = sup::mapping_get(totals, iso);
        days.append(py::dict("date"_a = iso, "label"_a = day.attr("strftime")("%d/%m"),
                             "total"_a = sup::round2(sum.is_none() ? 0.0 : sup::to_double(sum))));
    }
    return py::dict("days"_a = days);
}

// A per-call map of rows by primary key: each id read once.
struct Lookup {
    // The model class handed to session.get. Each Lookup serves one model, since the same id can
    // exist in two tables.
    py::object model;
    py::dict rows;
    py::object get(py::handle session, py::handle id) {
        // Tests for the key and not for the value, because an id without a row is stored as None;
        // a repeated missing id is then not read again.
        if (sup::contains(rows, id)) return rows[id];
        py::object row = session.attr("get")(model, id);
        rows[id] = row;
        return row;
    }
};

// Works on a half-open window from midnight of from_date up to, but not including, midnight after
// to_date. The dates must be ISO text, since fromisoformat raises on '' or another form.
py::object appointments(py::handle session, py::handle from_date, py::handle to_date) {
    py::object start = st.combine.call(st.fromisoformat.call(from_date), st.midnight.get());
    // The extra day brings the whole of to_date into the window. From 2024-03-01 to 2024-03-31 the
    // end is 2024-04-01 00:00, which is exactly 31 days and is allowed; one day more is refused.
    py::object end = st.combine.call(st.fromisoformat.call(to_date), st.midnight.get()) + st.timedelta.call("days"_a = 1);
    py::object longest = st.timedelta.call("days"_a = G("APPOINTMENTS_MAX_DAYS"));
    // The end is not after the start when to_date lies before from_date. Equal dates give a window
    // of one day and pass.
    if (sup::less_equal(end, start) || sup::greater(end - start, longest))
        sup::raise_value_error("invalid_report_params");

    py::object Appointment = model("Appointment");
    py::object limit = G("APPOINTMENTS_LIMIT");
    // Selects by overlap, not by start: an appointment from 23:30 on the day before until 00:30 is
    // included, while one that ends exactly at the window's first midnight is not. Sorting by
    // start before the limit means that a cut list keeps the earliest appointments.
    py::object stmt = st.select.call(Appointment)
                          .attr("where")(sup::getattr(Appointment, "start_at").attr("__lt__")(end),
                                         sup::getattr(Appointment, "end_at").attr("__gt__")(start),
                                         sup::getattr(Appointment, "deleted_at").attr("is_")(py::none()))
                          .attr("order_by")(sup::getattr(Appointment, "start_at").attr("asc")())
                          .attr("limit")(limit);
    py::list read = sup::exec_all(session, stmt);
    // Both caches live for this call alone, so a later call sees changed names.
    Lookup patients{model("Patient"), py::dict()};
    Lookup doctors{model("User"), py::dict()};
    py::list rows;
    for (py::handle appt : read) {
        py::object patient_id = sup::getattr(appt, "patient_id");
        // An appointment without a patient id causes no read. The row is still listed, with a
        // blank name and no file number.
        py::object patient = patient_id.is_none() ? py::object(py::none()) : patients.get(session, patient_id);
        py::object doctor_id = sup::getattr(appt, "doctor_user_id");
        // Tested by truth and not for None, so a doctor id of 0 also counts as no doctor.
        py::object doctor = sup::truthy(doctor_id) ? doctors.get(session, doctor_id) : py::object(py::none());
        py::object doctor_name = doctor.is_none() ? py::object(py::none()) : sup::getattr(doctor, "full_name");
        // Covers three cases: no doctor id, an id without a user row, and a user with a blank
        // name. In each the name stored on the appointment itself is used, or '' when that is
        // blank too.
        if (!sup::truthy(doctor_name)) doctor_name = sup::str_or_empty(sup::getattr(appt, "source_doctor_name"));
        py::object begins = sup::getattr(appt, "start_at");
        py::object ends = sup::getattr(appt, "end_at");
        py::object visit = sup::getattr(appt, "visit_type");
        rows.append(py::dict(
            "date"_a = begins.attr("date")().attr("isoformat")(), "time"_a = begins.attr("strftime")("%H:%M"),
            "end_time"_a = ends.is_none() ? py::object(py::str("")) : ends.attr("strftime")("%H:%M"),
            "patient_name"_a = patient.is_none() ? py::object(py::str("")) : sup::getattr(patient, "full_name"),
            "file_no"_a = patient.is_none() ? py::object(py::none()) : sup::getattr(patient, "global_file_no"),
            "doctor_name"_a = doctor_name, "status"_a = sup::getattr(appt, "status"),
            "visit_type"_a = sup::truthy(visit) ? visit : py::object(py::str(""))));
    }
    // The dates are returned as they were given. Reading as many rows as the limit sets the flag,
    // so 499 rows give false and 500 give true; true means that the list may have been cut.
    return py::dict("from_date"_a = from_date, "to_date"_a = to_date, "appointments"_a = rows,
                    "truncated"_a = sup::equals(py::int_(py::len(read)), limit));
}

}  // namespace

void register_local(py::module_ &m) {
    sup::def(m, "compute_local_report(session, report, params)", &compute_local_report,
             "Answers a cleaned report request from this server's own data (finance_live,\n"
             "income_today, income_month, income_trend, patients_search, patient_statement,\n"
             "labs_ledger, doctors, expenses or appointments). Returns the report's dict. Raises\n"
             "ValueError 'invalid_report' for another name and 'invalid_report_params' for an\n"
             "appointments window over 31 days, and the producing function's errors.");
    // This function and the next are registered because compute_local_report looks them up by name
    // in the module.
    sup::def(m, "_income_trend(session)", &income_trend);
    sup::def(m, "_appointments(session, from_date, to_date)", &appointments);
}

}  // namespace peerlens
