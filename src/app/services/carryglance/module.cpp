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

namespace cg {

sup::Globals G;
sup::Keep k_date, k_datetime, k_time, k_one_day;

py::str iso_or_empty(py::handle v) {
    if (!sup::truthy(v)) return py::str("");
    return sup::is_datetime(v) ? sup::iso_datetime(v) : py::str(v.attr("isoformat")());
}

py::str day_of(py::handle v) {
    py::str text = sup::str_or_empty(v);
    return text.attr("__getitem__")(py::slice(0, 10, 1));
}

py::object date_of(py::handle text) { return k_datetime.attr("fromisoformat")(text).attr("date")(); }

py::object rounded_sum(const sup::Sum &sum, size_t n) {
    if (n == 0) return py::int_(0);
    return py::float_(sup::round2(sum.value()));
}

namespace {

py::dict stage(const char *key, const char *label, py::handle count) {
    py::dict d;
    d["key"] = key;
    d["label"] = label;
    d["count"] = count;
    return d;
}

py::dict recent_patient(py::handle p, py::handle summaries) {
    long long id = sup::ll_or_zero(sup::getattr_or(p, "id", py::none()));
    py::object summary = summaries.attr("get")(py::int_(id), py::dict());
    py::object get = summary.attr("get");
    py::object added = sup::getattr_or(p, "added_date", py::none());
    py::object last = get("last_payment_date");
    py::dict e;
    e["id"] = py::int_(id);
    e["file_no"] = sup::getattr_or(p, "global_file_no", py::none());
    e["full_name"] = sup::getattr_or(p, "full_name", py::none());
    e["phone"] = sup::getattr_or(p, "phone", py::none());
    e["added_date"] = sup::truthy(added) ? added : py::str("");
    py::object updated = sup::getattr_or(p, "updated_at", py::none());
    e["updated_at"] = updated.is_none() ? py::str("") : iso_or_empty(updated);
    e["debt"] = py::float_(sup::float_or(get("debt"), 0.0));
    e["credit"] = py::float_(sup::float_or(get("credit"), 0.0));
    e["last_payment_date"] = sup::truthy(last) ? sup::to_str(last) : py::str("");
    return e;
}

// Sum from the integer 0 of float(row[key] or 0.0): 0 for no rows.
py::object amount_total(py::handle rows, const char *key) {
    sup::Sum sum;
    size_t n = 0;
    for (py::handle r : rows) {
        sum.add(sup::float_or(r.attr("get")(key), 0.0));
        ++n;
    }
    return n ? py::object(py::float_(sum.value())) : py::object(py::int_(0));
}

py::object build_portable_dashboard_summary(py::handle session, py::handle actor) {
    // 1-2. date windows
    py::object now_local = G("_now_local_naive");
    py::object today_date = now_local().attr("date")();
    py::object month_start_date = today_date.attr("replace")("day"_a = 1);
    py::object week_start_date = today_date - k_one_day.obj() * py::int_(6);
    py::str today = today_date.attr("isoformat")(), month_start = month_start_date.attr("isoformat")();
    py::str week_start = week_start_date.attr("isoformat")();
    py::object closed = py::set(G("closed_weekdays")(session));

    // 3-4. finance services and projections, in this order
    py::object today_report = G("collections_today")(session);
    py::object month_report = G("month_to_date")(session);
    py::dict collections = collection_projection(session, month_start, week_start, today, py::set(closed));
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
    py::object stmt = sup::where(G("select")(Patient), {G("or_")(sup::compare(archived, py::bool_(false), Py_EQ),
                                                                  archived.attr("is_")(py::none()))});
    stmt = stmt.attr("order_by")(Patient.attr("updated_at").attr("desc")(), Patient.attr("id").attr("desc")()).attr("limit")(5);
    py::list recent_rows = sup::all(session, stmt);
    py::list recent_ids;
    for (py::handle p : recent_rows) {
        long long id = sup::ll_or_zero(sup::getattr_or(p, "id", py::none()));
        if (id > 0) recent_ids.append(py::int_(id));
    }
    py::object summaries = PyList_GET_SIZE(recent_ids.ptr()) ? G("treatment_summaries")(recent_ids, session) : py::dict();
    py::list recent;
    for (py::handle p : recent_rows) recent.append(recent_patient(p, summaries));

    // 9-10. debtors, creditors and the totals
    py::object debtor_result = G("report_debtors")(session, "include_all_dates"_a = true);
    py::list debtors = sup::truthy(debtor_result) ? py::list(debtor_result) : py::list();
    py::object creditor_result = G("report_creditors")(session);
    py::list creditors = sup::truthy(creditor_result) ? py::list(creditor_result) : py::list();
    py::object debt_total = amount_total(debtors, "debt"), credit_total = amount_total(creditors, "credit");
    py::object month_get = month_report.attr("get"), today_get = today_report.attr("get");
    double month_total = sup::float_or(month_get("total"), 0.0), today_total = sup::float_or(today_get("total"), 0.0);
    long long month_count = sup::ll_or_zero(month_get("count")), today_count = sup::ll_or_zero(today_get("count"));

    // 11. income-against-expenses slices
    py::list slices;
    {
        py::dict income;
        income["label"] = "الدخل";
        income["kind"] = "income";
        income["total"] = month_total;
        income["count"] = month_count;
        slices.append(income);
    }
    py::object categories = expenses["categories"];
    for (py::handle c : categories) {
        py::dict slice;
        slice["label"] = c["label"];
        slice["kind"] = "expense";
        slice["total"] = c["total"];
        slice["count"] = c["count"];
        slices.append(slice);
    }

    // 12. reports and the payload
    py::dict reports;
    {
        py::dict r;
        r["title"] = "إجمالي دخل كل طبيب";
        r["from"] = month_start;
        r["to"] = today;
        r["total"] = doctors["total"];
        r["rows"] = doctors["rows"];
        reports["doctor_income"] = r;
    }
    {
        py::dict r;
        r["title"] = "إجمالي دخل الشهر";
        r["from"] = month_start;
        r["to"] = today;
        r["total"] = month_total;
        r["count"] = month_count;
        r["daily"] = collections["month_daily"];
        reports["month_income"] = r;
    }
    reports["daily_income"] = daily_income;
    {
        py::dict r;
        r["title"] = "المصروفات";
        r["from"] = month_start;
        r["to"] = today;
        for (const char *k : {"total", "count", "unit_count", "daily"}) r[k] = expenses[k];
        r["category_totals"] = categories;
        r["rows"] = py::list();
        reports["month_expenses"] = r;
    }
    {
        py::dict r;
        r["title"] = "حركة شغل المعامل - كل الفترات";
        r["scope"] = "all";
        r["from"] = "";
        r["to"] = "";
        r["ready_to_send_count"] = lab["ready"];
        r["ready_count"] = lab["ready"];
        r["sent_count"] = lab["sent"];
        r["sent_pending_count"] = lab["sent"];
        r["sent_total_count"] = lab["sent_total"];
        r["received_count"] = lab["received"];
        r["waiting_count"] = lab["sent"];
        r["total_count"] = lab["display_count"];
        r["display_count"] = lab["display_count"];
        r["unit_count"] = lab["unit_count"];
        py::list stages;
        stages.append(stage("ready", "جاهزة للإرسال", lab["ready"]));
        stages.append(stage("sent", "تم إرسالها", lab["sent"]));
        stages.append(stage("received", "تم استلامها", lab["received"]));
        r["stage_counts"] = stages;
        r["rows"] = py::list();
        reports["lab_flow"] = r;
    }
    {
        py::dict r;
        r["title"] = "الدخل مقابل أنواع المصروفات";
        r["from"] = month_start;
        r["to"] = today;
        r["income"] = month_total;
        r["expenses"] = expenses["total"];
        r["net"] = py::float_(month_total) - expenses["total"];
        r["slices"] = slices;
        reports["income_vs_expenses"] = r;
    }
    {
        py::dict r;
        r["title"] = "عدد المرضى الجدد";
        r["from"] = month_start;
        r["to"] = today;
        r["count"] = patients["month_new"];
        r["daily"] = patients["daily"];
        r["rows"] = patients["rows"];
        reports["new_patients"] = r;
    }
    {
        py::dict r;
        r["title"] = "عدد المرضى الذين حجزوا ولم يحضروا";
        r["month"] = month_start.attr("__getitem__")(py::slice(0, 7, 1));
        r["from"] = month_start;
        r["to"] = today;
        r["count"] = appointments["no_show_count"];
        r["daily"] = appointments["no_show_daily"];
        r["rows"] = py::list();
        reports["no_shows"] = r;
    }
    {
        py::dict r;
        r["title"] = "المرضى الذين عليهم ديون مالية";
        r["count"] = py::int_(PyList_GET_SIZE(debtors.ptr()));
        r["total"] = debt_total;
        r["rows"] = debtors;
        reports["debtors"] = r;
    }
    {
        py::dict r;
        r["title"] = "مرضى لهم رصيد";
        r["count"] = py::int_(PyList_GET_SIZE(creditors.ptr()));
        r["total"] = credit_total;
        r["rows"] = creditors;
        reports["creditors"] = r;
    }
    {
        py::dict r;
        r["title"] = "المرضى الذين بدأوا خطة علاجية ولم يكملوها";
        for (auto item : followups) r[item.first] = item.second;
        reports["treatment_followups"] = r;
    }

    py::dict counts = appointments["status_counts"];
    py::object counts_get = counts.attr("get");
    py::list today_rows = appointments["rows"];
    py::dict kpis;
    kpis["today_collections_total"] = today_total;
    kpis["today_collections_count"] = today_count;
    kpis["today_payment_method_totals"] = collections["today_methods"];
    kpis["month_to_date_total"] = month_total;
    kpis["month_to_date_count"] = month_count;
    kpis["avg_ticket_today"] = today_count ? today_total / static_cast<double>(today_count) : 0.0;
    kpis["today_appointments_total"] = py::int_(PyList_GET_SIZE(today_rows.ptr()));
    kpis["confirmed_appointments_total"] = counts_get("Confirmed", 0);
    kpis["arrived_appointments_total"] = counts_get("Arrived", 0);
    kpis["completed_appointments_total"] = counts_get("Completed", 0);
    kpis["cancelled_appointments_total"] = counts_get("Cancelled", 0);
    kpis["active_patients_total"] = patients["active_total"];
    kpis["new_patients_last_7_days"] = patients["week_new"];
    kpis["new_patients_month_total"] = patients["month_new"];
    kpis["no_show_month_total"] = appointments["no_show_count"];
    kpis["outstanding_debt_total"] = debt_total;
    kpis["debtors_total"] = py::int_(PyList_GET_SIZE(debtors.ptr()));
    kpis["outstanding_credit_total"] = credit_total;
    kpis["creditors_total"] = py::int_(PyList_GET_SIZE(creditors.ptr()));
    kpis["month_expenses_total"] = expenses["total"];
    kpis["doctor_income_month_total"] = doctors["total"];
    kpis["lab_ready_to_send_count"] = lab["ready"];
    kpis["lab_sent_count"] = lab["sent"];
    kpis["lab_sent_total_count"] = lab["sent_total"];
    kpis["lab_received_count"] = lab["received"];
    kpis["lab_waiting_count"] = lab["sent"];

    py::dict weekly;
    weekly["collections"] = collections["week_daily"];
    weekly["appointments"] = appointments["weekly"];
    py::dict attention;
    attention["top_debtors"] = debtors[py::slice(0, 5, 1)];

    py::dict payload;
    payload["generated_at"] = iso_or_empty(now_local());
    payload["clinic_day"] = today;
    payload["projection_mode"] = "portable_fallback_complete";
    payload["kpis"] = kpis;
    payload["today_status_breakdown"] = counts;
    payload["today_appointments"] = today_rows;
    payload["recent_patients"] = recent;
    payload["weekly_activity"] = weekly;
    payload["attention"] = attention;
    payload["reports"] = reports;
    return payload;
}

}  // namespace

}  // namespace cg

