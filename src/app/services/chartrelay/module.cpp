// Clinical sync: the eight captured clinical entities, the runtime flags and
// acting user of the engine, and the identity and ownership of clinical
// records across branches.
#include "internal.hpp"

namespace chartrelay {

sup::Keep g_module, g_outpostdesk, g_flags;
sup::Keep g_specs, g_table_to_entity, g_model_types;
sup::Keep g_normalize_branch_code, g_ownership_metadata, g_can_mutate_record;
sup::Keep g_new_global_uid, g_inspect;
sup::Keep g_Expense, g_Patient, g_Prescription, g_SystemSetting, g_TreatmentPlanItem, g_User;
sup::Keep s_info, s_get, s_actor_key, s_legacy, s_update, s_empty;

namespace {

sup::Keep g_orm_session;  // sqlalchemy.orm.Session: the class the capture handlers go on

const char *const CONTRACT_NAMES[] = {
    "V15_CLINICAL_ENTITY_TYPES", "canonical_json",    "can_mutate_record",    "normalize_branch_code",
    "normalize_operation",       "ownership_metadata", "paginate_rows",        "revision_relation",
    "validate_event_payload",
};

const char *const MODEL_NAMES[] = {
    "Appointment", "ClinicalRecordReplica", "ClinicalTransferRequest", "DiagnosisRecord",  "Expense",
    "Patient",     "Prescription",          "PrescriptionAftercareItem", "PrescriptionItem", "SyncConflict",
    "SyncOutbox",  "SystemSetting",         "ToothEntry",              "TreatmentPlanItem", "User",
};

struct EntitySpec {
    const char *entity, *model, *table, *patient_field, *status_field, *tombstone_field, *parent_field;
    const char *fields;  // space-separated, in snapshot order
};

const EntitySpec SPECS[] = {
    {"appointment", "Appointment", "appointment", "patient_id", "status", "deleted_at", nullptr,
     "id global_uid patient_uid patient_id doctor_user_id start_at end_at visit_type notes status created_at "
     "updated_at deleted_at owner_branch_code origin_branch_code revision source_doctor_ref source_doctor_name "
     "source_actor_ref source_actor_name"},
    {"tooth_entry", "ToothEntry", "toothentry", "patient_id", "", "deleted_at", nullptr,
     "id global_uid patient_uid patient_id tooth_code entry_type title details created_at updated_at deleted_at "
     "owner_branch_code origin_branch_code revision"},
    {"diagnosis_record", "DiagnosisRecord", "diagnosisrecord", "patient_id", "status", "deleted_at", nullptr,
     "id global_uid patient_uid patient_id doctor_user_id date tooth_code chart_type tooth_scope diagnosis_type "
     "status title details created_at updated_at deleted_at owner_branch_code origin_branch_code revision "
     "source_doctor_ref source_doctor_name source_actor_ref source_actor_name"},
    {"treatment_plan_item", "TreatmentPlanItem", "treatmentplanitem", "patient_id", "status", "deleted_at", nullptr,
     "id global_uid patient_uid patient_id doctor_user_id date tooth_code chart_type tooth_scope procedure_category "
     "group_key title details status execution_note suggested_price discount sort_order executed_final_price "
     "created_at updated_at deleted_at owner_branch_code origin_branch_code revision source_doctor_ref "
     "source_doctor_name source_actor_ref source_actor_name"},
    {"prescription", "Prescription", "prescription", "patient_id", "status", "deleted_at", nullptr,
     "id global_uid patient_uid patient_id doctor_user_id treatment_plan_item_id date status instruction_language "
     "note created_at updated_at deleted_at owner_branch_code origin_branch_code revision source_doctor_ref "
     "source_doctor_name source_actor_ref source_actor_name"},
    {"prescription_item", "PrescriptionItem", "prescriptionitem", "", "", "deleted_at", "prescription_id",
     "id global_uid patient_uid prescription_id drug_name_en trade_name_en generic_name_en strength_text "
     "dosage_form instructions_ar instructions_en note_ar sort_order created_at updated_at deleted_at "
     "owner_branch_code origin_branch_code revision"},
    {"prescription_aftercare_item", "PrescriptionAftercareItem", "prescriptionaftercareitem", "", "", "deleted_at",
     "prescription_id",
     "id global_uid patient_uid prescription_id title content_html language sort_order created_at updated_at "
     "deleted_at owner_branch_code origin_branch_code revision"},
    {"lab_case_status", "Expense", "expense", "related_patient_id", "lab_status", "voided_at", nullptr,
     "id global_uid patient_uid related_patient_id related_treatment_plan_item_id lab_id lab_sent_at "
     "lab_received_at lab_payable_recognized_at lab_status date category note created_at updated_at voided_at "
     "owner_branch_code origin_branch_code revision"},
};

py::list split_words(const char *text) {
    py::str joined(text);
    return py::reinterpret_steal<py::list>(sup::check(PyUnicode_Split(joined.ptr(), nullptr, -1)));
}

}  // namespace

}  // namespace chartrelay

