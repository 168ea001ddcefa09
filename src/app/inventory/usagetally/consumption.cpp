// Smart consumption of a finished treatment and its reversal.
//
// Issuing: when inventory and smart consumption are on and the item is
// "Done", the active profiles of its treatment service are read; then, under
// the item's transaction lock and with its state row locked, an item whose
// issue stands is left alone. Otherwise the branch and its primary store are
// resolved and one issue line per profile (baseline x learned factor, rounded
// to 6 decimals, positive only) is posted through the host without commit,
// under the key ...:execute:<n> of the next execution number; the state row
// becomes "active".
//
// Returning: under the same lock, a standing issue is given back by one
// "return" movement into the store it came from, line by line with the issue's
// quantities, costs and batches, under the key ...:reverse:<n>; the state row
// becomes "reversed", so the next completion issues under n + 1.
//
// Neither commits: the caller's transaction ends the lock. The stored issue id
// is always the one of the issue just posted (null when the host gave none),
// so a reversal never returns an older, already returned issue.
#include "internal.hpp"

#include <cmath>

namespace usagetally {

namespace {

py::dict not_applied(const char *reason) {
    return py::dict("applied"_a = false, "reason"_a = reason);
}

py::dict not_reversed(const char *reason) {
    return py::dict("reversed"_a = false, "reason"_a = reason);
}

py::object id_or_none(py::handle id) { return sup::truthy(id) ? py::reinterpret_borrow<py::object>(id) : py::none(); }

// int(item.id or 0), 0 for an item without one
py::object item_id_of(py::handle item) { return sup::int_or_zero(sup::getattr_or(item, "id", py::int_(0))); }

// int(posted.get("id") or 0)
py::object posted_id(py::handle posted) { return sup::int_or_zero(sup::mapping_get(posted, "id")); }

py::object post(py::handle session, py::handle movement, py::handle actor) {
    return G("post_movement")(session, movement, actor, "commit"_a = false);
}

bool is_status(py::handle row, const char *status) { return sup::str_eq(sup::getattr(row, "status"), status); }

py::object issue_line(py::handle profile, double baseline, double factor, double quantity) {
    return G("MovementLineInput")(
        "variant_id"_a = sup::to_int(sup::getattr(profile, "variant_id")), "quantity"_a = quantity, "unit_cost"_a = 0.0,
        "note"_a = py::str("profile:{};baseline:{:.6f};factor:{:.6f}").format(sup::getattr(profile, "id"), baseline, factor));
}

py::object return_line(py::handle line, py::handle issue_id) {
    py::object note = G("_clean")(sup::getattr(line, "note"));
    py::str source = sup::startswith(note, py::str("profile:")) ? py::str(note.attr("split")(";", 1)[py::int_(0)])
                                                                 : py::str("");
    py::str back = PyUnicode_GET_LENGTH(source.ptr()) ? py::str("{};reverse-usagetally:{}").format(source, issue_id)
                                                      : py::str("reverse-usagetally:{}").format(issue_id);
    py::object batch = sup::getattr(line, "source_batch_id");
    py::object unit_cost = sup::getattr(line, "unit_cost");
    return G("MovementLineInput")(
        "variant_id"_a = sup::to_int(sup::getattr(line, "variant_id")),
        "quantity"_a = sup::to_double(sup::getattr(line, "quantity")),
        "unit_cost"_a = sup::truthy(unit_cost) ? sup::to_double(unit_cost) : 0.0,
        "destination_batch_id"_a = sup::truthy(batch) ? sup::to_int(batch) : py::object(py::none()), "note"_a = back);
}

}  // namespace

py::object apply_usagetally(py::handle session, py::handle item, py::handle actor) {
    py::object status = G("inventory_status")(session);
    if (!sup::truthy(sup::mapping_get(status, "enabled")) || !sup::truthy(sup::mapping_get(status, "smart_consumption_enabled")))
        return not_applied("smart_consumption_disabled");
    py::object item_id = item_id_of(item);
    if (!positive(item_id))
        refuse("Treatment must be persisted before inventory consumption", 409, "treatment_not_persisted");
    if (!sup::str_eq(G("_clean")(sup::getattr_or(item, "status", py::str(""))), "Done"))
        return not_applied("treatment_not_executed");
    py::object profiles = G("_matching_profiles")(session, item);
    if (!sup::truthy(profiles)) return not_applied("no_consumption_profiles");

    G("_treatment_lock")(session, item_id);
    py::object state = G("_consumption_state_for_update")(session, item_id);
    if (!state.is_none() && is_status(state, "active")) {
        return py::dict("applied"_a = false, "reason"_a = "already_applied",
                        "movement_id"_a = sup::getattr(state, "issue_movement_id"));
    }
    py::object branch_code = G("_treatment_branch_code")(item);
    py::object warehouse = G("_branch_warehouse")(session, branch_code);
    py::object warehouse_id = sup::to_int(sup::getattr(warehouse, "id"));
    py::object sequence =
        state.is_none() ? py::object(py::int_(1))
                        : sup::steal(PyNumber_Add(sup::int_or_zero(sup::getattr(state, "execution_sequence")).ptr(),
                                                  py::int_(1).ptr()));

    py::list lines;
    py::object factor_of = G("_learning_factor");
    for (py::handle profile : profiles) {
        py::object stored = sup::getattr(profile, "baseline_quantity");
        double baseline = sup::truthy(stored) ? sup::to_double(stored) : 0.0;
        if (!std::isfinite(baseline) || baseline <= 0.0) continue;
        double factor = sup::to_double(factor_of(session, branch_code, sup::to_int(sup::getattr(profile, "id"))));
        double quantity = sup::round_to(baseline * factor, 6);
        if (!std::isfinite(quantity) || quantity <= 0.0) continue;
        lines.append(issue_line(profile, baseline, factor, quantity));
    }
    if (lines.empty()) return not_applied("no_positive_profile_quantity");

    py::object movement = G("MovementCreate")(
        "movement_type"_a = "issue", "source_warehouse_id"_a = warehouse_id, "destination_warehouse_id"_a = py::none(),
        "reason"_a = py::str("Smart treatment consumption #{}").format(item_id),
        "reference_type"_a = "treatment_execution", "reference_id"_a = sup::to_str(item_id),
        "idempotency_key"_a = py::str("treatment:{}:smart-consumption:execute:{}").format(item_id, sequence),
        "lines"_a = lines);
    py::object movement_id = id_or_none(posted_id(post(session, movement, actor)));

    py::object now = G("utc_now_naive")();
    if (!state.is_none()) {
        sup::setattr(state, "branch_code", branch_code);
        sup::setattr(state, "warehouse_id", warehouse_id);
        sup::setattr(state, "status", py::str("active"));
        sup::setattr(state, "execution_sequence", sequence);
        sup::setattr(state, "issue_movement_id", movement_id);
        sup::setattr(state, "reversal_movement_id", py::none());
        sup::setattr(state, "updated_at", now);
    } else {
        state = G("TreatmentInventoryConsumption")(
            "treatment_plan_item_id"_a = item_id, "branch_code"_a = branch_code, "warehouse_id"_a = warehouse_id,
            "status"_a = "active", "execution_sequence"_a = 1, "issue_movement_id"_a = movement_id,
            "reversal_movement_id"_a = py::none(), "created_at"_a = now, "updated_at"_a = now);
    }
    session.attr("add")(state);
    session.attr("flush")();

    return py::dict("applied"_a = true, "movement_id"_a = movement_id, "warehouse_id"_a = warehouse_id,
                    "branch_code"_a = branch_code, "execution_sequence"_a = sequence,
                    "profile_count"_a = py::int_(lines.size()));
}

py::object reverse_usagetally(py::handle session, py::handle item, py::handle actor) {
    py::object item_id = item_id_of(item);
    if (!positive(item_id)) return not_reversed("treatment_not_persisted");
    G("_treatment_lock")(session, item_id);
    py::object state = G("_consumption_state_for_update")(session, item_id);
    if (state.is_none() || !is_status(state, "active")) return not_reversed("no_active_consumption");
    if (!sup::truthy(sup::mapping_get(G("inventory_status")(session), "enabled")))
        refuse("Re-enable Inventory Management before reverting this treatment because it has posted stock consumption",
               409, "inventory_required_for_treatment_reversal");

    py::object issue = session.attr("get")(G("InventoryMovement"), sup::int_or_zero(sup::getattr(state, "issue_movement_id")));
    if (issue.is_none() || !is_status(issue, "posted"))
        refuse("The treatment stock movement cannot be resolved for reversal", 409, "usagetally_movement_missing");
    py::object issue_id = sup::getattr(issue, "id");
    py::object L = G("InventoryMovementLine");
    py::object stmt = sup::where(select(L), {sup::sql_eq(sup::getattr(L, "movement_id"), issue_id)})
                          .attr("order_by")(sup::getattr(L, "id"));
    py::list issue_lines = sup::all(session, stmt);
    if (issue_lines.empty())
        refuse("The treatment stock movement has no reversible lines", 409, "usagetally_lines_missing");

    py::list lines;
    for (py::handle line : issue_lines) lines.append(return_line(line, issue_id));
    py::object sequence = sup::int_or_zero(sup::getattr(state, "execution_sequence"));
    if (!sup::truthy(sequence)) sequence = py::int_(1);

    py::object movement = G("MovementCreate")(
        "movement_type"_a = "return", "source_warehouse_id"_a = py::none(),
        "destination_warehouse_id"_a = sup::to_int(sup::getattr(state, "warehouse_id")),
        "reason"_a = py::str("Reverse smart treatment consumption #{}").format(item_id),
        "reference_type"_a = "treatment_reversal", "reference_id"_a = sup::to_str(item_id),
        "idempotency_key"_a = py::str("treatment:{}:smart-consumption:reverse:{}").format(item_id, sequence),
        "lines"_a = lines);
    py::object return_id = posted_id(post(session, movement, actor));

    sup::setattr(state, "status", py::str("reversed"));
    if (sup::truthy(return_id)) sup::setattr(state, "reversal_movement_id", return_id);
    sup::setattr(state, "updated_at", G("utc_now_naive")());
    session.attr("add")(state);
    session.attr("flush")();

    return py::dict("reversed"_a = true, "movement_id"_a = id_or_none(return_id), "execution_sequence"_a = sequence);
}

py::object active_usagetally(py::handle session, py::handle treatment_item_id) {
    py::object T = G("TreatmentInventoryConsumption");
    return sup::first(session,
                      sup::where(select(T), {sup::sql_eq(sup::getattr(T, "treatment_plan_item_id"), sup::to_int(treatment_item_id)),
                                             sup::sql_eq(sup::getattr(T, "status"), py::str("active"))}));
}

}  // namespace usagetally
