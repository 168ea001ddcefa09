// Collections, appointments, patients, no-shows, daily credit, expenses and
// lab flow of the dashboard, each a few grouped statements whose result rows
// are converted here.
#include "internal.hpp"

#include <shared/money/storedbound.hpp>

#include <shared/money/collected.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace dayglance {

namespace {

// Turns ISO text into a date. A bare "2024-03-01" parses as midnight and the time is then dropped;
// malformed or empty text raises ValueError.
py::object date_of(py::handle text) { return G("datetime").attr("fromisoformat")(text).attr("date")(); }

// One payment method with its signed total. `method` keeps the spelling that is shown, while
// `lower` exists only to order entries whose totals are equally large.
struct MethodEntry {
    py::object method;
    std::string lower;
    double total;
};

// Largest absolute total first, then the lower-cased method; stable.
py::list sorted_methods(std::vector<MethodEntry> &entries) {
    // Comparing absolute values puts a refund of -500 ahead of a receipt of 200. The lower-cased
    // text settles equal sizes, and entries that still tie, such as "Cash" and "cash" with the
    // same total, keep the order in which they came.
    std::stable_sort(entries.begin(), entries.end(), [](const MethodEntry &a, const MethodEntry &b) {
        double x = std::abs(a.total), y = std::abs(b.total);
        if (x != y) return x > y;
        return a.lower < b.lower;
    });
    py::list out;
    for (MethodEntry &e : entries) {
        py::dict d("method"_a = e.method, "total"_a = e.total);
        out.append(d);
    }
    return out;
}

// Assigns instead of adding, so the statement behind it must return one row per day. A day that
// the bucket lacks is dropped and never added, which keeps the series to the days daily_bucket
// chose.
void set_count(py::dict &bucket, py::handle day, py::handle count) {
    if (bucket.contains(day)) bucket[day] = py::int_(sup::ll_or_zero(count));
}

// Built once, on the first call, and appended to the payment_effective CTE, hence the leading
// space. The GROUP BY repeats the whole COALESCE expression because PostgreSQL reads a bare
// `method` there as the input column, not the output alias, and would not group by the cleaned
// name. Internal credit is filtered out, so it reaches neither the totals nor the counts.
const std::string &collections_sql() {
    static const std::string sql =
        " SELECT effective_date, COALESCE(NULLIF(btrim(method), ''), 'Other') AS method, SUM(amount) AS total,"
        " COUNT(*) FILTER (WHERE " + money::collection_sql("") + ") AS positive_count"
        " FROM payment_effective"
        " WHERE effective_date >= :month_start AND effective_date <= :today"
        " AND NOT " + money::settled_reversal_sql("") + " AND is_internal_credit = FALSE"
        " GROUP BY effective_date, COALESCE(NULLIF(btrim(method), ''), 'Other') ORDER BY effective_date";
    return sql;
}

}  // namespace

