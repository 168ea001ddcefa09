// Inventory consumption by treatments: the materials of a finished
// treatment's consumption profiles are issued once from its branch's primary
// store and returned when the treatment is reverted; the profiles themselves
// and the baseline suggestions for new ones.
#include "internal.hpp"

#include <sup/raise_from.hpp>

namespace usagetally {

sup::Globals G;

void refuse(py::handle message, int status, const char *code) {
    sup::raise_instance(G("InventoryDomainError")(message, status, code));
}

void refuse(const char *message, int status, const char *code) { refuse(py::str(message), status, code); }

void require_inventory(py::handle session) {
    if (!sup::truthy(sup::mapping_get(G("inventory_status")(session), "enabled")))
        refuse("Inventory Management is disabled", 409, "inventory_disabled");
}

py::object select(py::handle model) { return G("select")(model); }

bool positive(py::handle int_value) { return sup::greater(int_value, py::int_(0)); }

}  // namespace usagetally

using namespace usagetally;

namespace usagetally {
State st;
}  // namespace usagetally

SUP_MODULE(usagetally, "Treatment consumption of inventory, consumption profiles and baseline suggestions.") {
    G.bind(m);

    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.sqlalchemy, "text");
    sup::bind_names(m, st.exc, "IntegrityError");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    m.attr("outpostdesk") = st.outpostdesk.obj();
    sup::bind_names(m, st.clinical_sync_v15_contract, "normalize_branch_code");
    sup::bind_names(m, st.stockprimer, "scientific_suggestions");
    sup::bind_names(m, st.settings, "inventory_status");
    sup::bind_names(m, st.service, "InventoryDomainError post_movement");
    sup::bind_names(m, st.schemas,
                    "ConsumptionProfileCreate ConsumptionProfileUpdate MovementCreate MovementLineInput");
    sup::bind_names(m, st.app_inventory_models,
                    "BranchLearningState InventoryMaterial InventoryMovement InventoryMovementLine MaterialVariant "
                    "ProcedureConsumptionProfile TreatmentInventoryConsumption Warehouse");
    sup::bind_names(m, st.app_models, "PriceItem TreatmentPlanItem User");


    sup::def(m, "_clean(value)", &clean);
    sup::def(m, "_profile_key(price_item_id)", &profile_key);
    sup::def(m, "_profile_for_response(session, row)", &profile_for_response);
    sup::def(m, "list_treatment_services(session)", &list_treatment_services);
    sup::def(m, "list_consumption_profiles(session, *, include_inactive=False)", &list_consumption_profiles);
    sup::def(m, "create_consumption_profile(session, payload)", &create_consumption_profile);
    sup::def(m, "update_consumption_profile(session, profile_id, payload)", &update_consumption_profile);

    sup::def(m, "_treatment_lock(session, treatment_item_id)", &treatment_lock);
    sup::def(m, "_treatment_branch_code(item)", &treatment_branch_code);
    sup::def(m, "_branch_warehouse(session, branch_code)", &branch_warehouse);
    sup::def(m, "_learning_factor(session, branch_code, profile_id)", &learning_factor);
    sup::def(m, "_consumption_state_for_update(session, treatment_item_id)", &consumption_state_for_update);
    sup::def(m, "_matching_profiles(session, item)", &matching_profiles);

    sup::def(m, "apply_usagetally(session, item, actor)", &apply_usagetally);
    sup::def(m, "reverse_usagetally(session, item, actor)", &reverse_usagetally);
    sup::def(m, "active_usagetally(session, treatment_item_id)", &active_usagetally);

    sup::def(m, "get_scientific_baseline_suggestions(session, *, variant_id, price_item_id)",
             &get_scientific_baseline_suggestions);
}
