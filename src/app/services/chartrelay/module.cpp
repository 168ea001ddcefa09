// Clinical sync: the eight captured clinical entities, the runtime flags and
// acting user of the engine, the identity and ownership of clinical records
// across branches, their change capture, the inbound apply of other
// branches' events, the patient timeline and transfer requests.
#include "internal.hpp"

namespace chartrelay {

// The one definition of the state that internal.hpp declares extern. The module load below fills
// its kept members step by step, and register_ownership adds ownership_kwnames. The other
// functions read these members when called, so a new member must be set during the load, before
// Python can reach a function that uses it.
State st;


namespace {


// Copied under the same names onto this module in step 1. The st members are then read back from
// the module, so a contract function kept in st has to be listed here too.
const char *const CONTRACT_NAMES[] = {
    "V15_CLINICAL_ENTITY_TYPES", "canonical_json",    "can_mutate_record",    "normalize_branch_code",
    "normalize_operation",       "ownership_metadata", "paginate_rows",        "revision_relation",
    "validate_event_payload",
};

// Every model named in SPECS must also be listed here, because step 3 looks the class up on this
// module and not in app.models.
const char *const MODEL_NAMES[] = {
    "Appointment", "ClinicalRecordReplica", "ClinicalTransferRequest", "DiagnosisRecord",  "Expense",
    "Patient",     "Prescription",          "PrescriptionAftercareItem", "PrescriptionItem", "SyncConflict",
    "SyncOutbox",  "SystemSetting",         "ToothEntry",              "TreatmentPlanItem", "User",
};

// One row becomes one dict in _MODEL_SPECS. An empty string is stored as it is, while a null
// parent_field leaves the key out of the dict. patient_for_instance relies on this: a non-empty
// patient_field is read from the record itself, and only an empty one sends it to parent_field.
struct EntitySpec {
    const char *entity, *model, *table, *patient_field, *status_field, *tombstone_field, *parent_field;
    const char *fields;  // space-separated, in snapshot order
};

// Row order is kept in the derived dicts and in _MODEL_TYPES. The entity name need not resemble
// the table: lab_case_status is held in the expense table, with voided_at as its tombstone. The
// two prescription child rows have no patient column and reach their patient through
// prescription_id.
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

// A null separator splits on any run of whitespace, and -1 sets no limit. Adjacent literals in
// SPECS are joined without a gap, so each one that continues must end in a space: without it,
// "created_at" and "updated_at" would fuse into one field name.
py::list split_words(const char *text) {
    py::str joined(text);
    return py::reinterpret_steal<py::list>(sup::check(PyUnicode_Split(joined.ptr(), nullptr, -1)));
}

}  // namespace

}  // namespace chartrelay

using namespace chartrelay;