// One statement returns a row per day and method, and a single pass over those rows feeds the
// month total, both daily series and today's methods. The month total is added up before the
// bucket test, so money taken on an excluded weekday still counts in it although the daily series
// has no such day.
py::dict collections_summary(py::handle session, py::handle month_start, py::handle week_start, py::handle today,
                             py::handle excluded) {
    py::list result = rows(session, payment_effective_cte() + collections_sql(),
                           with_payment_params({{"month_start", month_start}, {"today", today}}));
    py::object today_date = date_of(today);
    // In this file the last argument is false for series of money and true for series of counts.
    py::dict month = daily_bucket(date_of(month_start), today_date, excluded, false);
    py::dict week = daily_bucket(date_of(week_start), today_date, excluded, false);
    double today_total = 0.0, month_total = 0.0;
    long long today_count = 0, month_count = 0;
    std::vector<MethodEntry> methods;
    // Maps the case-folded method to its position in `methods`. A position stays valid when
    // push_back moves the vector's storage; a pointer or reference to an entry would not.
    std::map<std::string, size_t> index;
    for (py::handle r : result) {
        py::str day = sup::str_or_empty(cell(r, "effective_date"));
        double amount = sup::float_or(cell(r, "total"), 0.0);
        long long payments = sup::ll_or_zero(cell(r, "positive_count"));
        month_total += amount;
        month_count += payments;
        // Adds rather than assigns, because a day has one row per method: Cash 100 and Card 50 on
        // the same date leave 150 in the bucket.
        for (py::dict *b : {&month, &week})
            if (b->contains(day)) (*b)[day] = py::float_(sup::to_double((*b)[day]) + amount);
        // Rows of earlier days end here; what follows concerns today's figures alone.
        if (!sup::compare_bool(day, today, Py_EQ)) continue;
        today_count += payments;
        py::object method = sup::str_or_empty(cell(r, "method"));
        if (!sup::truthy(method)) method = py::str("Other");
        today_total += amount;
        // The size is taken before the push, so a new key gets the index its entry is about to
        // occupy, and a known key keeps its old one. "Cash" 100 followed by "CASH" 50 gives one
        // entry of 150 under the first spelling, "Cash".
        auto [it, fresh] = index.emplace(sup::utf8(sup::casefold(method)), methods.size());
        if (fresh) methods.push_back({method, sup::utf8(sup::lower(method)), 0.0});
        methods[it->second].total += amount;
    }
    // Rounding waits until the sums are complete, so rounding differences do not build up row by
    // row.
    return py::dict("today_total"_a = sup::round2(today_total), "today_count"_a = today_count,
                    "month_total"_a = sup::round2(month_total), "month_count"_a = month_count,
                    "today_methods"_a = sorted_methods(methods),
                    "month_daily"_a = dashboard::rows_from_bucket(month, py::str("total")),
                    "week_daily"_a = dashboard::rows_from_bucket(week, py::str("total")));
}

namespace {

// The LEFT JOINs keep an appointment whose patient or doctor row is absent. The doctor's name
// falls back from full name to username to a dash, and the id orders appointments that start at
// the same time.
const char *TODAY_APPOINTMENTS_SQL =
    "SELECT a.id, a.start_at, a.end_at, a.status, a.visit_type, a.notes, a.patient_id,"
    " p.full_name AS patient_name, p.global_file_no AS patient_file_no, p.phone AS patient_phone,"
    " a.doctor_user_id, COALESCE(NULLIF(u.full_name, ''), NULLIF(u.username, ''), '—') AS doctor_name"
    " FROM appointment a LEFT JOIN patient p ON p.id = a.patient_id LEFT JOIN \"user\" u ON u.id = a.doctor_user_id"
    " WHERE a.start_at >= :start_local AND a.start_at < :end_local ORDER BY a.start_at ASC, a.id ASC";
// The day is formatted as YYYY-MM-DD because that text is the key looked up in the daily bucket;
// another format would match no day and leave the series at its starting values.
const char *WEEK_APPOINTMENTS_SQL =
    "SELECT TO_CHAR(start_at, 'YYYY-MM-DD') AS day, COUNT(*) AS count FROM appointment"
    " WHERE start_at >= :week_start_local AND start_at < :end_local GROUP BY TO_CHAR(start_at, 'YYYY-MM-DD')";

py::str iso_or_empty(py::handle v) { return v.is_none() ? py::str("") : sup::iso_datetime(v); }

}  // namespace

