/*
 * Lays out figures that callers have already computed as the dicts of the home dashboard's
 * reports. Values are stored as the same Python objects, not copies, so a list or dict passed in
 * stays shared with the report. Little is derived here: the lab stages, the month of the no-shows,
 * the row counts of debtors and creditors, and the chart slices. No state is kept between calls,
 * and a key absent from an input dict raises KeyError to the caller.
 */
#include "shared/dashboard/dashreports.hpp"

namespace dashboard {

using namespace pybind11::literals;

namespace {

py::dict stage(const char *key, const char *label, py::handle count) {
    return py::dict("key"_a = key, "label"_a = label, "count"_a = count);
}

}  // namespace

py::dict doctor_income_report(py::handle from, py::handle to, py::handle total, py::handle rows) {
    return py::dict("title"_a = "إجمالي دخل كل طبيب", "from"_a = from, "to"_a = to, "total"_a = total, "rows"_a = rows);
}

py::dict month_income_report(py::handle from, py::handle to, py::handle total, py::handle count, py::handle daily) {
    return py::dict("title"_a = "إجمالي دخل الشهر", "from"_a = from, "to"_a = to, "total"_a = total, "count"_a = count,
                    "daily"_a = daily);
}

// The input's "categories" comes out as "category_totals"; the other figures keep their names.
py::dict month_expenses_report(py::handle expenses, py::handle from, py::handle to) {
    return py::dict("title"_a = "المصروفات", "from"_a = from, "to"_a = to, "total"_a = expenses["total"],
                    "count"_a = expenses["count"], "unit_count"_a = expenses["unit_count"],
                    "daily"_a = expenses["daily"], "category_totals"_a = expenses["categories"],
                    "rows"_a = py::list());
}

py::dict lab_flow_report(py::handle lab) {
    // Assigning to py::object performs each lookup once and holds the result, which is then reused
    // under several keys.
    py::object ready = lab["ready"], sent = lab["sent"], received = lab["received"];
    py::object display_count = lab["display_count"];
    py::list stages;
    stages.append(stage("ready", "جاهزة للإرسال", ready));
    stages.append(stage("sent", "تم إرسالها", sent));
    stages.append(stage("received", "تم استلامها", received));
    // One figure can fill several keys: with ready 4, sent 3 and received 5, `sent_count`,
    // `sent_pending_count` and `waiting_count` are all 3, and the stages read 4, 3, 5. The range
    // is empty because the scope is all periods.
    return py::dict("title"_a = "حركة شغل المعامل - كل الفترات", "scope"_a = "all", "from"_a = "", "to"_a = "",
                    "ready_to_send_count"_a = ready, "ready_count"_a = ready, "sent_count"_a = sent,
                    "sent_pending_count"_a = sent, "sent_total_count"_a = lab["sent_total"],
                    "received_count"_a = received, "waiting_count"_a = sent, "total_count"_a = display_count,
                    "display_count"_a = display_count, "unit_count"_a = lab["unit_count"], "stage_counts"_a = stages,
                    "rows"_a = py::list());
}

// Expense slices follow the iteration order of `categories`; with none, the list holds just the
// income slice.
py::list income_expense_slices(py::handle income_total, py::handle income_count, py::handle categories) {
    py::list slices;
    slices.append(py::dict("label"_a = "الدخل", "kind"_a = "income", "total"_a = income_total, "count"_a = income_count));
    for (py::handle c : categories)
        slices.append(py::dict("label"_a = c["label"], "kind"_a = "expense", "total"_a = c["total"], "count"_a = c["count"]));
    return slices;
}

// `net` is stored as given, not worked out from `income` and `expenses`.
py::dict income_vs_expenses_report(py::handle from, py::handle to, py::handle income, py::handle expenses,
                                   py::handle net, py::handle slices) {
    return py::dict("title"_a = "الدخل مقابل أنواع المصروفات", "from"_a = from, "to"_a = to, "income"_a = income,
                    "expenses"_a = expenses, "net"_a = net, "slices"_a = slices);
}

py::dict new_patients_report(py::handle from, py::handle to, py::handle count, py::handle daily, py::handle rows) {
    return py::dict("title"_a = "عدد المرضى الجدد", "from"_a = from, "to"_a = to, "count"_a = count, "daily"_a = daily,
                    "rows"_a = rows);
}

py::dict no_shows_report(py::handle from, py::handle to, py::handle count, py::handle daily) {
    // `from` must be a string such as "2024-05-17", which gives "2024-05"; a date object has no
    // `__getitem__` and would raise.
    py::object month = from.attr("__getitem__")(py::slice(0, 7, 1));
    return py::dict("title"_a = "عدد المرضى الذين حجزوا ولم يحضروا", "month"_a = month, "from"_a = from, "to"_a = to,
                    "count"_a = count, "daily"_a = daily, "rows"_a = py::list());
}

// `rows` needs a length, so a list works and a generator raises TypeError. `total` is not checked
// against the rows.
py::dict debtors_report(py::handle rows, py::handle total) {
    return py::dict("title"_a = "المرضى الذين عليهم ديون مالية", "count"_a = py::len(rows), "total"_a = total,
                    "rows"_a = rows);
}

py::dict creditors_report(py::handle rows, py::handle total) {
    return py::dict("title"_a = "مرضى لهم رصيد", "count"_a = py::len(rows), "total"_a = total, "rows"_a = rows);
}

py::dict treatment_followups_report(py::handle block) {
    py::dict report("title"_a = "المرضى الذين بدأوا خطة علاجية ولم يكملوها");
    // The merge comes after the title, so "title" stays the first key, but a "title" inside
    // `block` would replace its value. `block` itself is not changed.
    report.attr("update")(block);
    return report;
}

}  // namespace dashboard
