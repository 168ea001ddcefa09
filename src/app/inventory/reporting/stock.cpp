// Visible warehouses, estimated unit costs and the priced stock report.
//
// A position's unit cost is the average cost of its batches still holding
// stock, weighted by their remaining quantities; a position without such
// batches takes the cost of its latest priced inbound movement line (the
// highest line id among lines with a cost into that warehouse).
#include "internal.hpp"

#include <map>
#include <utility>

namespace reporting {

namespace {

// Smallest summed remaining quantity that still yields an average. It keeps the division in
// variant_costs away from a zero or rounding-sized divisor; a pair at or below it gets no average
// and falls through to the cost of a movement line.
constexpr double kQuantityFloor = 1e-09;

// Running sums for one (warehouse, variant) pair; value / quantity is the weighted average.
// Batches of 10 at 2.0 and 30 at 4.0 sum to value 140 and quantity 40, so the unit cost is 3.5.
// Both fields must start at zero, because weights[pair] creates the entry on first use.
struct Weight {
    double value = 0.0;
    double quantity = 0.0;
};

}  // namespace

// The copy is shallow. stock_report adds its two estimate keys to the copy, so the rows handed
// over by list_stocks keep their own keys.
py::dict copy_of(py::handle mapping) {
    py::dict out;
    if (PyDict_Update(out.ptr(), mapping.ptr()) < 0) throw py::error_already_set();
    return out;
}

py::object visible_warehouses(py::handle session, py::handle scope) {
    py::object ids = scope_ids(scope);
    if (sees_nothing(ids)) return py::list();
    py::object W = G("Warehouse");
    py::object stmt = sup::where(select(W), {sup::sql_eq(sup::getattr(W, "is_active"), py::bool_(true))});
    // None for the ids means no restriction by warehouse, so the filter is left out; a scope that
    // sees nothing has already returned before any query.
    if (!ids.is_none()) stmt = sup::where(stmt, {sup::in_sorted(sup::getattr(W, "id"), ids)});
    return sup::all(session, stmt.attr("order_by")(sup::getattr(W, "kind"), sup::getattr(W, "name")));
}

py::object variant_costs(py::handle session, py::handle scope) {
    py::dict costs;
    py::object ids = scope_ids(scope);
    if (sees_nothing(ids)) return costs;

    py::object B = G("InventoryBatch");
    py::object batches = G("select")(sup::getattr(B, "warehouse_id"), sup::getattr(B, "variant_id"), sup::getattr(B, "quantity_remaining"), sup::getattr(B, "unit_cost"));
    batches = sup::where(batches, {sup::sql_gt(sup::getattr(B, "quantity_remaining"), py::int_(0))});
    if (!ids.is_none()) batches = sup::where(batches, {sup::in_sorted(sup::getattr(B, "warehouse_id"), ids)});
    std::map<std::pair<long long, long long>, Weight> weights;
    for (py::handle row : session.attr("execute")(batches)) {
        auto pair = std::make_pair(sup::to_ll(row[py::int_(0)]), sup::to_ll(row[py::int_(1)]));
        double q = sup::float_or_zero(row[py::int_(2)]);
        double c = sup::float_or_zero(row[py::int_(3)]);
        Weight &w = weights[pair];
        w.value += q * c;
        w.quantity += q;
    }
    for (auto &[pair, w] : weights)
        if (w.quantity > kQuantityFloor) costs[py::make_tuple(pair.first, pair.second)] = w.value / w.quantity;

    py::object M = G("InventoryMovement"), L = G("InventoryMovementLine");
    py::object destination = sup::getattr(M, "destination_warehouse_id");
    py::object grouped =
        G("select")(destination.attr("label")("warehouse_id"), sup::getattr(L, "variant_id").attr("label")("variant_id"),
                    G("func").attr("max")(sup::getattr(L, "id")).attr("label")("line_id"))
            .attr("select_from")(L)
            .attr("join")(M, sup::sql_eq(sup::getattr(M, "id"), sup::getattr(L, "movement_id")));
    grouped = sup::where(grouped, {destination.attr("isnot")(py::none()),
                                   sup::sql_gt(sup::getattr(L, "unit_cost"), py::int_(0))});
    if (!ids.is_none()) grouped = sup::where(grouped, {sup::in_sorted(destination, ids)});
    // The grouping yields just the highest line id per pair. Joining that id back to the lines
    // fetches the cost belonging to exactly that line.
    py::object latest = grouped.attr("group_by")(destination, sup::getattr(L, "variant_id")).attr("subquery")();
    py::object c = latest.attr("c");
    py::object priced = G("select")(c.attr("warehouse_id"), c.attr("variant_id"), sup::getattr(L, "unit_cost"))
                            .attr("select_from")(latest)
                            .attr("join")(L, sup::sql_eq(sup::getattr(L, "id"), c.attr("line_id")));
    for (py::handle row : session.attr("execute")(priced)) {
        py::object warehouse_id = row[py::int_(0)];
        if (warehouse_id.is_none()) continue;
        py::tuple pair = py::make_tuple(sup::to_int(warehouse_id), sup::to_int(row[py::int_(1)]));
        // Batch averages are already in the dict and take precedence; this fills the pairs they
        // left open.
        if (!costs.contains(pair)) costs[pair] = sup::float_or_zero(row[py::int_(2)]);
    }
    return costs;
}

py::object stock_report(py::handle session, py::handle scope) {
    py::object stocks = G("list_stocks")(session, "warehouse_ids"_a = warehouse_filter(scope));
    py::dict costs = G("_variant_costs")(session, scope);
    py::list out;
    for (py::handle stock : stocks) {
        py::tuple pair = py::make_tuple(sup::to_int(stock["warehouse_id"]), sup::to_int(stock["variant_id"]));
        // A position without any known cost stays in the report, with an estimate of 0.0.
        double unit_cost = costs.contains(pair) ? sup::to_double(costs[pair]) : 0.0;
        double value = sup::to_double(stock["quantity"]) * unit_cost;
        // {**stock, ...}: the stock row's keys, then the estimate
        py::dict row = copy_of(stock);
        row["estimated_unit_cost"] = sup::round_to(unit_cost, 4);
        // The value comes from the unrounded unit cost. For 1000 pieces at 0.12346 it is 123.46,
        // while the shown cost of 0.1235 would give 123.5.
        row["estimated_value"] = sup::round_to(value, 2);
        out.append(row);
    }
    return out;
}

}  // namespace reporting