// The detailed rows cover `start_local` to `end_local`, while the weekly series has its own
// statement from `week_start_local` to the same exclusive end. The status counts are tallied from
// the detailed rows, so they add up to the number of rows returned.
py::dict appointment_summary(py::handle session, py::handle start_local, py::handle end_local,
                             py::handle week_start_local, py::handle excluded) {
    py::list today = rows(session, TODAY_APPOINTMENTS_SQL, py::dict("start_local"_a = start_local, "end_local"_a = end_local));
    // The six statuses are seeded with 0 so that they appear even on an empty day. A status
    // outside this set gets its own key when it is first met.
    py::dict counts("Scheduled"_a = 0, "Confirmed"_a = 0, "Arrived"_a = 0, "Completed"_a = 0, "Cancelled"_a = 0,
                    "No-show"_a = 0);
    py::list entries;
    for (py::handle r : today) {
        py::object status = sup::str_or_empty(cell(r, "status"));
        // A blank status is treated as Scheduled before the tally, so the count and the row that
        // is shown agree.
        if (!sup::truthy(status)) status = py::str("Scheduled");
        counts[status] = py::int_(sup::ll_or_zero(counts.attr("get")(status, 0)) + 1);
        py::object name = cell(r, "patient_name");
        // The file number is passed through as read, so it may be None for an appointment without
        // a patient; the other patient fields turn into a dash, an empty text or 0.
        py::dict e("id"_a = sup::ll_or_zero(cell(r, "id")), "start_at"_a = iso_or_empty(cell(r, "start_at")),
                   "end_at"_a = iso_or_empty(cell(r, "end_at")), "status"_a = status,
                   "visit_type"_a = sup::str_or_empty(cell(r, "visit_type")),
                   "notes"_a = sup::str_or_empty(cell(r, "notes")),
                   "patient_id"_a = sup::ll_or_zero(cell(r, "patient_id")),
                   "patient_name"_a = sup::truthy(name) ? py::object(sup::to_str(name)) : py::object(py::str("—")),
                   "patient_file_no"_a = cell(r, "patient_file_no"),
                   "patient_phone"_a = sup::str_or_empty(cell(r, "patient_phone")),
                   "doctor_user_id"_a = sup::ll_or_zero(cell(r, "doctor_user_id")),
                   "doctor_name"_a = sup::str_or_empty(cell(r, "doctor_name")));
        entries.append(e);
    }
    // The end is exclusive, so one day is taken off to get the last day shown: an end of
    // 2024-03-11 00:00 gives 2024-03-10.
    py::object last_day = (end_local - G("timedelta")("days"_a = 1)).attr("date")();
    py::dict weekly = daily_bucket(week_start_local.attr("date")(), last_day, excluded, true);
    for (py::handle r : rows(session, WEEK_APPOINTMENTS_SQL,
                             py::dict("week_start_local"_a = week_start_local, "end_local"_a = end_local)))
        set_count(weekly, sup::str_or_empty(cell(r, "day")), cell(r, "count"));
    return py::dict("rows"_a = entries, "status_counts"_a = counts,
                    "weekly"_a = dashboard::rows_from_bucket(weekly, py::str("count")));
}

namespace {

// The three filters let one pass over the patient table yield all the totals. Archived patients
// are left out of each of them, as they are from the daily statement below.
const char *PATIENT_TOTALS_SQL =
    "SELECT COUNT(*) FILTER (WHERE is_archived = FALSE) AS active_total,"
    " COUNT(*) FILTER (WHERE is_archived = FALSE AND added_date >= :month_start AND added_date <= :today) AS month_new,"
    " COUNT(*) FILTER (WHERE is_archived = FALSE AND added_date >= :week_start AND added_date <= :today) AS week_new"
    " FROM patient";
const char *PATIENT_DAYS_SQL =
    "SELECT added_date AS day, COUNT(*) AS count FROM patient"
    " WHERE is_archived = FALSE AND added_date >= :month_start AND added_date <= :today GROUP BY added_date";
// Shared by the two no-show statements so that both cover the same window and status. It is glued
// straight onto a SELECT list, so the leading space matters, and both statements need
// `month_start` and `month_end` as parameters.
const char *NO_SHOW_FILTER = " FROM appointment WHERE start_at >= :month_start AND start_at < :month_end AND status = 'No-show'";

}  // namespace

