// Shared declarations of the treatment consumption module's source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

namespace usagetally {

namespace py = pybind11;
using namespace pybind11::literals;

// The operations also call each other through it, by underscore names such as _treatment_lock, so
// replacing such a module attribute redirects apply_usagetally and reverse_usagetally as well.
extern sup::Globals G;  // module globals: every bound name is read at call time


// Refusals: InventoryDomainError(message, status_code, code).
[[noreturn]] void refuse(const char *message, int status, const char *code);
// Takes messages built at run time, such as those of branch_warehouse that name the branch.
[[noreturn]] void refuse(py::handle message, int status, const char *code);
// "inventory_disabled" unless inventory_status(session)["enabled"] is true.
void require_inventory(py::handle session);

// select(model)
py::object select(py::handle model);
// int(v or 0) > 0
bool positive(py::handle int_value);

// ---- shared operations (Python-visible) ----------------------------------------

py::object clean(py::handle value);
// Yields the value that matching_profiles compares with a profile's procedure_key, so profiles
// must be stored under the same key to be found.
py::object profile_key(py::handle price_item_id);
py::object profile_for_response(py::handle session, py::handle row);
py::object list_treatment_services(py::handle session);
py::object list_consumption_profiles(py::handle session, py::handle include_inactive);
py::object create_consumption_profile(py::handle session, py::handle payload);
py::object update_consumption_profile(py::handle session, py::handle profile_id, py::handle payload);

// Must come before consumption_state_for_update in the same transaction; apply_usagetally and
// reverse_usagetally both keep this order.
py::object treatment_lock(py::handle session, py::handle treatment_item_id);
py::object treatment_branch_code(py::handle item);
py::object branch_warehouse(py::handle session, py::handle branch_code);
py::object learning_factor(py::handle session, py::handle branch_code, py::handle profile_id);
py::object consumption_state_for_update(py::handle session, py::handle treatment_item_id);
// Ordered by profile id, which gives the issue lines a steady order.
py::object matching_profiles(py::handle session, py::handle item);

// Skipped work is reported as a dict with "applied" false and a reason, while a refusal is thrown.
// The changes are flushed but not committed, so the caller must commit them, or roll back to drop
// the stock movement and state row together.
py::object apply_usagetally(py::handle session, py::handle item, py::handle actor);
// Safe to repeat: once the state is "reversed", a further call returns "reversed" false with the
// reason "no_active_consumption".
py::object reverse_usagetally(py::handle session, py::handle item, py::handle actor);
// A plain read without any lock, giving None when no issue stands; the answer may be outdated by
// the time a caller acts on it.
py::object active_usagetally(py::handle session, py::handle treatment_item_id);

py::object get_scientific_baseline_suggestions(py::handle session, py::handle variant_id, py::handle price_item_id);

// The module's imports, one field each.
struct State {
    sup::Imported outpostdesk{"app.services.outpostdesk"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported exc{"sqlalchemy.exc"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported clinical_sync_v15_contract{"app.clinical_sync_v15_contract"};
    sup::Imported stockprimer{"app.inventory.stockprimer"};
    sup::Imported settings{"app.inventory.settings"};
    sup::Imported service{"app.inventory.service"};
    sup::Imported schemas{"app.inventory.schemas"};
    sup::Imported app_inventory_models{"app.inventory.models"};
    sup::Imported app_models{"app.models"};
};
extern State st;

}  // namespace usagetally