SUP_MODULE(carryglance, "The clinic's home dashboard computed through the ORM on any database.") {
    using namespace cg;
    G.bind(m);
    k_date.set(sup::import("datetime", "date"));
    k_datetime.set(sup::import("datetime", "datetime"));
    k_time.set(sup::import("datetime", "time"));
    k_one_day.set(sup::import("datetime", "timedelta")(1));

    sup::bind_names(m, "sqlalchemy", "select func or_");
    sup::bind_names(m, "app.models", "Appointment Expense Invoice InvoiceItem Patient Payment TreatmentPlanItem User");
    sup::bind_names(m, "app.gatekit", "_now_local_naive get_setting _clinical_users _is_admin _is_clinical_doctor");
    sup::bind_names(m, "app.services.ledgerlens",
                    "collections_today month_to_date report_debtors report_creditors treatment_summaries "
                    "_payments_in_date_range _collection_report_payments _payment_accounting_date "
                    "treatment_item_final_amount");
    sup::bind_names(m, "app.services.workshopdues",
                    "backfill_lab_ids_from_markers is_orphaned_deleted_treatment_lab_expense");
    sup::bind_names(m, "app.services.rostergrid", "closed_weekdays js_weekday");

    m.attr("_TREATMENT_FOLLOWUPS_DISMISS_KEY") = "dashboard.treatment_followups.dismissed";
    add_rules(m);
    add_money(m);
    add_visits(m);
    add_costs(m);
    add_followups(m);
    sup::def(m, "build_portable_dashboard_summary(session, actor=None)", &build_portable_dashboard_summary);
}