py::dict patient_activity_summary(py::handle session, py::handle month_start, py::handle week_start,
                                  py::handle today, py::handle excluded) {
    // An aggregate without GROUP BY returns exactly one row, even for an empty table, so a single
    // row can be asked for.
    py::dict totals = row(session, PATIENT_TOTALS_SQL,
                          py::dict("month_start"_a = month_start, "week_start"_a = week_start, "today"_a = today));
    py::dict daily = daily_bucket(date_of(month_start), date_of(today), excluded, true);
    for (py::handle r : rows(session, PATIENT_DAYS_SQL, py::dict("month_start"_a = month_start, "today"_a = today)))
        set_count(daily, sup::str_or_empty(cell(r, "day")), cell(r, "count"));
    return py::dict("active_total"_a = sup::ll_or_zero(cell(totals, "active_total")),
                    "month_new"_a = sup::ll_or_zero(cell(totals, "month_new")),
                    "week_new"_a = sup::ll_or_zero(cell(totals, "week_new")),
                    "daily"_a = dashboard::rows_from_bucket(daily, py::str("count")));
}

// The two figures count different things: `count` is the number of distinct patients, `daily` the
// number of missed appointments. One patient who misses two appointments in the month adds 1 to
// the first and 2 to the second, so the days need not add up to the count.
py::dict no_show_summary(py::handle session, py::handle month_start_local, py::handle month_end_local,
                         py::handle excluded) {
    py::dict params("month_start"_a = month_start_local, "month_end"_a = month_end_local);
    // Steps back from the exclusive end: 2025-01-01 00:00 gives 2024-12-31 as the last day of the
    // series.
    py::object last_day = (month_end_local - G("timedelta")("days"_a = 1)).attr("date")();
    py::dict daily = daily_bucket(month_start_local.attr("date")(), last_day, excluded, true);
    for (py::handle r : rows(session, std::string("SELECT TO_CHAR(start_at, 'YYYY-MM-DD') AS day, COUNT(*) AS appointment_count") +
                                          NO_SHOW_FILTER + " GROUP BY TO_CHAR(start_at, 'YYYY-MM-DD')",
                             params))
        set_count(daily, sup::str_or_empty(cell(r, "day")), cell(r, "appointment_count"));
    py::dict patients = row(session, std::string("SELECT COUNT(DISTINCT patient_id) AS count") + NO_SHOW_FILTER, params);
    return py::dict("count"_a = sup::ll_or_zero(cell(patients, "count")),
                    "daily"_a = dashboard::rows_from_bucket(daily, py::str("count")));
}

