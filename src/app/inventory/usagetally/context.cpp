// What smart consumption and its reversal need to know of one treatment plan
// item: its transaction lock, its branch, that branch's primary store, the
// factor learned for a profile in the branch, its consumption state row (read
// for update) and the consumption profiles of its treatment service.
#include "internal.hpp"

#include <sup/sqlexpr.hpp>

#include <cmath>

namespace usagetally {

namespace {

// Added to the item id to form the advisory lock key: item 42 locks 9350000042. Processes exclude
// each other only while they use the same base, so changing it while older processes still run
// would let two of them handle one item at once.
constexpr long long kTreatmentLockBase = 9350000000LL;
const char *const kLegacyBranch = "LEGACY";

// column == True
py::object is_true(py::handle column) { return sup::sql_eq(column, py::bool_(true)); }

}  // namespace

// On databases other than PostgreSQL no lock is taken and the call simply returns None. The lock
// has no release of its own: it ends with the caller's transaction.
py::object treatment_lock(py::handle session, py::handle treatment_item_id) {
    try {
        if (!sup::is_postgresql(session)) return py::none();
        long long key = kTreatmentLockBase + sup::to_ll(treatment_item_id);
        sup::advisory_xact_lock(session, key);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        // A failed lock on PostgreSQL must reach the caller, or the work would go on unprotected.
        // For other databases an ordinary error is dropped.
        if (sup::is_postgresql(session)) throw;
    }
    return py::none();
}

// A real owner branch wins; an item without one (or owned by "LEGACY") belongs
// to this server's selected branch, else to "LEGACY" itself.
py::object treatment_branch_code(py::handle item) {
    py::object normalize = G("normalize_branch_code");
    py::object stored = sup::getattr_or(item, "owner_branch_code", py::str(""));
    py::object owner = normalize(sup::truthy(stored) ? stored : py::str(""));
    bool has_owner = sup::truthy(owner);
    if (has_owner && !sup::equals(owner, py::str(kLegacyBranch))) return owner;
    // The selected branch is a fallback, so an ordinary error while reading it is not fatal: an
    // item owned by "LEGACY" still resolves below, and one without an owner is refused.
    try {
        py::object role = G("outpostdesk").attr("role_state")();
        py::object current = normalize(sup::mapping_get(role, "branch_code"));
        // A branch code alone is not enough; the role must also be marked as selected.
        if (sup::truthy(current) && sup::truthy(sup::mapping_get(role, "role_selected"))) return current;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    // Any other owner has returned above, so this can only be "LEGACY".
    if (has_owner) return owner;
    refuse("Cannot resolve the Enterprise branch for this treatment", 409, "treatment_branch_unresolved");
}

// Needs exactly one active primary store. None and several are refused under separate codes rather
// than picking the first, since stock would otherwise leave an arbitrary store.
py::object branch_warehouse(py::handle session, py::handle branch_code) {
    py::object W = G("Warehouse");
    py::object stmt = sup::where(select(W), {sup::sql_eq(sup::getattr(W, "kind"), py::str("branch")), sup::sql_eq(sup::getattr(W, "branch_code"), branch_code),
                                             is_true(sup::getattr(W, "is_active")), is_true(sup::getattr(W, "is_primary_branch_store"))})
                          .attr("order_by")(sup::getattr(W, "id"));
    py::list rows = sup::all(session, stmt);
    if (rows.empty())
        refuse(py::str("Select the Primary Branch Store for branch {} before using Smart Consumption").format(branch_code),
               409, "primary_branch_store_missing");
    if (rows.size() > 1)
        refuse(py::str("Primary Branch Store configuration is ambiguous for branch {}").format(branch_code), 409,
               "primary_branch_store_ambiguous");
    return rows[0];
}

// Falls back to the neutral factor 1.0, which leaves a baseline of 2.5 at 2.5, when there is no
// row or the stored value is null, zero, negative, not finite or not convertible.
py::object learning_factor(py::handle session, py::handle branch_code, py::handle profile_id) {
    py::object L = G("BranchLearningState");
    py::object row = sup::first(session, sup::where(select(L), {sup::sql_eq(sup::getattr(L, "branch_code"), branch_code),
                                                                sup::sql_eq(sup::getattr(L, "profile_id"), sup::to_int(profile_id))}));
    if (row.is_none()) return py::float_(1.0);
    double factor;
    try {
        py::object stored = sup::getattr(row, "learning_factor");
        factor = sup::truthy(stored) ? sup::to_double(stored) : 1.0;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::float_(1.0);
    }
    return py::float_(std::isfinite(factor) && factor > 0.0 ? factor : 1.0);
}

// Call it after treatment_lock: an item consumed for the first time has no row to lock, so the row
// lock alone could not keep two first executions apart.
py::object consumption_state_for_update(py::handle session, py::handle treatment_item_id) {
    py::object T = G("TreatmentInventoryConsumption");
    py::object stmt = sup::where(select(T), {sup::sql_eq(sup::getattr(T, "treatment_plan_item_id"), sup::to_int(treatment_item_id))});
    return sup::first(session, sup::with_fresh_row_lock(stmt));  // over a copy loaded before the lock
}

py::object matching_profiles(py::handle session, py::handle item) {
    py::object price_item_id = sup::int_or_zero(sup::getattr_or(item, "price_item_id", py::int_(0)));
    // An item without a price item has no profiles; apply_usagetally reports the empty list as
    // "no_consumption_profiles".
    if (!positive(price_item_id)) return py::list();
    py::object key = G("_profile_key")(price_item_id);
    py::object P = G("ProcedureConsumptionProfile");
    // Null baselines are filtered out here, while zero or negative ones pass and are skipped later
    // by apply_usagetally.
    py::object stmt = sup::where(select(P), {sup::sql_eq(sup::getattr(P, "procedure_key"), key), is_true(sup::getattr(P, "is_active")),
                                             sup::getattr(P, "baseline_quantity").attr("isnot")(py::none())})
                          .attr("order_by")(sup::getattr(P, "id"));
    return sup::all(session, stmt);
}

}  // namespace usagetally