// Runs once per import and in a fixed order: host names first, since the specs need the model
// classes, then flags, then specs and their maps, and last the functions that use all of these.
SUP_MODULE(chartrelay, "Clinical sync: record identity and ownership, change capture, inbound apply, timeline and transfer requests.") {
    // Set before anything else, since the runtime code goes through the module to find attributes
    // that may be rebound after the load.
    st.module.set(py::reinterpret_borrow<py::object>(m));

    // 1. names taken from the host and the other modules
    py::module_ sa = st.sqlalchemy.obj();
    m.attr("event") = sa.attr("event");
    st.inspect.set(sa.attr("inspect"));
    st.or_.set(sa.attr("or_"));
    m.attr("inspect") = st.inspect.obj();
    m.attr("Session") = st.sqlmodel.attr("Session");
    // select is taken from sqlmodel, while inspect and or_ come from sqlalchemy.
    m.attr("select") = st.sqlmodel.attr("select");
    for (const char *name : CONTRACT_NAMES) m.attr(name) = st.clinical_sync_v15_contract.attr(name);
    // From here on, st holds the object itself. Rebinding the module attribute later, for example
    // canonical_json, does not reach the code that reads st.canonical_json, such as the inbound
    // apply.
    st.normalize_branch_code.set(m.attr("normalize_branch_code"));
    st.ownership_metadata.set(m.attr("ownership_metadata"));
    st.can_mutate_record.set(m.attr("can_mutate_record"));
    st.canonical_json.set(m.attr("canonical_json"));
    st.normalize_operation.set(m.attr("normalize_operation"));
    st.revision_relation.set(m.attr("revision_relation"));
    st.validate_event_payload.set(m.attr("validate_event_payload"));
    st.paginate_rows.set(m.attr("paginate_rows"));
    st.entity_types.set(m.attr("V15_CLINICAL_ENTITY_TYPES"));
    st.select.set(m.attr("select"));
    m.attr("new_global_uid") = st.new_global_uid.obj();
    // Unlike the contract functions, this attribute is looked up at call time by clock(), so
    // rebinding it on the module does change the time source.
    m.attr("utc_now_naive") = st.utc_now_naive.obj();
    for (const char *name : MODEL_NAMES) m.attr(name) = st.models.attr(name);
    st.Expense.set(m.attr("Expense"));
    st.Patient.set(m.attr("Patient"));
    st.Prescription.set(m.attr("Prescription"));
    st.SystemSetting.set(m.attr("SystemSetting"));
    st.TreatmentPlanItem.set(m.attr("TreatmentPlanItem"));
    st.User.set(m.attr("User"));
    st.SyncOutbox.set(m.attr("SyncOutbox"));
    st.SyncConflict.set(m.attr("SyncConflict"));
    st.ClinicalRecordReplica.set(m.attr("ClinicalRecordReplica"));
    st.ClinicalTransferRequest.set(m.attr("ClinicalTransferRequest"));
    m.attr("outpostdesk") = st.outpostdesk.obj();


    // 2. engine constants and the runtime flags
    m.attr("V15_ENGINE_VERSION") = 15;
    m.attr("V15_SCHEMA_VERSION") = 3;
    // Everything starts switched off. owner_write_guard_enabled is present and false, which
    // matters because assert_local_record_owner treats a missing entry as true: dropping the key
    // here would turn the guard on.
    py::dict flags("configured"_a = false, "clinical_sync_enabled"_a = false, "cross_branch_read_enabled"_a = false,
                   "owner_write_guard_enabled"_a = false, "institutional_timeline_enabled"_a = false,
                   "page_size"_a = 50);
    // st and the module share one dict, so an in-place change shows through both. If
    // _RUNTIME_FLAGS is rebound, st.flags still holds the dict created here.
    st.flags.set(flags);
    m.attr("_RUNTIME_FLAGS") = flags;

    // 3. the captured entities and the maps derived from them
    py::dict specs, table_to_entity;
    py::list model_types;
    for (const EntitySpec &s : SPECS) {
        py::dict entity_spec("model"_a = m.attr(s.model), "table"_a = s.table, "patient_field"_a = s.patient_field,
                             "status_field"_a = s.status_field, "tombstone_field"_a = s.tombstone_field);
        // Only the prescription_item and prescription_aftercare_item specs get this key.
        if (s.parent_field) entity_spec[n_parent_field.get()] = s.parent_field;
        entity_spec[n_fields.get()] = split_words(s.fields);
        specs[s.entity] = entity_spec;
    }
    // Inverts specs by table name, for example "expense" to "lab_case_status".
    // prepare_clinical_record lowercases the record's table name before the lookup, so a table
    // name in SPECS must be lower case or it would not be found.
    for (auto item : specs) {
        py::dict entity_spec = py::reinterpret_borrow<py::dict>(item.second);
        table_to_entity[entity_spec["table"]] = item.first;
    }
    for (auto item : specs) model_types.append(py::reinterpret_borrow<py::dict>(item.second)["model"]);
    st.specs.set(specs);
    st.table_to_entity.set(table_to_entity);
    // Must be a tuple: Python's isinstance test accepts a class or a tuple of classes and raises
    // TypeError for a list.
    st.model_types.set(py::tuple(model_types));
    // The same dict that st.specs holds, so editing an entry in place also changes what the C++
    // code sees. _TABLE_TO_ENTITY and _MODEL_TYPES were derived once and do not follow such an
    // edit.
    m.attr("_MODEL_SPECS") = specs;
    m.attr("_TABLE_TO_ENTITY") = table_to_entity;
    m.attr("_MODEL_TYPES") = st.model_types.obj();

    // 4. functions
    register_runtime(m);
    // Also builds the keyword-name tuple that ownership_for_record passes to the contract, so it
    // is more than a list of definitions.
    register_ownership(m);
    register_capture(m);
    register_inbound(m);
    register_timeline(m);
    register_transfer(m);
}