// Splits today's payments on patient-credit invoices into money received and internal credit
// movements, then derives what was applied and what is left. With 500 received and internal
// movements of -200, applied is 200 and unallocated is 300.
py::dict daily_credit_summary(py::handle session, py::handle today) {
    // Columns carry the `pe` prefix because the invoice table is joined in, and the reversal
    // condition is asked for with the same alias. Grouping by the internal flag as well means that
    // one method can return two rows, one of each kind.
    static const std::string SQL =
        " SELECT COALESCE(NULLIF(btrim(pe.method), ''), 'Other') AS method, pe.is_internal_credit, SUM(pe.amount) AS total"
        " FROM payment_effective pe JOIN invoice i ON i.id = pe.invoice_id"
        " WHERE pe.effective_date = :today AND NOT " + money::settled_reversal_sql("pe") +
        " AND COALESCE(i.notes, '') = :patient_credit_notes"
        " GROUP BY COALESCE(NULLIF(btrim(pe.method), ''), 'Other'), pe.is_internal_credit";
    py::list result = rows(session, payment_effective_cte() + SQL,
                           with_payment_params({{"today", today}, {"patient_credit_notes", G("_constants").attr("PATIENT_CREDIT_NOTES")}}));
    double internal = 0.0, received = 0.0;
    std::vector<MethodEntry> methods;
    for (py::handle r : result) {
        double amount = sup::float_or(cell(r, "total"), 0.0);
        // Internal movements are kept out of the received sum and the method list, since they
        // bring in no new money.
        if (sup::truthy(cell(r, "is_internal_credit"))) {
            internal += amount;
            continue;
        }
        received += amount;
        // A method whose receipts and refunds cancel out, give or take floating-point noise, is
        // not listed: 0.003 is dropped and 0.01 stays. The amount has already been added to
        // `received` either way.
        if (std::abs(amount) > 0.004) {
            py::object method = sup::str_or_empty(cell(r, "method"));
            if (!sup::truthy(method)) method = py::str("Other");
            methods.push_back({method, sup::utf8(sup::lower(method)), amount});
        }
    }
    // A negative internal sum is credit that was used, so its sign is turned. A positive sum gives
    // 0.0, and so does zero, which avoids returning -0.0.
    double applied = -internal > 0 ? -internal : 0.0;
    // Floored at zero: 100 received against -250 internal leaves 0.0 unallocated, not -150.
    double unallocated = received + internal > 0 ? received + internal : 0.0;
    // The received total is floored at zero too, but the method totals keep their sign, so a day
    // of net refunds can show 0 received beside a negative method.
    return py::dict("has_unallocated"_a = unallocated > 0.004,
                    "received_total"_a = sup::round2(received > 0 ? received : 0.0),
                    "applied_total"_a = sup::round2(applied), "unallocated_today_total"_a = sup::round2(unallocated),
                    "payment_method_totals"_a = sorted_methods(methods));
}

namespace {

// Covers all expenses of the window, whether or not they belong to the clinic total; statements
// that need only the latter add that condition themselves.
const char *EXPENSE_FILTER = " FROM expense WHERE date >= :month_start AND date <= :today";
// The label for expenses without a category. It is spliced between single quotes into the SQL as
// well as used in C++, so it must not contain a single quote.
const char *OTHER = "أخرى";

}  // namespace

// The money figures cover only expenses flagged for the clinic total, whereas `count` and
// `unit_count` cover every expense in the window. A month can therefore show more expenses than
// its total accounts for.
py::dict expense_summary(py::handle session, py::handle month_start, py::handle today, py::handle excluded) {
    py::dict params("month_start"_a = month_start, "today"_a = today);
    std::string counted = std::string(EXPENSE_FILTER) + " AND include_in_clinic_total IS TRUE";
    std::string label = std::string("COALESCE(NULLIF(btrim(category), ''), '") + OTHER + "')";
    py::dict daily = daily_bucket(date_of(month_start), date_of(today), excluded, false);
    // The label expression is repeated in the GROUP BY for the same reason as in collections_sql:
    // a bare `category` would mean the raw column. The bounded sum is repeated in the ORDER BY so
    // the largest category comes first.
    py::list categories = rows(session, "SELECT " + label + " AS category, SUM(" + money::stored::bounded_sql("amount") + ") AS total, COUNT(*) AS count" +
                                            counted + " GROUP BY " + label + " ORDER BY SUM(" + money::stored::bounded_sql("amount") + ") DESC", params);
    for (py::handle r : rows(session, "SELECT date AS day, SUM(" + money::stored::bounded_sql("amount") + ") AS total" + counted + " GROUP BY date", params)) {
        py::str day = sup::str_or_empty(cell(r, "day"));
        // Assigning is enough here, since the statement groups by date and returns one row per
        // day.
        if (daily.contains(day)) daily[day] = py::float_(sup::float_or(cell(r, "total"), 0.0));
    }
    // `display_count` merges expenses that share date, lab, patient and clinic-total flag; any
    // other expense counts by its own id. Two rows of 2024-03-05 for lab 4 and patient 9, both
    // flagged, share the key 'lab:2024-03-05:4:9:true', so `unit_count` is 2 and `display_count`
    // 1. The prefixes keep a plain id from colliding with a lab key. The COALESCE turns the NULL
    // sum of an empty month into 0.
    py::dict month = row(session,
                         std::string("SELECT COALESCE(SUM(" + money::stored::bounded_sql("amount") + ") FILTER (WHERE include_in_clinic_total IS TRUE), 0) AS total,"
                                     " COUNT(*) AS unit_count, COUNT(DISTINCT CASE WHEN lab_id IS NOT NULL AND related_patient_id"
                                     " IS NOT NULL AND btrim(COALESCE(date, '')) <> '' THEN 'lab:' || date || ':' || lab_id ||"
                                     " ':' || related_patient_id || ':' || include_in_clinic_total::text ELSE 'single:' || id END)"
                                     " AS display_count") + EXPENSE_FILTER,
                         params);
    py::list category_rows;
    for (py::handle r : categories) {
        py::object name = sup::str_or_empty(cell(r, "category"));
        if (!sup::truthy(name)) name = py::str(OTHER);
        py::dict c("label"_a = name, "category"_a = name, "total"_a = sup::float_or(cell(r, "total"), 0.0),
                   "count"_a = sup::ll_or_zero(cell(r, "count")));
        category_rows.append(c);
    }
    return py::dict("total"_a = sup::float_or(cell(month, "total"), 0.0),
                    "count"_a = sup::ll_or_zero(cell(month, "display_count")),
                    "unit_count"_a = sup::ll_or_zero(cell(month, "unit_count")),
                    "daily"_a = dashboard::rows_from_bucket(daily, py::str("total")), "categories"_a = category_rows);
}

