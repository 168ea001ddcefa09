// The clinic's home dashboard computed with SQL on PostgreSQL.
//
// The assembly fixes the clinic day and the date windows once, runs the
// eleven summaries (each a few statements on the caller's session), reads the
// five most recently changed patients through the ORM with their balances
// taken from the balances statement, and arranges everything under the
// document's keys, adding only the doctor and day sums, the average ticket,
// the income-against-expenses slices and the net. It only reads; every error
// reaches the caller.
#include "internal.hpp"

#include <shared/dashboard/dashreports.hpp>
#include <shared/dashboard/imports.hpp>
#include <shared/money/storedbound.hpp>

namespace dayglance {

// Name lookup shared by the functions of this namespace. SUP_MODULE ties it to the module and then
// binds datetime, select, Patient and the helpers there, so a name asked for with G("...") needs a
// matching binding at set-up.
sup::Globals G;

namespace {

// Sum from the integer 0 of the rows' values read by `read`.
template <class F>
py::object sum_of(py::handle rows, F read) {
    // Starting from Python's integer 0 means an empty list yields 0 rather than 0.0, while a
    // single float row turns the sum into a float: 0 + 150.0 gives 150.0.
    py::object total = py::int_(0);
    for (py::handle r : rows) total = total + read(r);
    return total;
}

// Every window derives from the one `today`, so the summaries agree on the day even when midnight
// passes while they run. The balances have to be read before the recent patients, whose debt and
// credit are looked up in them. Once the patient loop ends the session is no longer used: the KPIs
// and reports are arranged from results already held.
py::object build_postgres_dashboard_summary(py::handle session, py::handle actor) {
    py::object now_local = G("_now_local_naive");
    py::object datetime = G("datetime"), timedelta = G("timedelta");
    py::object today = now_local().attr("date")();
    // Limits are kept in two forms: ISO text for the summaries that compare payment, expense and
    // patient dates, and midnight datetimes for those that compare appointment start times.
    // Swapping the forms would hand a statement the wrong type of parameter.
    py::str day = today.attr("isoformat")();
    py::object month_start = today.attr("replace")("day"_a = 1);
    py::str month_text = month_start.attr("isoformat")();
    // Six days back plus today makes seven days: on 2024-03-10 the week starts on 2024-03-04.
    py::object week_start = today - timedelta("days"_a = 6);
    py::str week_text = week_start.attr("isoformat")();
    py::object today_start = datetime.attr("combine")(today, G("time")());
    // An exclusive end. An appointment at 23:59:59 today falls inside the window and one at 00:00
    // tomorrow falls outside, with no need for a last moment of the day.
    py::object tomorrow_start = today_start + timedelta("days"_a = 1);
    py::object month_start_time = datetime.attr("combine")(month_start, G("time")());
    long long y = today.attr("year").cast<long long>(), mo = today.attr("month").cast<long long>();
    // December has to roll into the next year, because datetime(y, 13, 1) raises ValueError. For a
    // day in December 2024 this gives 2025-01-01 00:00, the exclusive end of the month.
    py::object next_month_time = mo == 12 ? datetime(y + 1, 1, 1) : datetime(y, mo + 1, 1);
    py::object week_start_time = datetime.attr("combine")(week_start, G("time")());
    // Read once, so that the collections, appointments, patients and expenses are all given the
    // same weekdays to leave out of their daily series.
    py::object closed = py::set(G("closed_weekdays")(session));

    // The sums below count a row past the bound (kept from before it) as 0;
    // each such row is named.
    money::stored::name_rows_past_the_bound(session, "payment", "amount");
    money::stored::name_rows_past_the_bound(session, "expense", "amount");
    money::stored::name_rows_past_the_bound(session, "invoice", "discount");
    py::dict collections = collections_summary(session, month_text, week_text, day, closed);
    py::dict appointments = appointment_summary(session, today_start, tomorrow_start, week_start_time, closed);
    py::dict patients = patient_activity_summary(session, month_text, week_text, day, closed);
    // The empty set leaves out no weekday, unlike the neighbouring calls, and the window runs to
    // the end of the month rather than to today.
    py::dict no_shows = no_show_summary(session, month_start_time, next_month_time, py::set());
    py::dict expenses = expense_summary(session, month_text, day, closed);
    py::dict lab = lab_flow_summary(session);
    // Besides the debtors, creditors and totals, this result carries `all_balances`, the map by
    // patient id that the recent patients need further down.
    py::dict balances = balances_summary(session);
    py::dict followups = followups_summary(session);
    // These two calls are the ones that receive the actor, so the doctor rows, and every total
    // summed from them, can differ from one viewer to another.
    py::list month_doctors = doctor_income_rows(session, actor, month_text, day);
    py::list day_doctors = daily_doctor_totals(session, actor, day);
    py::dict credit = daily_credit_summary(session, day);

    // recent patients, balances from the balances statement
    py::object Patient = G("Patient");
    // On a mapped column the equality builds an SQL condition, not a Python bool, so it can be
    // handed to the select.
    py::object stmt = sup::where(G("select")(Patient), {sup::compare(Patient.attr("is_archived"), py::bool_(false), Py_EQ)});
    // The descending id settles ties in `updated_at`; without it, patients changed at the same
    // moment could swap places or drop in and out of the five between two loads.
    stmt = stmt.attr("order_by")(Patient.attr("updated_at").attr("desc")(), Patient.attr("id").attr("desc")()).attr("limit")(5);
    py::object all_balances = balances.attr("get")("all_balances");
    // A missing or empty map becomes an empty dict, so the `get` in the loop has something to work
    // on.
    if (!sup::truthy(all_balances)) all_balances = py::dict();
    py::list recent;
    for (py::handle p : session.attr("exec")(stmt).attr("all")()) {
        long long id = sup::ll_or_zero(sup::getattr_or(p, "id", py::none()));
        py::object added = sup::getattr_or(p, "added_date", py::none());
        py::object updated = sup::getattr_or(p, "updated_at", py::none());
        // The map is keyed by integer id. A patient without an entry gets an empty dict, and the
        // fallbacks below then show 0.0 for debt and credit and an empty last payment date.
        py::object balance = all_balances.attr("get")(py::int_(id), py::dict());
        py::object last = cell(balance, "last_payment");
        py::object file_no = sup::getattr_or(p, "global_file_no", py::none());
        py::object full_name = sup::getattr_or(p, "full_name", py::none());
        py::object phone = sup::getattr_or(p, "phone", py::none());
        // None has no isoformat, so a patient that was never stamped is shown with an empty text
        // instead of raising here.
        py::str updated_at = updated.is_none() ? py::str("") : py::str(updated.attr("isoformat")());
        double debt = sup::float_or(cell(balance, "debt"), 0.0), credit = sup::float_or(cell(balance, "credit"), 0.0);
        py::str last_payment_date = sup::truthy(last) ? py::str(sup::to_str(last)) : py::str("");
        recent.append(py::dict("id"_a = id, "file_no"_a = file_no, "full_name"_a = full_name, "phone"_a = phone,
                               "added_date"_a = sup::truthy(added) ? added : py::str(""), "updated_at"_a = updated_at,
                               "debt"_a = debt, "credit"_a = credit, "last_payment_date"_a = last_payment_date));
    }

    // Makes a reader for sum_of that takes one key as a float, with 0.0 as the fallback. The inner
    // lambda keeps the bare pointer and not a copy of the text, so the key must outlive it; the
    // string literals passed below do.
    auto as_float = [](const char *key) {
        return [key](py::handle r) -> py::object { return py::float_(sup::float_or(cell(r, key), 0.0)); };
    };
    py::object doctor_total = sum_of(month_doctors, as_float("collected_total"));
    py::object day_total = sum_of(day_doctors, as_float("total"));
    py::object day_spent = sum_of(day_doctors, as_float("expenses_total"));
    py::object day_count = sum_of(day_doctors, [](py::handle r) -> py::object { return py::int_(sup::ll_or_zero(cell(r, "count"))); });

    py::object categories = expenses["categories"];
    py::list slices = dashboard::income_expense_slices(collections["month_total"], collections["month_count"], categories);
    py::list debtors = balances["debtors"], creditors = balances["creditors"];
    py::dict counts = appointments["status_counts"];
    py::list today_rows = appointments["rows"];
    py::object today_total = collections["today_total"], today_count = collections["today_count"];

    // The clock is read a second time here, after the statements have run, so this stamp is later
    // than the moment that fixed `clinic_day` and can even fall on the following date.
    py::str generated_at = py::str(now_local().attr("isoformat")());
    py::object counts_get = counts.attr("get");
    // A status that is not in the counts reads as 0. `counts_get` is captured by reference, so
    // this lambda must not outlive the function.
    auto count_of = [&](const char *status) { return sup::ll_or_zero(counts_get(status, 0)); };
    // PyList_GET_SIZE does not check its argument. It may be used here because debtors, creditors
    // and today_rows were declared as py::list, which guarantees a real list.
    py::int_ debtor_count(PyList_GET_SIZE(debtors.ptr())), creditor_count(PyList_GET_SIZE(creditors.ptr()));
    // The average ticket divides only when today has counted payments: 300.0 over 3 gives 100.0,
    // and a count of 0 gives 0.0 instead of a ZeroDivisionError. The appointment total is the
    // number of today's rows whatever their status, so cancelled ones are included.
    // `lab_waiting_count` repeats the sent figure: cases sent and not yet received.
    py::dict kpis("today_collections_total"_a = today_total, "today_collections_count"_a = today_count,
                  "today_payment_method_totals"_a = collections["today_methods"],
                  "month_to_date_total"_a = collections["month_total"],
                  "month_to_date_count"_a = collections["month_count"],
                  "avg_ticket_today"_a = sup::ll_or_zero(today_count) ? today_total / today_count
                                                                      : py::object(py::float_(0.0)),
                  "today_appointments_total"_a = py::int_(PyList_GET_SIZE(today_rows.ptr())),
                  "confirmed_appointments_total"_a = count_of("Confirmed"),
                  "arrived_appointments_total"_a = count_of("Arrived"),
                  "completed_appointments_total"_a = count_of("Completed"),
                  "cancelled_appointments_total"_a = count_of("Cancelled"),
                  "active_patients_total"_a = patients["active_total"],
                  "new_patients_last_7_days"_a = patients["week_new"],
                  "new_patients_month_total"_a = patients["month_new"], "no_show_month_total"_a = no_shows["count"],
                  "outstanding_debt_total"_a = balances["debt_total"], "debtors_total"_a = debtor_count,
                  "outstanding_credit_total"_a = balances["credit_total"], "creditors_total"_a = creditor_count,
                  "month_expenses_total"_a = expenses["total"], "doctor_income_month_total"_a = doctor_total,
                  "lab_ready_to_send_count"_a = lab["ready"], "lab_sent_count"_a = lab["sent"],
                  "lab_sent_total_count"_a = lab["sent_total"], "lab_received_count"_a = lab["received"],
                  "lab_waiting_count"_a = lab["sent"]);

    // The day's net is built from the doctor rows on both sides, whereas the month's net below
    // uses the collections and the expense total. The two nets therefore rest on different
    // sources.
    py::object day_net = day_total - day_spent;
    py::object month_net = collections["month_total"] - expenses["total"];
    // In `daily_income` the total and the net come from the doctor rows, while `collections_total`
    // and the method totals come from the payments statement. They are separate figures and need
    // not be equal.
    py::dict reports(
        "doctor_income"_a = dashboard::doctor_income_report(month_text, day, doctor_total, month_doctors),
        "month_income"_a = dashboard::month_income_report(month_text, day, collections["month_total"],
                                                    collections["month_count"], collections["month_daily"]),
        "daily_income"_a = py::dict("title"_a = "التحصيل اليومي الكامل", "date"_a = day, "from"_a = day, "to"_a = day,
                                    "total"_a = day_total, "expenses_total"_a = day_spent, "net"_a = day_net,
                                    "count"_a = day_count, "collections_total"_a = today_total,
                                    "collection_method_totals"_a = collections["today_methods"],
                                    "doctor_income_total"_a = day_total, "doctor_totals"_a = day_doctors,
                                    "patient_credit"_a = credit, "rows"_a = py::list()),
        "month_expenses"_a = dashboard::month_expenses_report(expenses, month_text, day),
        "lab_flow"_a = dashboard::lab_flow_report(lab),
        "income_vs_expenses"_a = dashboard::income_vs_expenses_report(month_text, day, collections["month_total"],
                                                                expenses["total"], month_net, slices),
        "new_patients"_a = dashboard::new_patients_report(month_text, day, patients["month_new"], patients["daily"], py::list()),
        "no_shows"_a = dashboard::no_shows_report(month_text, day, no_shows["count"], no_shows["daily"]),
        "debtors"_a = dashboard::debtors_report(debtors, balances["debt_total"]),
        "creditors"_a = dashboard::creditors_report(creditors, balances["credit_total"]),
        "treatment_followups"_a = dashboard::treatment_followups_report(followups));

    // The slice keeps the first five debtors in the order the balances gave them; a shorter list
    // is returned whole.
    return py::dict("generated_at"_a = generated_at, "clinic_day"_a = day, "projection_mode"_a = "postgres_optimized",
                    "kpis"_a = kpis, "today_status_breakdown"_a = counts, "today_appointments"_a = today_rows,
                    "recent_patients"_a = recent,
                    "weekly_activity"_a = py::dict("collections"_a = collections["week_daily"],
                                                   "appointments"_a = appointments["weekly"]),
                    "attention"_a = py::dict("top_debtors"_a = debtors[py::slice(0, 5, 1)]), "reports"_a = reports);
}

py::object is_postgresql(py::handle session) {
    py::object bind = session.attr("get_bind")();
    // A bind without a dialect, or a dialect without a name, ends as an empty text and so as
    // False. The type check comes first so that the comparison only ever sees a string.
    py::object dialect = sup::getattr_or(bind, "dialect", py::none());
    py::object name = dialect.is_none() ? py::object(py::str("")) : sup::getattr_or(dialect, "name", py::str(""));
    return py::bool_(PyUnicode_Check(name.ptr()) && sup::str_eq(name, "postgresql"));
}

py::object dashboard_cache_scope(py::handle session, py::handle actor) {
    // The None test must stay first: it short-circuits, so the permission helpers are never called
    // without an actor.
    if (actor.is_none() || sup::truthy(G("_is_admin")(actor, session))) return py::str("admin");
    if (!sup::truthy(G("_is_clinical_doctor")(actor, session))) return py::str("restricted");
    // Each doctor gets a key of their own, such as "doctor:7" for id 7, so one doctor's cached
    // income is not served to another.
    return py::str("doctor:" + std::to_string(sup::ll_or_zero(sup::getattr_or(actor, "id", py::none()))));
}

}  // namespace

}  // namespace dayglance

