// Inventory consumption by treatments: the materials of a finished
// treatment's consumption profiles are issued once from its branch's primary
// store and returned when the treatment is reverted; the profiles themselves
// and the baseline suggestions for new ones.
#include "internal.hpp"

#include <sup/raise_from.hpp>

namespace usagetally {

// Builds the Python module and supplies the helpers its functions share. At load, the module body
// ties G to the new module, copies the imported classes and functions into it as attributes, and
// then registers the C++ functions under their Python signatures. The C++ code finds its
// collaborators by name through G, so each such string must match a name bound or registered here.
// Failed preconditions leave through refuse as an InventoryDomainError carrying a message, a
// status and a code.
sup::Globals G;

// Callers rely on control not coming back: create_consumption_profile reads the variant's
// material_id straight after the check that refuses a None variant.
void refuse(py::handle message, int status, const char *code) {
    sup::raise_instance(G("InventoryDomainError")(message, status, code));
}

void refuse(const char *message, int status, const char *code) { refuse(py::str(message), status, code); }

// The profile and suggestion functions call this before they read an id or a payload, so with
// inventory off the caller gets this 409 even when the id is wrong as well.
void require_inventory(py::handle session) {
    if (!sup::truthy(sup::mapping_get(G("inventory_status")(session), "enabled")))
        refuse("Inventory Management is disabled", 409, "inventory_disabled");
}

py::object select(py::handle model) { return G("select")(model); }

// Compares as Python integers, so an id of any size works without narrowing to a C++ type. Zero,
// which the id helpers give for an absent or unreadable id, is not positive.
bool positive(py::handle int_value) { return sup::greater(int_value, py::int_(0)); }

}  // namespace usagetally

using namespace usagetally;

namespace usagetally {
State st;
}  // namespace usagetally

