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

namespace dg {

sup::Globals G;

namespace {

py::dict titled(const char *title) {
    py::dict d;
    d["title"] = title;
    return d;
}

py::dict stage(const char *key, const char *label, py::handle count) {
    py::dict d;
    d["key"] = key;
    d["label"] = label;
    d["count"] = count;
    return d;
}

// Sum from the integer 0 of the rows' values read by `read`.
template <class F>
py::object sum_of(py::handle rows, F read) {
    py::object total = py::int_(0);
    for (py::handle r : rows) total = total + read(r);
    return total;
}

py::object build_postgres_dashboard_summary(py::handle session, py::handle actor) {
    py::object now_local = G("_now_local_naive");
    py::object datetime = G("datetime"), timedelta = G("timedelta");
    py::object today = now_local().attr("date")();
    py::str day = today.attr("isoformat")();
    py::object month_start = today.attr("replace")("day"_a = 1);
    py::str month_text = month_start.attr("isoformat")();
    py::object week_start = today - timedelta("days"_a = 6);
    py::str week_text = week_start.attr("isoformat")();
    py::object today_start = datetime.attr("combine")(today, G("time")());
    py::object tomorrow_start = today_start + timedelta("days"_a = 1);
    py::object month_start_time = datetime.attr("combine")(month_start, G("time")());
    long long y = today.attr("year").cast<long long>(), mo = today.attr("month").cast<long long>();
    py::object next_month_time = mo == 12 ? datetime(y + 1, 1, 1) : datetime(y, mo + 1, 1);
    py::object week_start_time = datetime.attr("combine")(week_start, G("time")());
    py::object closed = py::set(G("closed_weekdays")(session));

    py::dict collections = collections_summary(session, month_text, week_text, day, closed);
    py::dict appointments = appointment_summary(session, today_start, tomorrow_start, week_start_time, closed);
    py::dict patients = patient_activity_summary(session, month_text, week_text, day, closed);
    py::dict no_shows = no_show_summary(session, month_start_time, next_month_time, py::set());
    py::dict expenses = expense_summary(session, month_text, day, closed);
    py::dict lab = lab_flow_summary(session);
    py::dict balances = balances_summary(session);
    py::dict followups = followups_summary(session);
    py::list month_doctors = doctor_income_rows(session, actor, month_text, day);
    py::list day_doctors = daily_doctor_totals(session, actor, day);
    py::dict credit = daily_credit_summary(session, day);

    // recent patients, balances from the balances statement
    py::object Patient = G("Patient");
    py::object stmt = sup::where(G("select")(Patient), {sup::compare(Patient.attr("is_archived"), py::bool_(false), Py_EQ)});
    stmt = stmt.attr("order_by")(Patient.attr("updated_at").attr("desc")(), Patient.attr("id").attr("desc")()).attr("limit")(5);
    py::object all_balances = balances.attr("get")("all_balances");
    if (!sup::truthy(all_balances)) all_balances = py::dict();
    py::list recent;
    for (py::handle p : session.attr("exec")(stmt).attr("all")()) {
        long long id = sup::ll_or_zero(sup::getattr_or(p, "id", py::none()));
        py::object added = sup::getattr_or(p, "added_date", py::none());
        py::object updated = sup::getattr_or(p, "updated_at", py::none());
        py::object balance = all_balances.attr("get")(py::int_(id), py::dict());
        py::object last = cell(balance, "last_payment");
        py::dict e;
        e["id"] = id;
        e["file_no"] = sup::getattr_or(p, "global_file_no", py::none());
        e["full_name"] = sup::getattr_or(p, "full_name", py::none());
        e["phone"] = sup::getattr_or(p, "phone", py::none());
        e["added_date"] = sup::truthy(added) ? added : py::str("");
        e["updated_at"] = updated.is_none() ? py::str("") : py::str(updated.attr("isoformat")());
        e["debt"] = sup::float_or(cell(balance, "debt"), 0.0);
        e["credit"] = sup::float_or(cell(balance, "credit"), 0.0);
        e["last_payment_date"] = sup::truthy(last) ? sup::to_str(last) : py::str("");
        recent.append(e);
    }

    auto as_float = [](const char *key) {
        return [key](py::handle r) -> py::object { return py::float_(sup::float_or(cell(r, key), 0.0)); };
    };
    py::object doctor_total = sum_of(month_doctors, as_float("collected_total"));
    py::object day_total = sum_of(day_doctors, as_float("total"));
    py::object day_spent = sum_of(day_doctors, as_float("expenses_total"));
    py::object day_count = sum_of(day_doctors, [](py::handle r) -> py::object { return py::int_(sup::ll_or_zero(cell(r, "count"))); });

    py::list slices;
    py::dict income;
    income["label"] = "الدخل";
    income["kind"] = "income";
    income["total"] = collections["month_total"];
    income["count"] = collections["month_count"];
    slices.append(income);
    py::object categories = expenses["categories"];
    for (py::handle c : categories) {
        py::dict s;
        s["label"] = c["label"];
        s["kind"] = "expense";
        s["total"] = c["total"];
        s["count"] = c["count"];
        slices.append(s);
    }
    py::list debtors = balances["debtors"], creditors = balances["creditors"];
    py::dict counts = appointments["status_counts"];
    py::list today_rows = appointments["rows"];
    py::object today_total = collections["today_total"], today_count = collections["today_count"];

    py::dict doc;
    doc["generated_at"] = py::str(now_local().attr("isoformat")());
    doc["clinic_day"] = day;
    doc["projection_mode"] = "postgres_optimized";
    py::dict kpis;
    kpis["today_collections_total"] = today_total;
    kpis["today_collections_count"] = today_count;
    kpis["today_payment_method_totals"] = collections["today_methods"];
    kpis["month_to_date_total"] = collections["month_total"];
    kpis["month_to_date_count"] = collections["month_count"];
    kpis["avg_ticket_today"] = sup::ll_or_zero(today_count) ? today_total / today_count : py::object(py::float_(0.0));
    kpis["today_appointments_total"] = py::int_(PyList_GET_SIZE(today_rows.ptr()));
    for (auto [key, status] : {std::pair{"confirmed_appointments_total", "Confirmed"}, {"arrived_appointments_total", "Arrived"},
                               {"completed_appointments_total", "Completed"}, {"cancelled_appointments_total", "Cancelled"}})
        kpis[key] = sup::ll_or_zero(counts.attr("get")(status, 0));
    kpis["active_patients_total"] = patients["active_total"];
    kpis["new_patients_last_7_days"] = patients["week_new"];
    kpis["new_patients_month_total"] = patients["month_new"];
    kpis["no_show_month_total"] = no_shows["count"];
    kpis["outstanding_debt_total"] = balances["debt_total"];
    kpis["debtors_total"] = py::int_(PyList_GET_SIZE(debtors.ptr()));
    kpis["outstanding_credit_total"] = balances["credit_total"];
    kpis["creditors_total"] = py::int_(PyList_GET_SIZE(creditors.ptr()));
    kpis["month_expenses_total"] = expenses["total"];
    kpis["doctor_income_month_total"] = doctor_total;
    kpis["lab_ready_to_send_count"] = lab["ready"];
    kpis["lab_sent_count"] = lab["sent"];
    kpis["lab_sent_total_count"] = lab["sent_total"];
    kpis["lab_received_count"] = lab["received"];
    kpis["lab_waiting_count"] = lab["sent"];
    doc["kpis"] = kpis;
    doc["today_status_breakdown"] = counts;
    doc["today_appointments"] = today_rows;
    doc["recent_patients"] = recent;
    py::dict weekly;
    weekly["collections"] = collections["week_daily"];
    weekly["appointments"] = appointments["weekly"];
    doc["weekly_activity"] = weekly;
    py::dict attention;
    attention["top_debtors"] = debtors[py::slice(0, 5, 1)];
    doc["attention"] = attention;

    py::dict reports;
    py::dict r = titled("إجمالي دخل كل طبيب");
    r["from"] = month_text, r["to"] = day, r["total"] = doctor_total, r["rows"] = month_doctors;
    reports["doctor_income"] = r;
    r = titled("إجمالي دخل الشهر");
    r["from"] = month_text, r["to"] = day, r["total"] = collections["month_total"], r["count"] = collections["month_count"];
    r["daily"] = collections["month_daily"];
    reports["month_income"] = r;
    r = titled("التحصيل اليومي الكامل");
    r["date"] = day, r["from"] = day, r["to"] = day, r["total"] = day_total, r["expenses_total"] = day_spent;
    r["net"] = day_total - day_spent, r["count"] = day_count, r["collections_total"] = today_total;
    r["collection_method_totals"] = collections["today_methods"], r["doctor_income_total"] = day_total;
    r["doctor_totals"] = day_doctors, r["patient_credit"] = credit, r["rows"] = py::list();
    reports["daily_income"] = r;
    r = titled("المصروفات");
    r["from"] = month_text, r["to"] = day;
    for (const char *k : {"total", "count", "unit_count", "daily"}) r[k] = expenses[k];
    r["category_totals"] = categories, r["rows"] = py::list();
    reports["month_expenses"] = r;
    r = titled("حركة شغل المعامل - كل الفترات");
    r["scope"] = "all", r["from"] = "", r["to"] = "";
    r["ready_to_send_count"] = lab["ready"], r["ready_count"] = lab["ready"], r["sent_count"] = lab["sent"];
    r["sent_pending_count"] = lab["sent"], r["sent_total_count"] = lab["sent_total"];
    r["received_count"] = lab["received"], r["waiting_count"] = lab["sent"];
    r["total_count"] = lab["display_count"], r["display_count"] = lab["display_count"], r["unit_count"] = lab["unit_count"];
    py::list stages;
    stages.append(stage("ready", "جاهزة للإرسال", lab["ready"]));
    stages.append(stage("sent", "تم إرسالها", lab["sent"]));
    stages.append(stage("received", "تم استلامها", lab["received"]));
    r["stage_counts"] = stages, r["rows"] = py::list();
    reports["lab_flow"] = r;
    r = titled("الدخل مقابل أنواع المصروفات");
    r["from"] = month_text, r["to"] = day, r["income"] = collections["month_total"], r["expenses"] = expenses["total"];
    r["net"] = collections["month_total"] - expenses["total"], r["slices"] = slices;
    reports["income_vs_expenses"] = r;
    r = titled("عدد المرضى الجدد");
    r["from"] = month_text, r["to"] = day, r["count"] = patients["month_new"], r["daily"] = patients["daily"];
    r["rows"] = py::list();
    reports["new_patients"] = r;
    r = titled("عدد المرضى الذين حجزوا ولم يحضروا");
    r["month"] = month_text.attr("__getitem__")(py::slice(0, 7, 1)), r["from"] = month_text, r["to"] = day;
    r["count"] = no_shows["count"], r["daily"] = no_shows["daily"], r["rows"] = py::list();
    reports["no_shows"] = r;
    r = titled("المرضى الذين عليهم ديون مالية");
    r["count"] = py::int_(PyList_GET_SIZE(debtors.ptr())), r["total"] = balances["debt_total"], r["rows"] = debtors;
    reports["debtors"] = r;
    r = titled("مرضى لهم رصيد");
    r["count"] = py::int_(PyList_GET_SIZE(creditors.ptr())), r["total"] = balances["credit_total"], r["rows"] = creditors;
    reports["creditors"] = r;
    r = titled("المرضى الذين بدأوا خطة علاجية ولم يكملوها");
    for (auto item : followups) r[item.first] = item.second;
    reports["treatment_followups"] = r;
    doc["reports"] = reports;
    return doc;
}

py::object is_postgresql(py::handle session) {
    py::object bind = session.attr("get_bind")();
    py::object dialect = sup::getattr_or(bind, "dialect", py::none());
    py::object name = dialect.is_none() ? py::object(py::str("")) : sup::getattr_or(dialect, "name", py::str(""));
    return py::bool_(PyUnicode_Check(name.ptr()) && sup::str_eq(name, "postgresql"));
}

py::object dashboard_cache_scope(py::handle session, py::handle actor) {
    if (actor.is_none() || sup::truthy(G("_is_admin")(actor, session))) return py::str("admin");
    if (!sup::truthy(G("_is_clinical_doctor")(actor, session))) return py::str("restricted");
    return py::str("doctor:" + std::to_string(sup::ll_or_zero(sup::getattr_or(actor, "id", py::none()))));
}

}  // namespace

}  // namespace dg

