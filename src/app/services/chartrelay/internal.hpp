// Shared declarations of the clinical sync module's source files.
#pragma once

#include <sup/module.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

namespace chartrelay {

namespace py = pybind11;

extern sup::Keep g_module;       // this module (its _RUNTIME_FLAGS is read at call time)
extern sup::Keep g_outpostdesk;  // app.services.outpostdesk, names read at each use
extern sup::Keep g_flags;        // _RUNTIME_FLAGS as created
extern sup::Keep g_specs, g_table_to_entity, g_model_types;
// clinical contract
extern sup::Keep g_normalize_branch_code, g_ownership_metadata, g_can_mutate_record;
extern sup::Keep g_new_global_uid, g_inspect;
// host models
extern sup::Keep g_Expense, g_Patient, g_Prescription, g_SystemSetting, g_TreatmentPlanItem, g_User;
// interned texts
extern sup::Keep s_info, s_get, s_actor_key, s_legacy, s_update, s_empty;


// This server's place in the network: normalised branch code, role word and
// whether it works as MAIN or BRANCH of a multi-branch clinic.
struct Identity {
    py::object branch_code;
    py::object role;
    bool multi_branch;
};

// runtime.cpp
py::dict runtime_flags();  // the module's current _RUNTIME_FLAGS
Identity role_identity();
py::object normalize_branch_code(py::handle value);
void set_actor_context(py::handle session, py::handle actor);
py::str display_name(py::handle user);
py::object safe_value(py::handle value);
py::dict record_snapshot(py::handle instance, py::handle entity_spec);
void register_runtime(py::module_ &m);

// ownership.cpp
void register_ownership(py::module_ &m);

}  // namespace chartrelay
