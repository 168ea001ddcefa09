// Shared declarations of the clinical sync module's source files.
#pragma once

#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

namespace chartrelay {

namespace py = pybind11;
using namespace pybind11::literals;

// Objects kept from the module's load.
struct State {
    sup::Keep module;       // this module (its _RUNTIME_FLAGS is read at call time)
    sup::Keep outpostdesk;  // app.services.outpostdesk, names read at each use
    sup::Keep flags;        // _RUNTIME_FLAGS as created
    sup::Keep specs, table_to_entity, model_types;
    // clinical contract
    sup::Keep normalize_branch_code, ownership_metadata, can_mutate_record;
    sup::Keep new_global_uid, inspect;
    sup::Keep orm_session;        // sqlalchemy.orm.Session: the class the capture handlers go on
    sup::Keep ownership_kwnames;  // ("local_branch", "owner_branch", "origin_branch")
    // host models
    sup::Keep Expense, Patient, Prescription, SystemSetting, TreatmentPlanItem, User;
};
extern State st;

// interned texts
extern sup::Name n_info;
extern sup::Name n_get;
extern sup::Name n_actor_key;
extern sup::Name n_legacy;
extern sup::Name n_update;
extern sup::Name n_empty;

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
// The normalised branch code of role_identity() alone.
py::object local_branch_code();
py::object normalize_branch_code(py::handle value);
void set_actor_context(py::handle session, py::handle actor);
py::str display_name(py::handle user);
py::object safe_value(py::handle value);
py::dict record_snapshot(py::handle instance, py::handle entity_spec);
void register_runtime(py::module_ &m);

// ownership.cpp
void register_ownership(py::module_ &m);

}  // namespace chartrelay