SUP_MODULE(dayglance, "The clinic's home dashboard computed with SQL on PostgreSQL.") {
    using namespace dg;
    G.bind(m);
    sup::bind_names(m, "datetime", "datetime timedelta time");
    sup::bind_names(m, "sqlalchemy", "text");
    sup::bind_names(m, "sqlmodel", "select");
    sup::bind_names(m, "app.models", "Patient");
    sup::bind_names(m, "app.settings", "settings");
    m.attr("_constants") = sup::import("app.constants");
    sup::bind_names(m, "app.gatekit",
                    "_now_local_naive _is_admin _is_clinical_doctor _clinical_users _date_range_start_end_utc get_setting");
    sup::bind_names(m, "app.services.rostergrid", "closed_weekdays js_weekday");
    m.attr("_DEBTORS_DISMISS_KEY") = "dashboard.debtors.dismissed";
    m.attr("_TREATMENT_FOLLOWUPS_DISMISS_KEY") = "dashboard.treatment_followups.dismissed";
    add_toolkit(m);
    add_summaries(m);
    add_balances(m);
    add_doctors(m);
    sup::def(m, "is_postgresql(session)", &is_postgresql);
    sup::def(m, "dashboard_cache_scope(session, actor)", &dashboard_cache_scope);
    sup::def(m, "build_postgres_dashboard_summary(session, actor=None)", &build_postgres_dashboard_summary);
}
