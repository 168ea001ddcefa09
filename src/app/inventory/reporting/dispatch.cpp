// The keyed report entry point: one normalised key, one builder, one envelope.
#include "internal.hpp"

namespace reporting {

namespace {

// Turns a report key into rows and wraps them in one envelope with the count, the time and the
// scope. The key is normalised and checked against REPORT_KEYS before a builder is picked, and the
// picking relies on that check. Most builders are reached through the module globals; the
// inventory value report is made here, by grouping the stock report's rows per warehouse.
py::object inventory_value_rows(py::handle session, py::handle scope) {
    py::dict groups;  // warehouse id -> group, in order of first appearance
    for (py::handle row : G("_stock_report")(session, scope)) {
        py::object warehouse_id = sup::to_int(row["warehouse_id"]);
        if (!groups.contains(warehouse_id)) {
            groups[warehouse_id] = py::dict("warehouse_id"_a = warehouse_id,
                                            "warehouse_name"_a = sup::mapping_get(row, "warehouse_name"),
                                            "estimated_value"_a = 0.0, "stock_positions"_a = 0);
        }
        py::dict group = groups[warehouse_id];
        // Sums stay unrounded until the output loop. Three rows of 0.004 give 0.012 and so 0.01,
        // where rounding each row first would give 0.0.
        group["estimated_value"] = sup::to_double(group["estimated_value"]) + sup::float_or_zero(sup::mapping_get(row, "estimated_value"));
        group["stock_positions"] = sup::steal(PyNumber_Add(py::object(group["stock_positions"]).ptr(), py::int_(1).ptr()));
    }
    py::list out;
    for (auto item : groups) {
        py::dict row = copy_of(item.second);
        row["estimated_value"] = sup::round_to(sup::to_double(row["estimated_value"]), 2);
        out.append(row);
    }
    return out;
}

py::object rows_for(const py::str &key, py::handle session, py::handle scope) {
    if (sup::str_eq(key, "stock_by_warehouse")) return G("_stock_report")(session, scope);
    if (sup::str_eq(key, "movements")) return G("_movement_report")(session, scope);
    if (sup::str_eq(key, "expiry"))
        return G("list_batches")(session, "include_empty"_a = false, "warehouse_ids"_a = warehouse_filter(scope));
    if (sup::str_eq(key, "count_variance")) return G("_count_variance_report")(session, scope);
    if (sup::str_eq(key, "consumption")) return G("_consumption_report")(session, scope);
    if (sup::str_eq(key, "learning")) return G("_learning_report")(session, scope);
    // Waste and transfers are the movement report with a type filter; "movements" above leaves the
    // filter at its default of None.
    if (sup::str_eq(key, "waste")) return G("_movement_report")(session, scope, "waste");
    if (sup::str_eq(key, "transfers")) return G("_movement_report")(session, scope, "transfer");
    // Reached for "inventory_value", the one key without a test of its own. A key added to
    // REPORT_KEYS but not tested above would also get these rows.
    return inventory_value_rows(session, scope);
}

}  // namespace

py::object inventory_report(py::handle session, py::handle report_key, py::handle scope) {
    G("_enabled_or_raise")(session);
    py::str key = sup::lower(sup::stripped_str_or_empty(report_key));
    // The result is 1, 0 or -1, and -1 means that a Python exception is already set, so it must
    // not be read as "found".
    int known = PySequence_Contains(G("REPORT_KEYS").ptr(), key.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) sup::raise_instance(G("InventoryDomainError")("Unsupported inventory report", 404, "inventory_report_not_found"));

    py::object rows = rows_for(key, session, scope);
    py::object generated_at = sup::iso_datetime(G("utc_now_naive")());
    py::dict view_scope("role"_a = sup::getattr(scope, "role"), "local_branch_code"_a = sup::getattr(scope, "local_branch_code"),
                        "central_allowed"_a = sup::getattr(scope, "central_allowed"));
    // The count is taken with len, so each builder has to return a sized collection, not a
    // generator.
    return py::dict("report"_a = key, "rows"_a = rows, "row_count"_a = py::len(rows), "generated_at"_a = generated_at,
                    "scope"_a = view_scope);
}

}  // namespace reporting
