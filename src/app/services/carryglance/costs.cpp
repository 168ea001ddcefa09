// Expenses and lab flow of the portable dashboard.
//
// The lab flow counts lab cases by stage over all time. A lab unit is an
// eligible lab expense; units sharing (case key, batch day, lab, patient,
// stage) are one case, the case key being the linked treatment group or, for
// units without one, the expense day. Before counting, missing lab ids are
// filled in from the note markers; that repair runs inside a savepoint, so a
// failure of it undoes only its own work and never the caller's session.
#include "internal.hpp"

#include <sup/rollback.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace carryglance {

namespace {

py::str category_label(py::handle expense) {
    py::object raw = sup::getattr_or(expense, "category", py::none());
    py::str label = sup::strip(sup::truthy(raw) ? sup::to_str(raw) : py::str("أخرى"));
    return PyUnicode_GetLength(label.ptr()) ? label : py::str("أخرى");
}

}  // namespace

py::dict expense_projection(py::handle session, py::handle month_start, py::handle today, py::handle excluded) {
    py::object Expense = G("Expense");
    py::object date = Expense.attr("date");
    py::object stmt = sup::where(G("select")(Expense), {sup::compare(date, month_start, Py_GE), sup::compare(date, today, Py_LE)});
    py::list window = sup::all(session, stmt.attr("order_by")(date.attr("desc")(), Expense.attr("id").attr("desc")()));

    py::list counted;
    for (py::handle e : window)
        if (sup::truthy(sup::getattr_or(e, "include_in_clinic_total", Py_True))) counted.append(e);

    py::dict daily = day_bucket(date_of(month_start), date_of(today), excluded, false);
    std::vector<py::dict> categories;
    std::map<std::string, size_t> index;
    for (py::handle e : counted) {
        double amount = stored_amount(e);
        py::str day = day_of(sup::getattr_or(e, "date", py::none()));
        if (daily.contains(day)) daily[day] = py::float_(sup::float_or(daily[day], 0.0) + amount);
        py::str label = category_label(e);
        auto [it, fresh] = index.emplace(sup::utf8(sup::casefold(label)), categories.size());
        if (fresh) {
            categories.push_back(py::dict("label"_a = label, "category"_a = label, "total"_a = 0.0, "count"_a = 0));
        }
        py::dict &row = categories[it->second];
        row["total"] = py::float_(sup::to_double(row["total"]) + amount);
        row["count"] = py::int_(sup::ll_or_zero(row["count"]) + 1);
    }
    std::stable_sort(categories.begin(), categories.end(), [](const py::dict &a, const py::dict &b) {
        return sup::float_or(a["total"], 0.0) > sup::float_or(b["total"], 0.0);
    });
    sup::Sum total;
    for (py::handle e : counted) total.add(stored_amount(e));

    py::list category_rows;
    for (py::dict &row : categories) category_rows.append(row);
    return py::dict("total"_a = rounded_sum(total, PyList_GET_SIZE(counted.ptr())),
                    "count"_a = py::int_(PyList_GET_SIZE(counted.ptr())),
                    "unit_count"_a = py::int_(PyList_GET_SIZE(window.ptr())),
                    "daily"_a = dashboard::rows_from_bucket(daily, py::str("total")), "categories"_a = category_rows);
}

namespace {

// The lab-id repair inside a savepoint. Its own commit (when it filled in an
// id) commits the session as before; a failure rolls back the savepoint only
// (one a failed flush deactivated too), or, when the session's transaction can
// no longer serve, the session; an interrupt is rolled back alike and goes on.
void repair_lab_ids(py::handle session) {
    py::object nested = session.attr("begin_nested")();
    try {
        py::object changed = G("backfill_lab_ids_from_markers")(session);
        if (sup::truthy(nested.attr("is_active"))) nested.attr("commit")();
        if (sup::truthy(changed) && sup::truthy(session.attr("in_transaction")())) session.attr("commit")();
    } catch (py::error_already_set &e) {
        sup::roll_back_savepoint_or_session_for(session, nested, e);
        if (!sup::is_ordinary(e)) throw;
    }
}

const char *const SKIPPED_STATUSES[] = {"hidden", "dismissed", "closed", "planned"};

}  // namespace