namespace {

// Keeps the Python modules whose names the set-up copies into this one. As a namespace-level
// object it lives as long as the extension does.
struct State {
    sup::Imported constants{"app.constants"};
    sup::Imported datetime{"datetime"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported models{"app.models"};
    sup::Imported settings{"app.settings"};
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported rostergrid{"app.services.rostergrid"};
};
State st;

}  // namespace

SUP_MODULE(dayglance, "The clinic's home dashboard computed with SQL on PostgreSQL.") {
    using namespace dayglance;
    // Done first, so that G already points at this module when the names and functions are added
    // to it.
    G.bind(m);
    sup::bind_names(m, st.datetime, "datetime timedelta time");
    sup::bind_names(m, st.sqlalchemy, "text");
    sup::bind_names(m, st.sqlmodel, "select");
    sup::bind_names(m, st.models, "Patient");
    sup::bind_names(m, st.settings, "settings");
    // The constants module is attached whole rather than name by name: daily_credit_summary reads
    // PATIENT_CREDIT_NOTES from it at each call.
    m.attr("_constants") = st.constants.obj();
    sup::bind_names(m, st.gatekit,
                    "_now_local_naive _is_admin _is_clinical_doctor _clinical_users _date_range_start_end_utc get_setting");
    sup::bind_names(m, st.rostergrid, "closed_weekdays js_weekday");
    m.attr("_DEBTORS_DISMISS_KEY") = "dashboard.debtors.dismissed";
    m.attr("_TREATMENT_FOLLOWUPS_DISMISS_KEY") = "dashboard.treatment_followups.dismissed";
    // Each register call adds the functions of one part of the dashboard to the same module, under
    // Python signatures of their own.
    register_toolkit(m);
    register_summaries(m);
    register_balances(m);
    register_doctors(m);
    sup::def(m, "is_postgresql(session)", &is_postgresql,
             "Returns whether the session's bind speaks PostgreSQL (its dialect's name is\n"
             "'postgresql'). Raises what session.get_bind() raises.");
    sup::def(m, "dashboard_cache_scope(session, actor)", &dashboard_cache_scope,
             "Returns the key under which a dashboard built for `actor` may be cached: 'admin' for no\n"
             "actor or an administrator, 'doctor:<id>' for a clinical doctor, 'restricted' for anyone\n"
             "else. Raises the permission lookup's own errors.");
    sup::def(m, "build_postgres_dashboard_summary(session, actor=None)", &build_postgres_dashboard_summary,
             "Builds the dashboard's summary with PostgreSQL aggregate queries for `actor`: today's,\n"
             "this week's and this month's collections, appointments, patients, no-shows, expenses, lab\n"
             "flow, balances, follow-ups, doctors' income (as the actor may see it), internal credit\n"
             "and the five most recently updated patients. Returns the same dict of KPIs, reports and\n"
             "lists as the portable summary. Read only; raises the database's own errors (the caller\n"
             "falls back to the portable summary).");
}