using namespace chartrelay;

SUP_MODULE(chartrelay, "Clinical sync: clinical record identity, ownership and runtime flags.") {
    g_module.set(py::reinterpret_borrow<py::object>(m));

    // 1. names taken from the host and the other modules
    py::module_ sa = py::module_::import("sqlalchemy");
    m.attr("event") = sa.attr("event");
    g_inspect.set(sa.attr("inspect"));
    m.attr("inspect") = g_inspect.obj();
    g_orm_session.set(sup::import("sqlalchemy.orm", "Session"));
    m.attr("Session") = sup::import("sqlmodel", "Session");
    m.attr("select") = sup::import("sqlmodel", "select");
    for (const char *name : CONTRACT_NAMES) m.attr(name) = sup::import("app.clinical_sync_v15_contract", name);
    g_normalize_branch_code.set(m.attr("normalize_branch_code"));
    g_ownership_metadata.set(m.attr("ownership_metadata"));
    g_can_mutate_record.set(m.attr("can_mutate_record"));
    g_new_global_uid.set(sup::import("app.globalmint", "new_global_uid"));
    m.attr("new_global_uid") = g_new_global_uid.obj();
    m.attr("utc_now_naive") = sup::import("app.clockkit", "utc_now_naive");
    for (const char *name : MODEL_NAMES) m.attr(name) = sup::import("app.models", name);
    g_Expense.set(m.attr("Expense"));
    g_Patient.set(m.attr("Patient"));
    g_Prescription.set(m.attr("Prescription"));
    g_SystemSetting.set(m.attr("SystemSetting"));
    g_TreatmentPlanItem.set(m.attr("TreatmentPlanItem"));
    g_User.set(m.attr("User"));
    g_outpostdesk.set(py::module_::import("app.services.outpostdesk"));
    m.attr("outpostdesk") = g_outpostdesk.obj();

    s_info.set(py::str("info"));
    s_get.set(py::str("get"));
    s_actor_key.set(py::str("quorvel_v15_actor"));
    s_legacy.set(py::str("LEGACY"));
    s_update.set(py::str("update"));
    s_empty.set(py::str(""));

    // 2. engine constants and the runtime flags
    m.attr("V15_ENGINE_VERSION") = 15;
    m.attr("V15_SCHEMA_VERSION") = 3;
    py::dict flags;
    flags["configured"] = false;
    flags["clinical_sync_enabled"] = false;
    flags["cross_branch_read_enabled"] = false;
    flags["owner_write_guard_enabled"] = false;
    flags["institutional_timeline_enabled"] = false;
    flags["page_size"] = 50;
    g_flags.set(flags);
    m.attr("_RUNTIME_FLAGS") = flags;

    // 3. the captured entities and the maps derived from them
    py::dict specs, table_to_entity;
    py::list model_types;
    for (const EntitySpec &s : SPECS) {
        py::dict entity_spec;
        py::object model = m.attr(s.model);
        entity_spec["model"] = model;
        entity_spec["table"] = s.table;
        entity_spec["patient_field"] = s.patient_field;
        entity_spec["status_field"] = s.status_field;
        entity_spec["tombstone_field"] = s.tombstone_field;
        if (s.parent_field) entity_spec["parent_field"] = s.parent_field;
        entity_spec["fields"] = split_words(s.fields);
        specs[s.entity] = entity_spec;
    }
    for (auto item : specs) {
        py::dict entity_spec = py::reinterpret_borrow<py::dict>(item.second);
        table_to_entity[entity_spec["table"]] = item.first;
    }
    for (auto item : specs) model_types.append(py::reinterpret_borrow<py::dict>(item.second)["model"]);
    g_specs.set(specs);
    g_table_to_entity.set(table_to_entity);
    g_model_types.set(py::tuple(model_types));
    m.attr("_MODEL_SPECS") = specs;
    m.attr("_TABLE_TO_ENTITY") = table_to_entity;
    m.attr("_MODEL_TYPES") = g_model_types.obj();

    // 4. functions
    register_runtime(m);
    register_ownership(m);
}
