// Series, method and category merges, and the empty dashboard.
//
// Each merge reads the sources once, in order; only a list counts as a
// source and only a dict inside it as a row. Rows meeting under one key are
// added up exactly (math.fsum, nothing rounded until the end; a money sum
// beyond the cents a double holds is 0.0, see money_figure); the merged rows
// keep first-appearance order and are then sorted stably: series by date or label text, methods by the size of their total,
// categories by their signed total, the last two largest first on the
// totals already rounded to two decimals.
#include <algorithm>
#include <cmath>
#include <vector>

#include "internal.hpp"

namespace chainglance {

namespace {

// The rows of the sources that count, in order.
template <class F>
void each_row(py::handle sources, F &&visit) {
    for (py::handle source : sources) {
        if (!sup::is_list(source)) continue;
        for (py::handle row : py::reinterpret_borrow<py::list>(source))
            if (sup::is_dict(row)) visit(row);
    }
}

// Merge entries kept in first-appearance order under a text key.
template <class Entry>
class Keyed {
public:
    // The entry for `key`, made by `make` the first time the key is met.
    template <class Make>
    Entry &at(py::handle key, Make &&make) {
        if (index_.contains(key)) return entries_[index_[key].cast<size_t>()];
        index_[key] = py::int_(entries_.size());
        entries_.push_back(make());
        return entries_.back();
    }
    size_t size() const { return entries_.size(); }
    std::vector<Entry> &entries() { return entries_; }

private:
    py::dict index_;  // key -> position in entries_
    std::vector<Entry> entries_;
};

bool ends_with_count(py::handle field) {
    std::string name = sup::utf8(sup::to_str(field));
    return name.size() >= 5 && name.compare(name.size() - 5, 5, "count") == 0;
}

struct SeriesEntry {
    py::dict row;
    std::vector<sup::ExactSum> sums;
};

struct TotalEntry {
    py::dict row;  // the merged row; its "total" is written at the end
    sup::ExactSum total;
    py::object count = py::int_(0);
};

// The rows of `entries` with "total" rounded to two decimals, sorted stably
// largest first by `magnitude` of the rounded total.
template <class Magnitude>
py::list ranked_totals(std::vector<TotalEntry> &entries, Magnitude &&magnitude) {
    std::vector<std::pair<double, py::dict>> ranked;
    ranked.reserve(entries.size());
    for (TotalEntry &e : entries) {
        py::float_ rounded(money_figure(e.total));
        py::dict row = e.row;
        row.attr("update")(py::dict("total"_a = rounded, "count"_a = e.count));
        ranked.emplace_back(magnitude(number(rounded)), row);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    py::list out;
    for (auto &r : ranked) out.append(r.second);
    return out;
}

}  // namespace

py::list sorted_by_number(py::list rows, const std::function<double(py::handle)> &key, bool largest_first) {
    std::vector<std::pair<double, py::object>> keyed;
    keyed.reserve(py::len(rows));
    for (py::handle row : rows) keyed.emplace_back(key(row), py::reinterpret_borrow<py::object>(row));
    std::stable_sort(keyed.begin(), keyed.end(), [largest_first](const auto &a, const auto &b) {
        return largest_first ? a.first > b.first : a.first < b.first;
    });
    py::list out;
    for (auto &k : keyed) out.append(k.second);
    return out;
}

py::list sorted_by_key(py::list rows, const std::function<py::object(py::handle)> &key, bool largest_first) {
    std::vector<std::pair<py::object, py::object>> keyed;
    keyed.reserve(py::len(rows));
    for (py::handle row : rows) keyed.emplace_back(key(row), py::reinterpret_borrow<py::object>(row));
    std::stable_sort(keyed.begin(), keyed.end(), [largest_first](const auto &a, const auto &b) {
        return largest_first ? sup::less(b.first, a.first) : sup::less(a.first, b.first);
    });
    py::list out;
    for (auto &k : keyed) out.append(k.second);
    return out;
}

py::list merge_series(py::handle sources, py::handle value_fields, py::handle key_fields) {
    py::list values = py::list(py::reinterpret_borrow<py::object>(value_fields));
    py::list keys = py::list(py::reinterpret_borrow<py::object>(key_fields));
    std::vector<bool> counts;
    for (py::handle f : values) counts.push_back(ends_with_count(f));
    py::str sep("::"), colons(":");
    Keyed<SeriesEntry> merged;
    each_row(py::iter(sources), [&](py::handle row) {
        py::list parts;
        for (py::handle f : keys) parts.append(sup::str_or_empty(sup::mapping_get(row, f)));
        py::str key = sep.attr("join")(parts);
        if (!sup::truthy(key.attr("strip")(colons))) key = py::str(std::to_string(merged.size()));
        SeriesEntry &entry = merged.at(key, [&] {
            SeriesEntry e{sup::deep_copy(row), std::vector<sup::ExactSum>(values.size())};
            for (py::handle f : values) e.row[f] = py::int_(0);
            return e;
        });
        // stored = _number(stored) + _number(row[f]), added exactly; every
        // _number is bounded, so the sum stays finite
        for (size_t i = 0; i < values.size(); ++i) entry.sums[i].add(number(sup::mapping_get(row, values[i])));
    });
    py::list rows;
    for (SeriesEntry &e : merged.entries()) {
        for (size_t i = 0; i < values.size(); ++i) {
            py::float_ sum(e.sums[i].value());
            e.row[values[i]] = counts[i] ? sup::to_int(sum) : py::object(py::float_(money_figure(e.sums[i])));
        }
        rows.append(e.row);
    }
    return sorted_by_key(
        rows,
        [](py::handle row) -> py::object {
            return sup::str_or_empty(or_else(sup::mapping_get(row, "date"), sup::mapping_get(row, "label")));
        },
        false);
}

py::list merge_methods(py::handle sources) {
    Keyed<TotalEntry> merged;
    py::str unnamed("غير محدد");
    each_row(py::iter(sources), [&](py::handle row) {
        py::object label = sup::mapping_get(row, "label");
        py::str method = sup::strip(sup::to_str(or_else(or_else(sup::mapping_get(row, "method"), label), unnamed)));
        if (!sup::truthy(method)) method = unnamed;
        TotalEntry &entry = merged.at(method, [&] {
            return TotalEntry{py::dict("method"_a = method, "label"_a = or_else(label, method), "total"_a = 0.0,
                                       "count"_a = 0)};
        });
        entry.total.add(number(sup::mapping_get(row, "total")));
        entry.count = entry.count + integer(sup::mapping_get(row, "count"));
    });
    return ranked_totals(merged.entries(), [](double total) { return std::fabs(total); });
}

py::list merge_categories(py::handle sources) {
    Keyed<TotalEntry> merged;
    py::str other("أخرى");
    each_row(py::iter(sources), [&](py::handle row) {
        py::str category = sup::strip(
            sup::to_str(or_else(or_else(sup::mapping_get(row, "label"), sup::mapping_get(row, "category")), other)));
        if (!sup::truthy(category)) category = other;
        TotalEntry &entry = merged.at(category, [&] {
            return TotalEntry{py::dict("label"_a = category, "category"_a = category, "total"_a = 0.0, "count"_a = 0)};
        });
        entry.total.add(number(sup::mapping_get(row, "total")));
        entry.count = entry.count + integer(sup::mapping_get(row, "count"));
    });
    return ranked_totals(merged.entries(), [](double total) { return total; });
}

py::dict empty_dashboard() {
    auto rows_zero = [](const char *second, const char *third) {
        return py::dict("rows"_a = py::list(), py::arg(second) = 0, py::arg(third) = 0);
    };
    py::dict reports(
        "doctor_income"_a = py::dict("rows"_a = py::list(), "total"_a = 0),
        "month_income"_a = py::dict("daily"_a = py::list(), "total"_a = 0, "count"_a = 0),
        "daily_income"_a = py::dict("doctor_totals"_a = py::list(), "collection_method_totals"_a = py::list(),
                                    "patient_credit"_a = py::dict("payment_method_totals"_a = py::list()),
                                    "rows"_a = py::list()),
        "month_expenses"_a = py::dict("daily"_a = py::list(), "category_totals"_a = py::list(), "rows"_a = py::list()),
        "lab_flow"_a = py::dict("stage_counts"_a = py::list(), "rows"_a = py::list()),
        "income_vs_expenses"_a = py::dict("slices"_a = py::list(), "income"_a = 0, "expenses"_a = 0, "net"_a = 0),
        "new_patients"_a = py::dict("daily"_a = py::list(), "rows"_a = py::list(), "count"_a = 0),
        "no_shows"_a = py::dict("daily"_a = py::list(), "rows"_a = py::list(), "count"_a = 0),
        "debtors"_a = rows_zero("count", "total"), "creditors"_a = rows_zero("count", "total"),
        "treatment_followups"_a = rows_zero("count", "pending_total"));
    return py::dict("generated_at"_a = py::none(), "clinic_day"_a = "",
                    "kpis"_a = py::dict("today_payment_method_totals"_a = py::list()),
                    "today_status_breakdown"_a = py::dict(), "today_appointments"_a = py::list(),
                    "recent_patients"_a = py::list(),
                    "weekly_activity"_a = py::dict("collections"_a = py::list(), "appointments"_a = py::list()),
                    "attention"_a = py::dict("top_debtors"_a = py::list()), "reports"_a = reports);
}

void register_merges(py::module_ &m) {
    sup::def(m, "_merge_series(sources, *, value_fields, key_fields=('date', 'label'))", &merge_series);
    sup::def(m, "_merge_methods(sources)", &merge_methods);
    sup::def(m, "_merge_categories(sources)", &merge_categories);
    sup::def(m, "_empty_dashboard()", &empty_dashboard);
}

}  // namespace chainglance
