// The clinic's home dashboard computed through the ORM on any database.
//
// The assembly fixes the date windows once (today, the month so far, the
// seven days ending today, the closed weekdays), runs the projections in a
// fixed order (collections, appointments, patients, expenses, follow-ups, lab
// flow, doctor allocation, daily doctor income), reads the five most recently
// updated patients with their money summaries, and places the results into
// the payload as they come, adding only the debt and credit totals, the
// average ticket, the income-against-expenses slices and the net. Nothing is
// caught: every error reaches the caller.
#include "internal.hpp"

#include <shared/dashboard/dashreports.hpp>

namespace carryglance {

// Both objects are filled by the module initialiser at the end of this file; the functions here
// look up models and services through G on each call.
sup::Globals G;
State st;

// A truthy value that is not a datetime must have its own isoformat method, as a date does; a
// plain string raises.
py::str iso_or_empty(py::handle v) {
    if (!sup::truthy(v)) return py::str("");
    return sup::is_datetime(v) ? sup::iso_datetime(v) : py::str(v.attr("isoformat")());
}

// The first ten characters are the day for a date, a datetime and ISO text alike, which gives the
// daily buckets one kind of key. A null value gives "", not an error.
py::str day_of(py::handle v) {
    py::str text = sup::str_or_empty(v);
    return text.attr("__getitem__")(py::slice(0, 10, 1));
}

// Accepts ISO text with or without a time part and drops the time; malformed text raises
// ValueError.
py::object date_of(py::handle text) { return st.datetime.attr("fromisoformat")(text).attr("date")(); }

py::object rounded_sum(const sup::Sum &sum, size_t n) {
    // The test is on the number of values, not on the sum: 5.0 and -5.0 give the float 0.0, while
    // an empty set gives the integer 0, as Python's sum does.
    if (n == 0) return py::int_(0);
    return py::float_(sup::round2(sum.value()));
}

namespace {

py::dict recent_patient(py::handle p, py::handle summaries) {
    long long id = sup::ll_or_zero(sup::getattr_or(p, "id", py::none()));
    // A patient without a summary gets an empty dict, so the reads below fall back to a debt and
    // credit of 0.0 and an empty last payment date.
    py::object summary = summaries.attr("get")(py::int_(id), py::dict());
    py::object get = summary.attr("get");
    py::object added = sup::getattr_or(p, "added_date", py::none());
    py::object last = get("last_payment_date");
    py::object file_no = sup::getattr_or(p, "global_file_no", py::none());
    py::object full_name = sup::getattr_or(p, "full_name", py::none());
    py::object phone = sup::getattr_or(p, "phone", py::none());
    // A present value is passed on with its own type, unlike the last payment date, which is
    // turned into text.
    py::object added_date = sup::truthy(added) ? added : py::str("");
    py::object updated = sup::getattr_or(p, "updated_at", py::none());
    py::str updated_at = updated.is_none() ? py::str("") : iso_or_empty(updated);
    double debt = sup::float_or(get("debt"), 0.0);
    double credit = sup::float_or(get("credit"), 0.0);
    py::str last_payment_date = sup::truthy(last) ? py::str(sup::to_str(last)) : py::str("");
    return py::dict("id"_a = py::int_(id), "file_no"_a = file_no, "full_name"_a = full_name, "phone"_a = phone,
                    "added_date"_a = added_date, "updated_at"_a = updated_at, "debt"_a = debt, "credit"_a = credit,
                    "last_payment_date"_a = last_payment_date);
}

// Sum from the integer 0 of float(row[key] or 0.0): 0 for no rows.
py::object amount_total(py::handle rows, const char *key) {
    sup::Sum sum;
    size_t n = 0;
    for (py::handle r : rows) {
        sum.add(sup::float_or(r.attr("get")(key), 0.0));
        ++n;
    }
    // The sum is left unrounded, unlike rounded_sum; the count n separates "no rows" (integer 0)
    // from rows that add up to 0.0.
    return n ? py::object(py::float_(sum.value())) : py::object(py::int_(0));
}

// The order of the calls matters in two places. daily_doctor_payload needs the dict that
// collection_projection returns, and lab_projection first fills in missing lab ids, which can
// commit the session partway through. If the session expires its objects on commit, payment rows
// collected earlier are loaded again when they are next read.
py::object build_portable_dashboard_summary(py::handle session, py::handle actor) {
    // 1-2. date windows
    py::object now_local = G("_now_local_naive");
    // The clock is read once for all the date windows, so every projection agrees on the day even
    // when the run crosses midnight.
    py::object today_date = now_local().attr("date")();
    py::object month_start_date = today_date.attr("replace")("day"_a = 1);
    // Six days back, not seven, because both ends count: for the 20th the window is the 14th to
    // the 20th, seven days.
    py::object week_start_date = today_date - st.one_day.obj() * py::int_(6);
    py::str today = today_date.attr("isoformat")(), month_start = month_start_date.attr("isoformat")();
    py::str week_start = week_start_date.attr("isoformat")();
    // Later py::set(closed) expressions refer to this same set, since pybind11 converts only
    // objects that are not a set already. A projection that changed it would change it for the
    // ones after it.
    py::object closed = py::set(G("closed_weekdays")(session));

    // 3-4. finance services and projections, in this order
    py::object today_report = G("collections_today")(session);
    // The headline totals and counts are taken from these two reports, while the daily series and
    // today's method totals come from collection_projection.
    py::object month_report = G("month_to_date")(session);
    py::dict collections = collection_projection(session, month_start, week_start, today, py::set(closed));
    // This projection takes date objects; the collection, patient and expense ones take ISO text,
    // so the arguments are not interchangeable.
    py::dict appointments = appointment_projection(session, week_start_date, month_start_date, today_date, py::set(closed));
    py::dict patients = patient_projection(session, month_start, week_start, today, py::set(closed));
    py::dict expenses = expense_projection(session, month_start, today, py::set(closed));
    py::dict followups = followup_projection(session);
    py::dict lab = lab_projection(session);
    py::dict doctors = doctor_allocations(session, actor, month_start, today);
    py::dict daily_income = daily_doctor_payload(session, actor, today, collections);

    // 5-8. recent patients with their money summaries
    py::object Patient = G("Patient");
    py::object archived = Patient.attr("is_archived");
    // The second condition is needed because in SQL a NULL flag is not equal to false; without it,
    // patients whose flag was never set would vanish from the list.
    py::object stmt = sup::where(G("select")(Patient), {G("or_")(sup::compare(archived, py::bool_(false), Py_EQ),
                                                                  archived.attr("is_")(py::none()))});
    // The id breaks ties between equal update times, so the choice of five is repeatable.
    stmt = stmt.attr("order_by")(Patient.attr("updated_at").attr("desc")(), Patient.attr("id").attr("desc")()).attr("limit")(5);
    py::list recent_rows = sup::all(session, stmt);
    py::list recent_ids;
    for (py::handle p : recent_rows) {
        long long id = sup::ll_or_zero(sup::getattr_or(p, "id", py::none()));
        if (id > 0) recent_ids.append(py::int_(id));
    }
    // The summaries for all the listed patients come from a single call, which is skipped when
    // there are no ids; the empty dict then makes recent_patient use its defaults.
    py::object summaries = PyList_GET_SIZE(recent_ids.ptr()) ? G("treatment_summaries")(recent_ids, session) : py::dict();
    py::list recent;
    for (py::handle p : recent_rows) recent.append(recent_patient(p, summaries));

    // 9-10. debtors, creditors and the totals
    py::object debtor_result = G("report_debtors")(session, "include_all_dates"_a = true);
    // A null or empty result becomes an empty list, so the totals, the counts and the slice below
    // need no further checks.
    py::list debtors = sup::truthy(debtor_result) ? py::list(debtor_result) : py::list();
    py::object creditor_result = G("report_creditors")(session);
    py::list creditors = sup::truthy(creditor_result) ? py::list(creditor_result) : py::list();
    // The totals run over the complete lists, although only the first five debtors appear under
    // "attention". Nothing is sorted here, so "top" means the order in which report_debtors
    // delivers them.
    py::object debt_total = amount_total(debtors, "debt"), credit_total = amount_total(creditors, "credit");
    py::object month_get = month_report.attr("get"), today_get = today_report.attr("get");
    double month_total = sup::float_or(month_get("total"), 0.0), today_total = sup::float_or(today_get("total"), 0.0);
    long long month_count = sup::ll_or_zero(month_get("count")), today_count = sup::ll_or_zero(today_get("count"));

    // 11-12. income-against-expenses slices, reports and the payload
    py::object categories = expenses["categories"];
    py::list slices = dashboard::income_expense_slices(py::float_(month_total), py::int_(month_count), categories);
    // Subtracted as Python objects because the expense total is an integer 0 without expenses and
    // a float otherwise; either way the result is a float. It is not rounded here, so 0.3 less 0.1
    // stays 0.19999999999999998.
    py::object net = py::float_(month_total) - expenses["total"];
    // The month's total and count come from the finance report but its daily series from the
    // projection, so the days need not add up to the total, for instance when a payment's day has
    // no bucket.
    py::dict reports(
        "doctor_income"_a = dashboard::doctor_income_report(month_start, today, doctors["total"], doctors["rows"]),
        "month_income"_a = dashboard::month_income_report(month_start, today, py::float_(month_total), py::int_(month_count),
                                                    collections["month_daily"]),
        "daily_income"_a = daily_income, "month_expenses"_a = dashboard::month_expenses_report(expenses, month_start, today),
        "lab_flow"_a = dashboard::lab_flow_report(lab),
        "income_vs_expenses"_a = dashboard::income_vs_expenses_report(month_start, today, py::float_(month_total),
                                                                expenses["total"], net, slices),
        "new_patients"_a = dashboard::new_patients_report(month_start, today, patients["month_new"], patients["daily"],
                                                    patients["rows"]),
        "no_shows"_a = dashboard::no_shows_report(month_start, today, appointments["no_show_count"],
                                            appointments["no_show_daily"]),
        "debtors"_a = dashboard::debtors_report(debtors, debt_total), "creditors"_a = dashboard::creditors_report(creditors, credit_total),
        "treatment_followups"_a = dashboard::treatment_followups_report(followups));
    py::int_ debtor_count(PyList_GET_SIZE(debtors.ptr())), creditor_count(PyList_GET_SIZE(creditors.ptr()));

    py::dict counts = appointments["status_counts"];
    py::object counts_get = counts.attr("get");
    py::list today_rows = appointments["rows"];
    // A status that no appointment has may be absent from the counts, hence the default of 0 in
    // each lookup.
    py::object confirmed = counts_get("Confirmed", 0), arrived = counts_get("Arrived", 0);
    py::object completed = counts_get("Completed", 0), cancelled = counts_get("Cancelled", 0);
    // The average ticket is guarded because a floating-point division by a zero count would give
    // NaN or infinity instead of an error: 300.0 over 4 payments gives 75.0, no payments give 0.0.
    // lab_sent_count and lab_waiting_count carry the same figure, cases sent but not yet fully
    // received; lab_sent_total_count also includes sent cases that have been received.
    py::dict kpis("today_collections_total"_a = today_total, "today_collections_count"_a = today_count,
                  "today_payment_method_totals"_a = collections["today_methods"],
                  "month_to_date_total"_a = month_total, "month_to_date_count"_a = month_count,
                  "avg_ticket_today"_a = today_count ? today_total / static_cast<double>(today_count) : 0.0,
                  "today_appointments_total"_a = py::int_(PyList_GET_SIZE(today_rows.ptr())),
                  "confirmed_appointments_total"_a = confirmed, "arrived_appointments_total"_a = arrived,
                  "completed_appointments_total"_a = completed, "cancelled_appointments_total"_a = cancelled,
                  "active_patients_total"_a = patients["active_total"],
                  "new_patients_last_7_days"_a = patients["week_new"],
                  "new_patients_month_total"_a = patients["month_new"],
                  "no_show_month_total"_a = appointments["no_show_count"], "outstanding_debt_total"_a = debt_total,
                  "debtors_total"_a = debtor_count, "outstanding_credit_total"_a = credit_total,
                  "creditors_total"_a = creditor_count, "month_expenses_total"_a = expenses["total"],
                  "doctor_income_month_total"_a = doctors["total"], "lab_ready_to_send_count"_a = lab["ready"],
                  "lab_sent_count"_a = lab["sent"], "lab_sent_total_count"_a = lab["sent_total"],
                  "lab_received_count"_a = lab["received"], "lab_waiting_count"_a = lab["sent"]);

    // The clock is read again, so this is the time the work ended. After a run across midnight it
    // can fall on the day after clinic_day, which keeps the starting day.
    py::str generated_at = iso_or_empty(now_local());
    // Large parts are shared by reference: the status counts and today's rows are the very objects
    // the projections built, so changing them after this point would change the payload.
    return py::dict(
        "generated_at"_a = generated_at, "clinic_day"_a = today, "projection_mode"_a = "portable_fallback_complete",
        "kpis"_a = kpis, "today_status_breakdown"_a = counts, "today_appointments"_a = today_rows,
        "recent_patients"_a = recent,
        "weekly_activity"_a = py::dict("collections"_a = collections["week_daily"],
                                       "appointments"_a = appointments["weekly"]),
        "attention"_a = py::dict("top_debtors"_a = debtors[py::slice(0, 5, 1)]), "reports"_a = reports);
}

}  // namespace

}  // namespace carryglance

