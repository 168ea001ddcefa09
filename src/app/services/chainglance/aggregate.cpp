// One dashboard for all branches.
//
// The sources' dashboards are combined section by section into a fresh
// empty dashboard: money fields are added and rounded to two decimals, counts
// added as integers, daily series and method and category lists merged, and
// row lists gathered in source order, sorted stably and capped. KPI values
// all come out as float sums; the average ticket is recomputed from the
// summed collections. Every report section gets its " بكل الفروع" title and
// only the keys listed for it. Money is added exactly (math.fsum) and a sum
// whose cents a double no longer holds is refused as a bad value is: 0.0. Blank maps and lists count as empty; a map or
// list of the wrong kind fails the call, as reading it would.
#include <vector>

#include "internal.hpp"

namespace chainglance {

namespace {

using Maps = std::vector<py::object>;

// a, b = pair, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    // Accepts any iterable, as Python's unpacking does, not just tuples.
    py::object it;
    try {
        it = py::iter(pair);
    } catch (py::error_already_set &e) {
        // Only the TypeError for a non-iterable is reworded; any other error raised while getting
        // the iterator passes through unchanged.
        if (!e.matches(PyExc_TypeError)) throw;
        sup::raise(PyExc_TypeError,
                   py::str("cannot unpack non-iterable {} object").format(py::type::handle_of(pair).attr("__name__")));
    }
    std::vector<py::object> items;
    for (py::handle item : it) {
        // Stops at the third item without reading the rest, so even an endless iterator fails at
        // once.
        if (items.size() == 2) sup::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    // A one-item source reports "expected 2, got 1".
    if (items.size() < 2)
        sup::raise(PyExc_ValueError, py::str("not enough values to unpack (expected 2, got {})").format(items.size()));
    return {items[0], items[1]};
}

// `value if isinstance(value, dict) else {}`
py::object dict_or_empty(py::handle value) {
    return sup::is_dict(value) ? py::reinterpret_borrow<py::object>(value) : py::object(py::dict());
}

// `m.get(key) or {}` for each map: a value of the wrong kind fails where it is read.
Maps sub_maps(const Maps &maps, const char *key) {
    // Gives one entry per input map, in the same order, even where the key is missing. The section
    // builders rely on this to go through the sources in order.
    Maps out;
    for (const py::object &m : maps) out.push_back(or_else(sup::mapping_get(m, key), py::dict()));
    return out;
}

// Rounding happens once, on the finished total, so rounding errors do not build up from branch to
// branch, and because the adding is exact the order of the sources does not change the result.
py::float_ money_sum(const Maps &maps, py::handle field) {
    sup::ExactSum total;
    for (const py::object &m : maps) total.add(number(sup::mapping_get(m, field)));
    return py::float_(money_figure(total));
}
py::float_ money_sum(const Maps &maps, const char *field) { return money_sum(maps, py::str(field)); }

// Adds Python integers instead of a C++ counter, so the sum itself cannot overflow.
py::object count_sum(const Maps &maps, const char *field) {
    py::object total = py::int_(0);
    for (const py::object &m : maps) total = total + integer(sup::mapping_get(m, field));
    return total;
}

// [m.get(field) or [] for m in maps]: the sources of a merge
py::list field_lists(const Maps &maps, const char *field) {
    // Keeps one list per source instead of flattening them, because the merge functions take the
    // sources separately.
    py::list out;
    for (const py::object &m : maps) out.append(or_else(sup::mapping_get(m, field), py::list()));
    return out;
}

// Every dict entry of each map's `field` (or else []), in source order.
py::list gathered(const Maps &maps, const char *field) {
    // Entries that are no dict are dropped silently. The rest are the sources' own row objects,
    // not copies, so changing a gathered row would change the input dashboard too.
    py::list rows;
    for (const py::object &m : maps)
        for (py::handle entry : or_else(sup::mapping_get(m, field), py::list()))
            if (sup::is_dict(entry)) rows.append(entry);
    return rows;
}

// The slice makes a new list and leaves the argument whole; a list shorter than n comes back
// complete.
py::list head(py::list rows, Py_ssize_t n) { return rows[py::slice(0, n, 1)]; }

// Puts the largest value first; rows with equal values stay in source order.
py::list largest_by(py::list rows, const char *field) {
    return sorted_by_number(rows, [field](py::handle r) { return number(sup::mapping_get(r, field)); }, true);
}

py::list series(const Maps &maps, const char *field, py::handle value_fields) {
    return merge_series(field_lists(maps, field), value_fields, py::make_tuple("date", "label"));
}

// Rows rank by collected_total, or by total where the former is missing or zero: a row with
// collected_total 0 and total 300 ranks as 300. The list is neither capped nor merged, so a doctor
// listed by two branches keeps two rows.
py::dict doctor_income(const Maps &reports) {
    Maps s = sub_maps(reports, "doctor_income");
    py::list rows = sorted_by_number(
        gathered(s, "rows"),
        [](py::handle r) { return number(or_else(sup::mapping_get(r, "collected_total"), sup::mapping_get(r, "total"))); },
        true);
    return py::dict("title"_a = "إجمالي دخل الأطباء بكل الفروع", "total"_a = money_sum(s, "total"), "rows"_a = rows);
}

py::dict month_income(const Maps &reports) {
    Maps s = sub_maps(reports, "month_income");
    return py::dict("title"_a = "إجمالي دخل الشهر بكل الفروع", "total"_a = money_sum(s, "total"),
                    "count"_a = count_sum(s, "count"), "daily"_a = series(s, "daily", py::make_tuple("total", "count")));
}

// Only totals are combined; rows is left empty on purpose of shape, while the per-doctor rows are
// kept. Net is the sum of the branches' own net figures and is not derived from the total and
// expenses beside it. The credit figures sit one level deeper, hence the second sub_maps call.
py::dict daily_income(const Maps &reports) {
    Maps s = sub_maps(reports, "daily_income");
    Maps credit = sub_maps(s, "patient_credit");
    return py::dict("title"_a = "التحصيل اليومي الكامل بكل الفروع", "total"_a = money_sum(s, "total"),
                    "expenses_total"_a = money_sum(s, "expenses_total"), "net"_a = money_sum(s, "net"),
                    "count"_a = count_sum(s, "count"), "collections_total"_a = money_sum(s, "collections_total"),
                    "doctor_income_total"_a = money_sum(s, "doctor_income_total"),
                    "collection_method_totals"_a = merge_methods(field_lists(s, "collection_method_totals")),
                    "doctor_totals"_a = largest_by(gathered(s, "doctor_totals"), "total"),
                    "patient_credit"_a = py::dict(
                        "unallocated_today_total"_a = money_sum(credit, "unallocated_today_total"),
                        "payment_method_totals"_a = merge_methods(field_lists(credit, "payment_method_totals"))),
                    "rows"_a = py::list());
}

// The count still covers every branch's expenses although rows is empty, so the two are not meant
// to match.
py::dict month_expenses(const Maps &reports) {
    Maps s = sub_maps(reports, "month_expenses");
    return py::dict("title"_a = "المصروفات بكل الفروع", "total"_a = money_sum(s, "total"),
                    "count"_a = count_sum(s, "count"), "unit_count"_a = count_sum(s, "unit_count"),
                    "daily"_a = series(s, "daily", py::make_tuple("total", "count")),
                    "category_totals"_a = merge_categories(field_lists(s, "category_totals")), "rows"_a = py::list());
}

// The counters are summed into the result first, and the stage list is then read back from it, so
// both show the same numbers and the loop has to run before the stages are built.
py::dict lab_flow(const Maps &reports) {
    Maps s = sub_maps(reports, "lab_flow");
    py::dict out("title"_a = "حركة شغل المعامل بكل الفروع", "rows"_a = py::list());
    for (const char *counter : {"ready_to_send_count", "ready_count", "sent_count", "sent_pending_count",
                                "sent_total_count", "received_count", "waiting_count", "total_count", "display_count",
                                "unit_count"})
        out[counter] = count_sum(s, counter);
    // The counter must be one of those summed above, since reading an absent key from the dict
    // raises KeyError.
    auto stage = [&](const char *key, const char *label, const char *counter) {
        return py::dict("key"_a = key, "label"_a = label, "count"_a = out[counter]);
    };
    py::list stages;
    stages.append(stage("ready", "جاهزة للإرسال", "ready_count"));
    stages.append(stage("sent", "تم إرسالها", "sent_count"));
    stages.append(stage("received", "تم استلامها", "received_count"));
    out["stage_counts"] = stages;
    return out;
}

py::dict income_vs_expenses(const Maps &reports) {
    Maps s = sub_maps(reports, "income_vs_expenses");
    // Net comes from the two rounded totals, so it agrees with the figures shown beside it: 100.10
    // and 40.05 give 60.05. The second rounding removes the binary residue of the subtraction.
    py::float_ income = money_sum(s, "income"), expenses = money_sum(s, "expenses");
    return py::dict("title"_a = "الدخل مقابل المصروفات بكل الفروع", "income"_a = income, "expenses"_a = expenses,
                    "net"_a = money_figure(income.cast<double>() - expenses.cast<double>()),
                    "slices"_a = merge_categories(field_lists(s, "slices")));
}

// Serves the reports that consist of a count and a daily count series; the detail rows are not
// carried over.
py::dict daily_counts(const Maps &reports, const char *name, const char *title) {
    Maps s = sub_maps(reports, name);
    return py::dict("title"_a = title, "count"_a = count_sum(s, "count"),
                    "daily"_a = series(s, "daily", py::make_tuple("count")), "rows"_a = py::list());
}

// The amount argument names the row field to rank by. Count and total are added from the branches'
// own figures, not from the listed rows, so they still cover everyone when the list is cut: 700
// debtors can show a count of 700 above 500 rows.
py::dict balances(const Maps &reports, const char *name, const char *title, const char *amount) {
    Maps s = sub_maps(reports, name);
    return py::dict("title"_a = title, "count"_a = count_sum(s, "count"), "total"_a = money_sum(s, "total"),
                    "rows"_a = head(largest_by(gathered(s, "rows"), amount), 500));
}

// Plans with the most pending items come first, so the cap of 500 cuts those with the fewest. Both
// counts are summed from the sources and are not affected by the cap.
py::dict treatment_followups(const Maps &reports) {
    Maps s = sub_maps(reports, "treatment_followups");
    py::list rows = sorted_by_key(
        gathered(s, "rows"), [](py::handle r) { return integer(sup::mapping_get(r, "pending_count")); }, true);
    return py::dict("title"_a = "الخطط غير المكتملة بكل الفروع", "count"_a = count_sum(s, "count"),
                    "pending_total"_a = count_sum(s, "pending_total"), "rows"_a = head(rows, 500));
}

// The dict is passed as a handle to the same Python object, so what is written here lands in the
// caller's dashboard. The average has to come last, because it reads sums that the loop stores.
void fill_kpis(py::dict kpis, const Maps &dashboards) {
    Maps maps;
    // A kpis value that is no dict counts as empty here, whereas sub_maps would pass a non-empty
    // wrong value on to the reader.
    for (const py::object &d : dashboards) maps.push_back(dict_or_empty(sup::mapping_get(d, "kpis")));
    py::dict keys;  // every KPI key, in first-appearance order
    // Taking the union of keys means a KPI reported by a single branch still appears, and the
    // others add whatever number makes of a missing value.
    for (const py::object &m : maps)
        for (auto item : py::reinterpret_borrow<py::dict>(m)) keys[item.first] = py::none();
    for (auto item : keys) {
        // This entry is a list of methods, not a figure, so it is left out of the summing and
        // merged below.
        if (sup::str_eq(item.first, "today_payment_method_totals")) continue;
        kpis[item.first] = money_sum(maps, item.first);
    }
    py::list methods;
    for (const py::object &m : maps) methods.append(sup::mapping_get(m, "today_payment_method_totals"));
    kpis["today_payment_method_totals"] = merge_methods(methods);
    // Replaces the sum of averages that the loop has just stored. With 2 collections worth 300 in
    // one branch and 1 worth 60 in another, the loop gives 150 + 60 = 210, while the real average
    // is 360 / 3 = 120. A zero count gives 0.0 and avoids the division.
    py::object c = integer(sup::mapping_get(kpis, "today_collections_count"));
    double collected = number(sup::mapping_get(kpis, "today_collections_total"));
    kpis["avg_ticket_today"] = sup::truthy(c) ? sup::round2(collected / c.cast<double>()) : 0.0;
}

// Adds counts by status name as text, so 2 and 3 for "Arrived" give 5. Names are not normalized
// here: two spellings of one status stay two entries, in the order they first appear.
py::dict status_breakdown(const Maps &dashboards) {
    py::dict out;
    for (const py::object &d : dashboards) {
        py::object breakdown = or_else(sup::mapping_get(d, "today_status_breakdown"), py::dict());
        for (py::handle item : breakdown.attr("items")()) {
            auto [name, count] = unpack_pair(item);
            py::str key = sup::to_str(name);
            // Indexing the dict with an absent key would raise, so the first sight of a status
            // starts from zero.
            py::object stored = out.contains(key) ? py::object(out[key]) : py::object(py::int_(0));
            out[key] = stored + integer(count);
        }
    }
    return out;
}

// Takes the first half of each pair, fills a fresh empty dashboard section by section and returns
// it. Sections not written here keep the values the empty dashboard gave them.
py::object aggregate_dashboards(py::handle sources) {
    if (!sup::truthy(sources)) return G("_empty_dashboard")();
    Maps dashboards;
    // The sources are walked once and kept, since the sections below each go over the dashboards
    // again. The second half of the pair is not used.
    for (py::handle source : sources) dashboards.push_back(unpack_pair(source).first);
    for (const py::object &d : dashboards)
        if (!sup::is_dict(d)) d.attr("get");  // a dashboard that is no dict fails here, as reading it would
    py::dict result = G("_empty_dashboard")();
    py::str generated_at = sup::iso_datetime(G("utc_now_naive")());
    py::str day("");
    // The first source with a non-empty day decides, so source order matters when branches differ;
    // with none the day stays empty.
    for (const py::object &d : dashboards) {
        py::object value = sup::mapping_get(d, "clinic_day");
        if (sup::truthy(value)) {
            day = sup::to_str(value);
            break;
        }
    }
    fill_kpis(result["kpis"], dashboards);
    py::dict breakdown = status_breakdown(dashboards);
    // Sorting comes before the cap, so the earliest 250 across all branches remain, not those of
    // the first branch. Start times compare as text, which matches time order as long as they
    // share one ISO form; rows without a start come first.
    py::list appointments = head(
        sorted_by_key(gathered(dashboards, "today_appointments"),
                       [](py::handle r) -> py::object { return sup::str_or_empty(sup::mapping_get(r, "start_at")); },
                       false),
        250);
    // Ranks by the last update, or by the date added where there is none. A row with neither has
    // an empty key, sorts last and is the first to be cut.
    py::list recent = head(
        sorted_by_key(gathered(dashboards, "recent_patients"),
                       [](py::handle r) -> py::object {
                           return sup::str_or_empty(or_else(sup::mapping_get(r, "updated_at"),
                                                            sup::mapping_get(r, "added_date")));
                       },
                       true),
        40);
    Maps weekly = sub_maps(dashboards, "weekly_activity");
    py::dict activity("collections"_a = series(weekly, "collections", py::make_tuple("total", "count")),
                      "appointments"_a = series(weekly, "appointments", py::make_tuple("count")));
    // update replaces only the keys named here, so the KPIs filled above and the reports dict used
    // below stay in place.
    result.attr("update")(py::dict("generated_at"_a = generated_at, "clinic_day"_a = day,
                                   "today_status_breakdown"_a = breakdown, "today_appointments"_a = appointments,
                                   "recent_patients"_a = recent, "weekly_activity"_a = activity));

    Maps reports;
    for (const py::object &d : dashboards) reports.push_back(dict_or_empty(sup::mapping_get(d, "reports")));
    py::dict out = result["reports"];
    // Built ahead of the others because its rows are used twice, in the report and in the
    // attention list.
    py::dict debtor_report = balances(reports, "debtors", "المرضى المدينون بكل الفروع", "debt");
    out.attr("update")(py::dict("doctor_income"_a = doctor_income(reports), "month_income"_a = month_income(reports),
                                "daily_income"_a = daily_income(reports), "month_expenses"_a = month_expenses(reports),
                                "lab_flow"_a = lab_flow(reports), "income_vs_expenses"_a = income_vs_expenses(reports),
                                "new_patients"_a = daily_counts(reports, "new_patients", "المرضى الجدد بكل الفروع"),
                                "no_shows"_a = daily_counts(reports, "no_shows", "حالات عدم الحضور بكل الفروع"),
                                "debtors"_a = debtor_report,
                                "creditors"_a = balances(reports, "creditors", "مرضى لهم رصيد بكل الفروع", "credit"),
                                "treatment_followups"_a = treatment_followups(reports)));
    // These rows are already sorted by debt across all branches, so the first five are the largest
    // debtors and need no second sort.
    py::list debtors = debtor_report["rows"];
    result["attention"] = py::dict("top_debtors"_a = head(debtors, 5));
    return result;
}

}  // namespace

void register_aggregation(py::module_ &m) {
    sup::def(m, "aggregate_dashboards(sources)", &aggregate_dashboards,
             "Combines (dashboard, meta) pairs into one dashboard of the same shape: KPIs and daily\n"
             "series summed, status counts added, today's appointments (by start, at most 250) and\n"
             "recent patients (newest, at most 40) merged, and every report's rows and totals combined\n"
             "across branches, with the top five debtors for attention. No sources give an empty\n"
             "dashboard. Raises AttributeError for a dashboard that is no dict.");
}

}  // namespace chainglance
