// The central inventory dashboard: the host's overview for the caller's
// warehouses, the estimated stock value, the open purchase orders, one row
// per branch of the visible warehouses, the scope and the time of the answer.
#include "internal.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace reporting {

namespace {

// Joins several reads for one access scope into a single dashboard dict. The visible warehouses
// come first and create the branch rows; stocks and batches are then added to those rows through
// the warehouse id, and a record of a warehouse outside that set is skipped. Stock value is summed
// per branch and in total within the same loop. Last, the branch rows are sorted by code and
// placed, with the order count and the scope, on top of a copy of the overview.
bool is_open_order(py::handle status) {
    return sup::str_eq(status, "draft") || sup::str_eq(status, "ordered") || sup::str_eq(status, "partially_received");
}

// First match wins: the warehouse's branch_code, then "MAIN" for kind "main", then its own code,
// then "LOCAL". A main warehouse with code "W1" and no branch_code therefore lands under "MAIN",
// not "W1". Warehouses with the same result share one branch row.
py::str branch_of(py::handle warehouse) {
    py::object code = sup::getattr(warehouse, "branch_code");
    if (sup::truthy(code)) return sup::to_str(code);
    if (sup::str_eq(sup::getattr(warehouse, "kind"), "main")) return py::str("MAIN");
    py::object own = sup::getattr(warehouse, "code");
    if (sup::truthy(own)) return sup::to_str(own);
    return py::str("LOCAL");
}

// Every counter must be present from the start, because bump reads the old value before it writes
// the new one.
py::dict new_branch(py::handle code) {
    return py::dict("branch_code"_a = code, "warehouses"_a = 0, "stock_positions"_a = 0, "low_stock_positions"_a = 0,
                    "expiring_soon_batches"_a = 0, "expired_batches"_a = 0, "estimated_value"_a = 0.0);
}

void bump(py::dict row, const char *key) {
    row[key] = sup::steal(PyNumber_Add(py::object(row[key]).ptr(), py::int_(1).ptr()));
}

long long open_purchase_orders(py::handle session, py::handle ids) {
    // Empty ids mean nothing is visible, so no query runs. None means no restriction and skips the
    // where clause below, which counts the orders of all destinations.
    if (sees_nothing(ids)) return 0;
    py::object PO = G("PurchaseOrder");
    py::object stmt = G("select")(sup::getattr(PO, "status"));
    if (!ids.is_none()) stmt = sup::where(stmt, {sup::in_sorted(sup::getattr(PO, "destination_warehouse_id"), ids)});
    long long n = 0;
    for (py::handle status : session.attr("execute")(stmt).attr("scalars")())
        if (is_open_order(status)) ++n;
    return n;
}

}  // namespace

py::object central_dashboard(py::handle session, py::handle scope) {
    G("_enabled_or_raise")(session);
    // None stands for every warehouse and a set for just those ids. The same value goes to the
    // overview, stock and batch reads so that their figures cover the same warehouses.
    py::object W = warehouse_filter(scope);
    py::object overview = G("inventory_overview")(session, "warehouse_ids"_a = W);
    py::object stocks = G("list_stocks")(session, "warehouse_ids"_a = W);
    py::object batches = G("list_batches")(session, "include_empty"_a = false, "warehouse_ids"_a = W);
    py::object warehouses = G("_visible_warehouses")(session, scope);
    py::dict costs = G("_variant_costs")(session, scope);

    py::dict by_id;       // int id -> warehouse
    py::dict branch_rows;  // branch code -> branch row
    for (py::handle warehouse : warehouses) {
        by_id[sup::to_int(sup::getattr(warehouse, "id"))] = warehouse;
        py::str code = branch_of(warehouse);
        if (!branch_rows.contains(code)) branch_rows[code] = new_branch(code);
        bump(branch_rows[code], "warehouses");
    }

    double total = 0.0;
    for (py::handle stock : stocks) {
        py::object warehouse_id = sup::to_int(stock["warehouse_id"]);
        if (!by_id.contains(warehouse_id)) continue;
        // The row is a reference to the dict inside branch_rows, so the changes below land there.
        // Its key exists because the loop above ran branch_of on this same warehouse.
        py::dict row = branch_rows[branch_of(by_id[warehouse_id])];
        bump(row, "stock_positions");
        if (sup::truthy(sup::mapping_get(stock, "low_stock"))) bump(row, "low_stock_positions");
        py::tuple pair = py::make_tuple(warehouse_id, sup::to_int(stock["variant_id"]));
        // Costs are keyed by (warehouse id, variant id). A pair without a cost counts as 0.0: the
        // position is still counted but adds no value. With quantity 10 and cost 2.5, both the
        // branch and the total grow by 25.
        double unit_cost = costs.contains(pair) ? sup::to_double(costs[pair]) : 0.0;
        double value = sup::float_or_zero(sup::mapping_get(stock, "quantity")) * unit_cost;
        row["estimated_value"] = sup::to_double(row["estimated_value"]) + value;
        total += value;
    }
    for (py::handle batch : batches) {
        py::object warehouse_id = sup::to_int(batch["warehouse_id"]);
        if (!by_id.contains(warehouse_id)) continue;
        py::dict row = branch_rows[branch_of(by_id[warehouse_id])];
        py::object status = sup::mapping_get(batch, "status");
        if (sup::str_eq(status, "expiring_soon"))
            bump(row, "expiring_soon_batches");
        else if (sup::str_eq(status, "expired"))
            bump(row, "expired_batches");
    }

    std::vector<py::str> codes;
    for (auto item : branch_rows) codes.push_back(py::reinterpret_borrow<py::str>(item.first));
    std::sort(codes.begin(), codes.end(), [](const py::str &a, const py::str &b) {
        // -1 means either "less" or "failed", so only the error indicator tells them apart. The
        // order is by code point: "B" comes before "a".
        int r = PyUnicode_Compare(a.ptr(), b.ptr());
        if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
        return r < 0;
    });
    py::list branches;
    for (const py::str &code : codes) branches.append(branch_rows[code]);

    py::dict view_scope("role"_a = sup::getattr(scope, "role"), "local_branch_code"_a = sup::getattr(scope, "local_branch_code"),
                        "central_allowed"_a = py::bool_(sup::truthy(sup::getattr(scope, "central_allowed"))),
                        "restricted"_a = py::bool_(sup::truthy(sup::getattr(scope, "is_restricted"))));

    // {**overview, ...}: the overview's keys first, then the central figures
    py::dict doc = copy_of(overview);
    // Rounding happens once, on the finished sum. Keys set from here on replace overview keys of
    // the same name.
    doc["estimated_inventory_value"] = sup::round_to(total, 2);
    doc["open_purchase_orders"] = open_purchase_orders(session, scope_ids(scope));
    doc["branches"] = branches;
    doc["scope"] = view_scope;
    doc["generated_at"] = sup::iso_datetime(G("utc_now_naive")());
    return doc;
}

}  // namespace reporting