namespace {

// `eligible` picks the lab expenses: a linked plan item must be done, and an unlinked expense must
// not carry the unlink marker in its note. `grouped_cases` folds them into cases by group key, or
// by expense date when there is none; a grouped case is also split by the day it was sent.
// BOOL_AND makes a case sent or received only when all its rows have that timestamp. With 2 cases
// sent and waiting and 3 sent and received, `sent` is 2, `received` 3 and `sent_total` 5.
const char *LAB_FLOW_SQL =
    "WITH eligible AS (SELECT e.date, e.lab_id, e.related_patient_id,"
    " CASE WHEN btrim(COALESCE(t.group_key, '')) <> '' THEN 'group:' || btrim(t.group_key)"
    " ELSE 'legacy-date:' || COALESCE(e.date, '') END AS case_key,"
    " CASE WHEN btrim(COALESCE(t.group_key, '')) <> '' AND e.lab_sent_at IS NOT NULL"
    " THEN TO_CHAR(e.lab_sent_at, 'YYYY-MM-DD') ELSE '' END AS batch_day,"
    " CASE WHEN e.lab_received_at IS NOT NULL THEN 'received' WHEN e.lab_sent_at IS NOT NULL THEN 'sent'"
    " WHEN lower(COALESCE(e.lab_status, '')) = 'received' THEN 'received'"
    " WHEN lower(COALESCE(e.lab_status, '')) = 'sent' THEN 'sent' ELSE 'ready' END AS stage,"
    " (e.lab_sent_at IS NOT NULL) AS sent_to_lab, (e.lab_received_at IS NOT NULL) AS received_from_lab"
    " FROM expense e LEFT JOIN treatmentplanitem t ON t.id = e.related_treatment_plan_item_id"
    " WHERE e.lab_id IS NOT NULL"
    " AND lower(COALESCE(e.lab_status, '')) NOT IN ('hidden', 'dismissed', 'closed', 'planned')"
    " AND NOT (COALESCE(e.related_treatment_plan_item_id, 0) <= 0 AND COALESCE(e.note, '') ~ :unlink_marker)"
    " AND (COALESCE(e.related_treatment_plan_item_id, 0) <= 0"
    " OR lower(COALESCE(t.status, '')) IN ('done', 'completed', 'complete', 'تم'))),"
    " grouped_cases AS (SELECT case_key, batch_day, lab_id, related_patient_id, stage,"
    " BOOL_AND(sent_to_lab) AS sent_to_lab, BOOL_AND(received_from_lab) AS received_from_lab"
    " FROM eligible GROUP BY case_key, batch_day, lab_id, related_patient_id, stage)"
    " SELECT COUNT(*) FILTER (WHERE NOT sent_to_lab AND NOT received_from_lab) AS ready,"
    " COUNT(*) FILTER (WHERE sent_to_lab AND NOT received_from_lab) AS sent,"
    " COUNT(*) FILTER (WHERE received_from_lab) AS received, COUNT(*) FILTER (WHERE sent_to_lab) AS sent_total,"
    " COUNT(*) AS display_count, (SELECT COUNT(*) FROM eligible) AS unit_count FROM grouped_cases";

}  // namespace

