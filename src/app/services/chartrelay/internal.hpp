// Shared declarations of the clinical sync module's source files.
#pragma once

#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/json.hpp>
#include <shared/sync/syncrecord.hpp>
#include <shared/sync/imports.hpp>

namespace chartrelay {

namespace py = pybind11;
using namespace pybind11::literals;

// Objects kept from the module's load.
struct State {
    sup::Imported IntegrityError{"sqlalchemy.exc", "IntegrityError"};
    sup::Imported orm_session{"sqlalchemy.orm", "Session"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported clinical_sync_v15_contract{"app.clinical_sync_v15_contract"};
    sup::Imported new_global_uid{"app.globalmint", "new_global_uid"};
    sup::Imported utc_now_naive{"app.clockkit", "utc_now_naive"};
    sup::Imported models{"app.models"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported outpostdesk{"app.services.outpostdesk"};
    sup::Keep module;       // this module (its _RUNTIME_FLAGS is read at call time)
    sup::Keep flags;        // _RUNTIME_FLAGS as created
    sup::Keep specs, table_to_entity, model_types;
    // clinical contract
    sup::Keep normalize_branch_code, ownership_metadata, can_mutate_record, canonical_json, normalize_operation,
        revision_relation, validate_event_payload, paginate_rows, entity_types;
    sup::Keep inspect, select, or_;
    sup::Keep ownership_kwnames;  // ("local_branch", "owner_branch", "origin_branch")
    // host models
    sup::Keep Expense, Patient, Prescription, SystemSetting, TreatmentPlanItem, User;
    sup::Keep SyncOutbox, SyncConflict, ClinicalRecordReplica, ClinicalTransferRequest;
};
extern State st;

// Interned: read per event on the capture and inbound apply paths that
// bench_chartrelay measures; every read of these names in the module goes through them.
inline sup::Name n_actor_key{"quorvel_v15_actor"};
inline sup::Name n_legacy{"LEGACY"};
inline sup::Name n_update{"update"};
inline sup::Name n_empty{""};
inline sup::Name n_attrs{"attrs"};
inline sup::Name n_branch_code{"branch_code"};
inline sup::Name n_capture_suppressed{"quorvel_v15_capture_suppressed"};
inline sup::Name n_delete{"delete"};
inline sup::Name n_doctor_user_id{"doctor_user_id"};
inline sup::Name n_enabled_flag{"clinical_sync_enabled"};
inline sup::Name n_fields{"fields"};
inline sup::Name n_global_uid{"global_uid"};
inline sup::Name n_guard_flag{"owner_write_guard_enabled"};
inline sup::Name n_has_changes{"has_changes"};
inline sup::Name n_history{"history"};
inline sup::Name n_id{"id"};
inline sup::Name n_is_foreign{"is_foreign"};
inline sup::Name n_lab_case_status{"lab_case_status"};
inline sup::Name n_lab_id{"lab_id"};
inline sup::Name n_legacy_apply{"quorvel_sync_legacy_apply"};
inline sup::Name n_legacy_sequence{"quorvel_v15_legacy_sequence"};
inline sup::Name n_live_sequence_key{"_LIVE_SEQUENCE_SESSION_KEY"};
inline sup::Name n_name{"name"};
inline sup::Name n_next_live{"next_live_outbox_sequence"};
inline sup::Name n_origin_branch_code{"origin_branch_code"};
inline sup::Name n_owner_branch_code{"owner_branch_code"};
inline sup::Name n_parent_field{"parent_field"};
inline sup::Name n_patient_field{"patient_field"};
inline sup::Name n_patient_id{"patient_id"};
inline sup::Name n_patient_uid{"patient_uid"};
inline sup::Name n_related_patient_id{"related_patient_id"};
inline sup::Name n_related_treatment_plan_item_id{"related_treatment_plan_item_id"};
inline sup::Name n_role_main{"ROLE_MAIN"};
inline sup::Name n_role_state{"role_state"};
inline sup::Name n_seen{"quorvel_v15_capture_seen"};
inline sup::Name n_source_actor_name{"source_actor_name"};
inline sup::Name n_source_actor_ref{"source_actor_ref"};
inline sup::Name n_source_doctor_name{"source_doctor_name"};
inline sup::Name n_source_doctor_ref{"source_doctor_ref"};
inline sup::Name n_status_field{"status_field"};
inline sup::Name n_sync_apply{"quorvel_sync_v15_apply"};
inline sup::Name n_tablename{"__tablename__"};
inline sup::Name n_tombstone_field{"tombstone_field"};

// This server's place in the network: normalised branch code, role word and
// whether it works as MAIN or BRANCH of a multi-branch clinic.
using Identity = branchsync::Identity;
// An id read from a record: int(value or 0), and whether it is above 0.
using RecordId = branchsync::RecordId;

// runtime.cpp
py::dict runtime_flags();  // the module's current _RUNTIME_FLAGS
py::object clock();        // the module's utc_now_naive, read at call time
py::object utc_now();      // clock()()
Identity role_identity();
// The normalised branch code of role_identity() alone.
py::object local_branch_code();
py::object normalize_branch_code(py::handle value);
void set_actor_context(py::handle session, py::handle actor);
inline py::str display_name(py::handle user) { return branchsync::display_name(user); }
py::object safe_value(py::handle value);
py::dict record_snapshot(py::handle instance, py::handle entity_spec);
void register_runtime(py::module_ &m);

py::object actor_context(py::handle session);

// ownership.cpp
py::object patient_for_instance(py::handle session, py::handle instance, py::handle entity_spec);
// The patient uid a record resolves to, read without writing it back; and
// whether it was read from the record's patient (else from the record itself).
struct PatientUid {
    py::str text;
    bool from_patient;
};
PatientUid patient_uid_of(py::handle session, py::handle instance, py::handle entity_spec);
// patient_uid_of, kept on the record's patient_uid when read from its patient.
py::str resolve_patient_uid(py::handle session, py::handle instance, py::handle entity_spec);
py::object doctor_snapshot(py::handle session, py::handle instance, py::handle branch_code);
bool is_lab_case(py::handle instance);
bool lab_sync_relevant_change(py::handle instance, py::handle operation);
py::object ownership_for_record(py::handle record);
void register_ownership(py::module_ &m);

// capture.cpp
bool is_tombstoned(py::handle instance, py::handle entity_spec, py::handle operation);
void register_capture(py::module_ &m);

// inbound.cpp, timeline.cpp, transfer.cpp
void register_inbound(py::module_ &m);
void register_timeline(py::module_ &m);
void register_transfer(py::module_ &m);

}  // namespace chartrelay