py::dict lab_projection(py::handle session) {
    repair_lab_ids(session);
    py::object Expense = G("Expense");
    py::object stmt = sup::where(G("select")(Expense), {Expense.attr("lab_id").attr("is_not")(py::none())});
    py::list expenses = sup::all(session, stmt.attr("order_by")(Expense.attr("date").attr("desc")(), Expense.attr("id").attr("desc")()));

    std::set<long long> item_ids;
    for (py::handle e : expenses) {
        long long id = sup::ll_or_zero(sup::getattr_or(e, "related_treatment_plan_item_id", py::int_(0)));
        if (id > 0) item_ids.insert(id);
    }
    py::dict items;
    if (!item_ids.empty()) {
        py::object Item = G("TreatmentPlanItem");
        py::list ids;
        for (long long id : item_ids) ids.append(py::int_(id));
        for (py::handle row : sup::all(session, sup::where(G("select")(Item), {Item.attr("id").attr("in_")(ids)})))
            items[py::int_(sup::ll_or_zero(row.attr("id")))] = row;
    }

    // case key -> (every unit sent, every unit received), in first-met order
    using Key = std::tuple<std::string, std::string, long long, long long, std::string>;
    std::map<Key, size_t> index;
    std::vector<std::pair<bool, bool>> cases;
    long long units = 0;
    py::object orphaned = G("is_orphaned_deleted_treatment_lab_expense");
    for (py::handle e : expenses) {
        if (sup::truthy(orphaned(e))) continue;
        py::str status = status_word(sup::getattr_or(e, "lab_status", py::str("not_sent")), py::str("not_sent"));
        bool skip = false;
        for (const char *word : SKIPPED_STATUSES) skip = skip || sup::str_eq(status, word);
        if (skip) continue;
        long long item_id = sup::ll_or_zero(sup::getattr_or(e, "related_treatment_plan_item_id", py::int_(0)));
        py::object item = py::none();
        if (item_id > 0) {
            item = items.attr("get")(py::int_(item_id));
            if (item.is_none()) continue;
        }
        py::object sent_at = sup::getattr_or(e, "lab_sent_at", py::none());
        bool received = sup::truthy(sup::getattr_or(e, "lab_received_at", py::none())) || sup::str_eq(status, "received");
        bool sent = sup::truthy(sent_at) || sup::str_eq(status, "sent") || sup::str_eq(status, "received");
        const char *stage = received ? "received" : sent ? "sent" : "ready";
        std::string group;
        if (!item.is_none()) group = sup::utf8(sup::strip(sup::str_or_empty(sup::getattr_or(item, "group_key", py::none()))));
        std::string sent_day;
        if (sup::truthy(sent_at)) {
            std::string iso = sup::utf8(sent_at.attr("isoformat")());
            sent_day = iso.substr(0, iso.find('T')).substr(0, 10);
        }
        std::string date = sup::utf8(day_of(sup::getattr_or(e, "date", py::none())));
        Key key{group.empty() ? "legacy-date:" + date : "group:" + group, group.empty() ? std::string() : sent_day,
                sup::ll_or_zero(sup::getattr_or(e, "lab_id", py::int_(0))),
                sup::ll_or_zero(sup::getattr_or(e, "related_patient_id", py::int_(0))), stage};
        ++units;
        auto [it, fresh] = index.emplace(key, cases.size());
        if (fresh) cases.push_back({true, true});
        cases[it->second].first = cases[it->second].first && sent;
        cases[it->second].second = cases[it->second].second && received;
    }
    long long ready = 0, sent = 0, received = 0, sent_total = 0;
    for (auto [all_sent, all_received] : cases) {
        if (!all_sent && !all_received) ++ready;
        if (all_sent && !all_received) ++sent;
        if (all_received) ++received;
        if (all_sent) ++sent_total;
    }
    return py::dict("ready"_a = ready, "sent"_a = sent, "received"_a = received, "sent_total"_a = sent_total,
                    "display_count"_a = py::int_(cases.size()), "unit_count"_a = units);
}

namespace {

py::object expense_projection_fn(py::handle s, py::handle m, py::handle t, py::handle ex) {
    return expense_projection(s, m, t, ex);
}
py::object lab_projection_fn(py::handle s) { return lab_projection(s); }

}  // namespace

void register_costs(py::module_ &m) {
    sup::def(m, "_expense_projection(session, month_start, today, excluded)", &expense_projection_fn);
    sup::def(m, "_lab_projection(session)", &lab_projection_fn);
}

}  // namespace carryglance