py::dict lab_flow_summary(py::handle session) {
    // A regular expression for PostgreSQL's `~`: the doubled backslashes leave \[ and \], which
    // match literal brackets around the text, optional space and a number such as #12. It goes in
    // as a parameter, which keeps the colons of [[:space:]] out of the statement, where a colon
    // introduces a parameter name. The Arabic wording must stay identical to the text stored in
    // the notes.
    py::dict r = row(session, LAB_FLOW_SQL,
                     py::dict("unlink_marker"_a = "\\[تم فك الارتباط عن بند علاجي محذوف[[:space:]]*#[0-9]+\\]"));
    return py::dict("ready"_a = sup::ll_or_zero(cell(r, "ready")), "sent"_a = sup::ll_or_zero(cell(r, "sent")),
                    "received"_a = sup::ll_or_zero(cell(r, "received")),
                    "sent_total"_a = sup::ll_or_zero(cell(r, "sent_total")),
                    "display_count"_a = sup::ll_or_zero(cell(r, "display_count")),
                    "unit_count"_a = sup::ll_or_zero(cell(r, "unit_count")));
}

namespace {

// This wrapper and those after it give sup::def functions that return py::object, while C++
// callers such as build_postgres_dashboard_summary keep the py::dict results. They pass their
// arguments on in the same order and add no logic.
py::object collections_fn(py::handle s, py::handle m, py::handle w, py::handle t, py::handle e) {
    return collections_summary(s, m, w, t, e);
}
py::object appointments_fn(py::handle s, py::handle a, py::handle b, py::handle w, py::handle e) {
    return appointment_summary(s, a, b, w, e);
}
py::object patients_fn(py::handle s, py::handle m, py::handle w, py::handle t, py::handle e) {
    return patient_activity_summary(s, m, w, t, e);
}
py::object no_shows_fn(py::handle s, py::handle a, py::handle b, py::handle e) { return no_show_summary(s, a, b, e); }
py::object credit_fn(py::handle s, py::handle t) { return daily_credit_summary(s, t); }
py::object expenses_fn(py::handle s, py::handle m, py::handle t, py::handle e) { return expense_summary(s, m, t, e); }
py::object lab_fn(py::handle s) { return lab_flow_summary(s); }

}  // namespace

// The names in each signature text follow the order of the wrapper's parameters, so a change to
// one has to be made in the other as well.
void register_summaries(py::module_ &m) {
    sup::def(m, "_collections_summary(session, month_start, week_start, today, excluded_weekdays)", &collections_fn);
    sup::def(m, "_appointment_summary(session, start_local, end_local, week_start_local, excluded_weekdays)", &appointments_fn);
    sup::def(m, "_patient_activity_summary(session, month_start, week_start, today, excluded_weekdays)", &patients_fn);
    sup::def(m, "_no_show_summary(session, month_start_local, month_end_local, excluded_weekdays)", &no_shows_fn);
    sup::def(m, "_daily_credit_summary(session, today)", &credit_fn);
    sup::def(m, "_expense_summary(session, month_start, today, excluded_weekdays)", &expenses_fn);
    sup::def(m, "_lab_flow_summary(session)", &lab_fn);
}

}  // namespace dayglance