SUP_MODULE(usagetally, "Treatment consumption of inventory, consumption profiles and baseline suggestions.") {
    // Has to come before any function runs a G("...") lookup, since those lookups resolve against
    // this module.
    G.bind(m);

    // Each string is a space-separated list of names, and each name becomes an attribute of the
    // module.
    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.sqlalchemy, "text");
    sup::bind_names(m, st.exc, "IntegrityError");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    // Bound as one object and not name by name, so its members are reached through this attribute.
    m.attr("outpostdesk") = st.outpostdesk.obj();
    sup::bind_names(m, st.clinical_sync_v15_contract, "normalize_branch_code");
    sup::bind_names(m, st.stockprimer, "scientific_suggestions");
    sup::bind_names(m, st.settings, "inventory_status");
    sup::bind_names(m, st.service, "InventoryDomainError post_movement");
    sup::bind_names(m, st.schemas,
                    "ConsumptionProfileCreate ConsumptionProfileUpdate MovementCreate MovementLineInput");
    // by_id in profiles.cpp takes these model names as plain strings; a name dropped or misspelled
    // here shows up only when a lookup runs, not when the code is built.
    sup::bind_names(m, st.app_inventory_models,
                    "BranchLearningState InventoryMaterial InventoryMovement InventoryMovementLine MaterialVariant "
                    "ProcedureConsumptionProfile TreatmentInventoryConsumption Warehouse");
    sup::bind_names(m, st.app_models, "PriceItem TreatmentPlanItem User");


    // The underscored helpers are registered because profiles.cpp calls them as G("_clean"),
    // G("_profile_key") and G("_profile_for_response"), not as C++ functions. Renaming one means
    // changing those strings too.
    sup::def(m, "_clean(value)", &clean);
    sup::def(m, "_profile_key(price_item_id)", &profile_key);
    sup::def(m, "_profile_for_response(session, row)", &profile_for_response);
    sup::def(m, "list_treatment_services(session)", &list_treatment_services,
             "Returns the active treatment services (price items) as dicts of id, code, name and\n"
             "procedure_category ('general' when blank), by name then id. Raises InventoryDomainError\n"
             "409 'inventory_disabled'.");
    sup::def(m, "list_consumption_profiles(session, *, include_inactive=False)", &list_consumption_profiles,
             "Returns the consumption profiles (material variant used per treatment service) as dicts\n"
             "with their material, variant, unit, service, baseline, range, evidence and dates, by id;\n"
             "inactive ones only with `include_inactive`. Raises InventoryDomainError 409\n"
             "'inventory_disabled'.");
    sup::def(m, "create_consumption_profile(session, payload)", &create_consumption_profile,
             "Links an active material variant to a treatment service with its baseline quantity and\n"
             "evidence, and commits. Returns the profile's dict. Raises InventoryDomainError 409\n"
             "'inventory_disabled', 404 'variant_unavailable', 'material_unavailable' or\n"
             "'price_item_unavailable', and 409 'consumption_profile_exists' when the pair is linked.");
    sup::def(m, "update_consumption_profile(session, profile_id, payload)", &update_consumption_profile,
             "Sets the fields the payload gives (not None): baseline, range, evidence, auto seed and\n"
             "active; commits. Returns the profile's dict. Raises InventoryDomainError 409\n"
             "'inventory_disabled', 404 'consumption_profile_not_found' and 400\n"
             "'invalid_consumption_range' when the minimum would exceed the maximum.");

    sup::def(m, "_treatment_lock(session, treatment_item_id)", &treatment_lock);
    sup::def(m, "_treatment_branch_code(item)", &treatment_branch_code);
    sup::def(m, "_branch_warehouse(session, branch_code)", &branch_warehouse);
    sup::def(m, "_learning_factor(session, branch_code, profile_id)", &learning_factor);
    sup::def(m, "_consumption_state_for_update(session, treatment_item_id)", &consumption_state_for_update);
    sup::def(m, "_matching_profiles(session, item)", &matching_profiles);

    // As this only flushes, the caller's commit or rollback settles the stock issue together with
    // whatever else is pending in the session.
    sup::def(m, "apply_usagetally(session, item, actor)", &apply_usagetally,
             "Issues the stock a done treatment consumes from its branch's primary store, once per\n"
             "execution: one line per matching profile, baseline times the branch's learned factor.\n"
             "Flushes, does not commit. Returns {'applied': True, movement_id, warehouse_id,\n"
             "branch_code, execution_sequence, profile_count}, or {'applied': False, 'reason': ...}:\n"
             "'smart_consumption_disabled', 'treatment_not_executed', 'no_consumption_profiles',\n"
             "'already_applied' (with movement_id) or 'no_positive_profile_quantity'.\n"
             "Raises InventoryDomainError 409 'treatment_not_persisted' for an unsaved item,\n"
             "'treatment_branch_unresolved', 'primary_branch_store_missing' or\n"
             "'primary_branch_store_ambiguous', and the stock movement's own refusals.");
    // With inventory off this raises instead of returning a reason, so a caller reverting a
    // treatment has to let the exception stop the revert; otherwise the issued stock would not be
    // returned.
    sup::def(m, "reverse_usagetally(session, item, actor)", &reverse_usagetally,
             "Returns to stock what the treatment's active consumption issued, and marks it reversed.\n"
             "Flushes, does not commit. Returns {'reversed': True, movement_id, execution_sequence},\n"
             "or {'reversed': False, 'reason': 'treatment_not_persisted' | 'no_active_consumption'}.\n"
             "Raises InventoryDomainError 409 'inventory_required_for_treatment_reversal' while\n"
             "inventory is off, 'usagetally_movement_missing' or 'usagetally_lines_missing', and the\n"
             "stock movement's own refusals.");
    sup::def(m, "active_usagetally(session, treatment_item_id)", &active_usagetally,
             "Returns the treatment's active consumption record, or None. Raises ValueError or\n"
             "TypeError for an id int() refuses.");

    // Both ids are keyword-only: they are plain integers, and two swapped positional arguments
    // would go unnoticed. manual_required is true exactly when recommended is None.
    sup::def(m, "get_scientific_baseline_suggestions(session, *, variant_id, price_item_id)",
             &get_scientific_baseline_suggestions,
             "Returns the catalogue's baseline suggestions for a variant's material and a treatment\n"
             "service: material_id, variant_id, price_item_id, material_category, procedure_category,\n"
             "suggestions (as scientific_suggestions gives them), recommended (the first that may seed\n"
             "a baseline, or None) and manual_required. Raises InventoryDomainError 409\n"
             "'inventory_disabled', 404 'variant_unavailable' and 'price_item_unavailable'.");
}