SUP_MODULE(carryglance, "The clinic's home dashboard computed through the ORM on any database.") {
    using namespace carryglance;
    // Must be done before any function of the module runs, since each finds its models and
    // services through G.
    G.bind(m);
    st.one_day.set(st.datetime_module.attr("timedelta")(1));

    // Each string lists attribute names separated by spaces. A name looked up as G("...") has to
    // be bound here or defined on the module below, so a new lookup in any of the projections
    // needs its name added to the matching list.
    sup::bind_names(m, st.sqlalchemy, "select func or_");
    sup::bind_names(m, st.models, "Appointment Expense Invoice InvoiceItem Patient Payment TreatmentPlanItem User");
    sup::bind_names(m, st.gatekit, "_now_local_naive get_setting _clinical_users _is_admin _is_clinical_doctor");
    sup::bind_names(m, st.ledgerlens,
                    "collections_today month_to_date report_debtors report_creditors treatment_summaries "
                    "_payments_in_date_range _collection_report_payments _payment_accounting_date "
                    "treatment_item_final_amount");
    sup::bind_names(m, st.workshopdues,
                    "backfill_lab_ids_from_markers is_orphaned_deleted_treatment_lab_expense");
    sup::bind_names(m, st.rostergrid, "closed_weekdays js_weekday");

    // followup_projection reads the key through G, so replacing this attribute redirects where
    // dismissals are read from.
    m.attr("_TREATMENT_FOLLOWUPS_DISMISS_KEY") = "dashboard.treatment_followups.dismissed";
    register_rules(m);
    register_money(m);
    register_visits(m);
    register_costs(m);
    register_followups(m);
    // With the default actor of None, doctor_allocations applies no restriction and lists all the
    // clinical users.
    sup::def(m, "build_portable_dashboard_summary(session, actor=None)", &build_portable_dashboard_summary,
             "Builds the dashboard's summary with portable queries (any database) for `actor`: today's\n"
             "and this month's collections, appointments, patients, expenses, treatment follow-ups,\n"
             "lab flow, doctors' income (as the actor may see it), the five most recently updated\n"
             "patients with their money summaries, debtors and creditors. Returns the dashboard's\n"
             "dict of KPIs, reports and lists with its generation time. Read only; raises the\n"
             "session's and the finance reports' own errors.");
}
