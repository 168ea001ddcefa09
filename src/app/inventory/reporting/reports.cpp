// Rows of the keyed reports built here: count variance (stock adjustments),
// treatment consumption, consumption learning and the movement listings.
// Names are resolved from lookups read once per call, never per row.
#include "internal.hpp"

namespace reporting {

namespace {

// Builds report rows by reading a main list first, then whole lookup tables, and joining the two
// in memory. Adjustments and consumptions are limited to the scope's warehouses and learning
// states to its branches, with an early empty list when the scope sees none; movements come from
// the service with the warehouse filter passed along. A variant leads to its material through
// material_id, and a missing link turns into empty text, not an error. The constant caps the
// records fetched for adjustments, consumptions and movements; learning states have no cap.
constexpr long long kRowLimit = 500;

// The id settles ties between equal timestamps. Without it, which of several rows of the same
// moment fall inside the row limit would be left to the database.
py::object newest_first(py::handle stmt, py::handle model, const char *time_column) {
    return stmt.attr("order_by")(sup::getattr(model, time_column).attr("desc")(), sup::getattr(model, "id").attr("desc")());
}

py::object attr_or_empty(py::handle row, const char *name) {
    return row.is_none() ? py::object(py::str("")) : sup::getattr(row, name);
}

// the material of a variant found in the lookups, or None
py::object material_of(py::handle materials, py::handle variant) {
    // Needs variants loaded with their material_id column. None passes through, so a missing
    // variant also gives no material.
    return variant.is_none() ? py::object(py::none()) : lookup(materials, sup::getattr(variant, "material_id"));
}

}  // namespace

py::object count_variance_report(py::handle session, py::handle scope) {
    py::object A = G("StockAdjustment");
    py::object stmt = newest_first(select(A), A, "created_at");
    py::object ids = scope_ids(scope);
    // Must come before the None test below: None goes on without a filter, while an empty
    // collection ends here and the statement is never executed.
    if (sees_nothing(ids)) return py::list();
    if (!ids.is_none()) stmt = sup::where(stmt, {sup::in_sorted(sup::getattr(A, "warehouse_id"), ids)});
    py::list adjustments = sup::all(session, stmt.attr("limit")(kRowLimit));

    py::dict warehouses;
    // Names come from the visible warehouses only; an adjustment whose warehouse is not among them
    // is still listed, with an empty name.
    for (py::handle w : G("_visible_warehouses")(session, scope)) warehouses[sup::to_int(sup::getattr(w, "id"))] = w;
    py::dict variants = rows_by_id(session, "MaterialVariant", {"material_id", "name"});
    py::dict materials = rows_by_id(session, "InventoryMaterial", {"name", "base_unit"});

    py::list out;
    for (py::handle a : adjustments) {
        py::object variant = lookup(variants, sup::getattr(a, "variant_id"));
        py::object material = material_of(materials, variant);
        py::object warehouse = lookup(warehouses, sup::getattr(a, "warehouse_id"));
        out.append(py::dict("id"_a = sup::getattr(a, "id"), "warehouse_id"_a = sup::getattr(a, "warehouse_id"),
                            "warehouse_name"_a = name_or_empty(warehouse), "variant_id"_a = sup::getattr(a, "variant_id"),
                            "material_name"_a = name_or_empty(material), "variant_name"_a = name_or_empty(variant),
                            "quantity_delta"_a = sup::float_or_zero(sup::getattr(a, "quantity_delta")),
                            "reason"_a = sup::getattr(a, "reason"),
                            "learning_eligible"_a = py::bool_(sup::truthy(sup::getattr(a, "learning_eligible"))),
                            "movement_id"_a = sup::getattr(a, "movement_id"),
                            "created_at"_a = sup::iso_datetime_or_none(sup::getattr(a, "created_at"))));
    }
    return out;
}

py::object consumption_report(py::handle session, py::handle scope) {
    py::object T = G("TreatmentInventoryConsumption");
    py::object stmt = newest_first(select(T), T, "updated_at");
    py::object ids = scope_ids(scope);
    if (sees_nothing(ids)) return py::list();
    if (!ids.is_none()) stmt = sup::where(stmt, {sup::in_sorted(sup::getattr(T, "warehouse_id"), ids)});
    py::list consumptions = sup::all(session, stmt.attr("limit")(kRowLimit));

    // Issue and reversal movements go into one set, so a single query fetches the lines of both
    // and an id used twice is asked for once. Null ids are left out.
    py::set movement_ids;
    for (py::handle c : consumptions)
        for (const char *name : {"issue_movement_id", "reversal_movement_id"}) {
            py::object id = sup::getattr(c, name);
            if (sup::truthy(id)) movement_ids.add(sup::to_int(id));
        }
    py::dict totals;
    // With no movement to look up, the query is skipped and every total below comes out as 0.0.
    if (!movement_ids.empty()) {
        py::object L = G("InventoryMovementLine");
        py::object lines = G("select")(sup::getattr(L, "movement_id"), sup::getattr(L, "quantity"));
        lines = sup::where(lines, {sup::in_sorted(sup::getattr(L, "movement_id"), movement_ids)});
        for (py::handle line : session.attr("execute")(lines)) {
            py::object id = sup::to_int(line[py::int_(0)]);
            // A movement can have several lines, so quantities add up per movement id: lines of
            // 1.5 and 2.0 give 3.5. A null quantity counts as zero.
            double before = totals.contains(id) ? sup::to_double(totals[id]) : 0.0;
            totals[id] = before + sup::float_or_zero(line[py::int_(1)]);
        }
    }
    py::dict names;
    for (auto item : rows_by_id(session, "Warehouse", {"name"})) names[item.first] = sup::getattr(item.second, "name");

    // A consumption without a reversal has a null id, finds no total and reports 0.0. Rounding to
    // 6 places removes floating point residue: 0.1 + 0.2 is reported as 0.3.
    auto total_of = [&](py::handle id) {
        py::object found = lookup(totals, id);
        return sup::round_to(found.is_none() ? 0.0 : sup::to_double(found), 6);
    };
    py::list out;
    for (py::handle c : consumptions) {
        py::object name = lookup(names, sup::getattr(c, "warehouse_id"));
        out.append(py::dict("id"_a = sup::getattr(c, "id"), "treatment_plan_item_id"_a = sup::getattr(c, "treatment_plan_item_id"),
                            "branch_code"_a = sup::getattr(c, "branch_code"), "warehouse_id"_a = sup::getattr(c, "warehouse_id"),
                            "warehouse_name"_a = name.is_none() ? py::object(py::str("")) : name,
                            "status"_a = sup::getattr(c, "status"), "execution_sequence"_a = sup::getattr(c, "execution_sequence"),
                            "issued_quantity"_a = total_of(sup::getattr(c, "issue_movement_id")),
                            "returned_quantity"_a = total_of(sup::getattr(c, "reversal_movement_id")),
                            "created_at"_a = sup::iso_datetime_or_none(sup::getattr(c, "created_at")),
                            "updated_at"_a = sup::iso_datetime_or_none(sup::getattr(c, "updated_at"))));
    }
    return out;
}

py::object learning_report(py::handle session, py::handle scope) {
    py::set allowed;
    for (py::handle w : G("_visible_warehouses")(session, scope)) {
        py::object code = sup::getattr(w, "branch_code");
        // Only a real branch_code counts here. The dashboard's substitutes "MAIN" and "LOCAL" are
        // not used, so a warehouse without a code opens no learning state.
        if (sup::truthy(code)) allowed.add(sup::to_str(code));
    }
    py::object S = G("BranchLearningState");
    py::object stmt = G("select")(sup::getattr(S, "branch_code"), sup::getattr(S, "profile_id"), sup::getattr(S, "learning_factor"),
                                  sup::getattr(S, "sample_count"), sup::getattr(S, "last_count_at"))
                          .attr("order_by")(sup::getattr(S, "branch_code"), sup::getattr(S, "profile_id"));
    // The collected codes matter only for a restricted scope. With warehouse_ids of None every
    // state is read, including those of branches that have no visible warehouse.
    if (!scope_ids(scope).is_none()) {
        if (allowed.empty()) return py::list();
        stmt = sup::where(stmt, {sup::in_sorted(sup::getattr(S, "branch_code"), allowed)});
    }
    py::object states = session.attr("execute")(stmt).attr("all")();
    py::dict profiles = rows_by_id(session, "ProcedureConsumptionProfile", {"variant_id", "baseline_quantity"});
    py::dict variants = rows_by_id(session, "MaterialVariant", {"material_id", "name"});
    py::dict materials = rows_by_id(session, "InventoryMaterial", {"name", "base_unit"});

    py::list out;
    for (py::handle state : states) {
        py::object profile = lookup(profiles, sup::getattr(state, "profile_id"));
        // The chain runs from state to profile to variant to material. A break at any point leaves
        // the names after it empty but keeps the row.
        py::object variant = profile.is_none() ? py::object(py::none()) : lookup(variants, sup::getattr(profile, "variant_id"));
        py::object material = material_of(materials, variant);
        double baseline = profile.is_none() ? 0.0 : sup::float_or_zero(sup::getattr(profile, "baseline_quantity"));
        py::object stored = sup::getattr(state, "learning_factor");
        // A null or zero factor is replaced by 1.0, which leaves the baseline as it is. A baseline
        // of 2.5 with factor 1.2 gives a learned quantity of 3.0; without a profile the baseline,
        // and so the result, is 0.0.
        double factor = sup::truthy(stored) ? sup::to_double(stored) : 1.0;
        out.append(py::dict("branch_code"_a = sup::getattr(state, "branch_code"), "profile_id"_a = sup::getattr(state, "profile_id"),
                            "material_name"_a = name_or_empty(material), "variant_name"_a = name_or_empty(variant),
                            "baseline_quantity"_a = baseline, "learning_factor"_a = factor,
                            "learned_quantity"_a = sup::round_to(baseline * factor, 6),
                            "sample_count"_a = sup::int_or_zero(sup::getattr(state, "sample_count")),
                            "last_count_at"_a = sup::iso_datetime_or_none(sup::getattr(state, "last_count_at"))));
    }
    return out;
}

py::object movement_report(py::handle session, py::handle scope, py::handle movement_type) {
    // The limit counts movements, before the type test and before lines are spread into rows, so
    // the number of rows can be above or below it.
    py::object movements = G("list_movements")(session, "limit"_a = kRowLimit, "warehouse_ids"_a = warehouse_filter(scope));
    // Only a non-empty string filters. None, "" or a value of another type lists every movement.
    bool filtered = PyUnicode_Check(movement_type.ptr()) && PyUnicode_GET_LENGTH(movement_type.ptr()) > 0;
    py::dict warehouses = rows_by_id(session, "Warehouse", {"name"});
    py::dict variants = rows_by_id(session, "MaterialVariant", {"material_id", "name"});
    py::dict materials = rows_by_id(session, "InventoryMaterial", {"name", "base_unit"});
    auto warehouse_name = [&](py::handle id) { return name_or_empty(lookup(warehouses, id)); };

    py::list out;
    // Stands in for the lines of a movement that has none, so that it still appears as one row
    // with empty names and zero quantity. It is shared by all such movements and must not be
    // changed in the loop.
    py::list one_empty_line;
    one_empty_line.append(py::dict());
    for (py::handle movement : movements) {
        if (filtered && !sup::equals(sup::mapping_get(movement, "movement_type"), movement_type)) continue;
        py::dict base("movement_id"_a = sup::mapping_get(movement, "id"), "created_at"_a = sup::mapping_get(movement, "created_at"),
                      "movement_type"_a = sup::mapping_get(movement, "movement_type"),
                      "source_warehouse_name"_a = warehouse_name(sup::mapping_get(movement, "source_warehouse_id")),
                      "destination_warehouse_name"_a = warehouse_name(sup::mapping_get(movement, "destination_warehouse_id")),
                      "reason"_a = sup::mapping_get(movement, "reason"), "status"_a = sup::mapping_get(movement, "status"));
        py::object lines = sup::mapping_get(movement, "lines");
        if (!sup::truthy(lines)) lines = one_empty_line;
        for (py::handle line : lines) {
            py::object variant = lookup(variants, sup::mapping_get(line, "variant_id"));
            py::object material = material_of(materials, variant);
            py::object note = sup::mapping_get(line, "note");
            // {**base, ...}: the movement's keys first, then the line's
            py::dict row = copy_of(base);
            row["material_name"] = name_or_empty(material);
            row["variant_name"] = name_or_empty(variant);
            row["quantity"] = sup::float_or_zero(sup::mapping_get(line, "quantity"));
            // Relies on base_unit having been requested when the materials were loaded above.
            row["unit"] = attr_or_empty(material, "base_unit");
            row["unit_cost"] = sup::float_or_zero(sup::mapping_get(line, "unit_cost"));
            row["note"] = sup::truthy(note) ? note : py::object(py::str(""));
            out.append(row);
        }
    }
    return out;
}

}  // namespace reporting
