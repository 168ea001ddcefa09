// Financial sync: the seven captured money entities, the runtime flags and
// acting user of the engine, money-record identity and ownership across
// branches, the capture of money changes into outbox events and ledger
// entries, the inbound apply of other branches' money events, and the
// institutional balances built from both.
#include "internal.hpp"

namespace coinrelay {

// The one definition behind the extern in internal.hpp. The module init below fills its kept
// members in steps 1 to 3, and the functions registered in step 4 rely on them: entity_of reads
// table_to_entity, spec_of reads shapes, prepare_financial_record tests against model_types. They
// hold the objects themselves, so rebinding _MODEL_SPECS on the module later does not reach
// spec_of, while changing that dict in place does.
State st;


namespace {

// Copied by name from the contract module onto this one. register_contract then reads its names
// from this module, so a function it keeps must also be listed here, or the attribute lookup fails
// during load. financial_payload_hash is exposed without being kept in st.
const char *const CONTRACT_NAMES[] = {
    "V16_FINANCIAL_ENTITY_TYPES", "canonical_json",     "can_mutate_financial_record", "financial_payload_hash",
    "normalize_branch_code",      "normalize_operation", "paginate_rows",               "payment_effective_amount",
    "record_amount",              "revision_relation",   "validate_event_payload",
};

// Has to cover both the classes register_models keeps and each model named in SPECS, since both
// are looked up on this module. LabPayment and the two payroll models are not kept in st and are
// needed here for SPECS alone.
const char *const MODEL_NAMES[] = {
    "DoctorPayrollAdjustment", "DoctorPayrollPayment", "Expense",   "FinancialLedgerEntry", "FinancialRecordReplica",
    "InstitutionalFinancialBalance", "Invoice",       "InvoiceItem", "LabPayment",          "Patient",
    "Payment",                 "SyncConflict",         "SyncOutbox", "SystemSetting",       "User",
};

// Describes one captured entity by attribute names. An empty string in a *_field member means the
// entity has no such link: id_through then yields 0 and the caller turns to its next source.
// tombstone_field names the attribute whose value, once it is not None, marks the row as deleted.
struct EntitySpec {
    const char *entity, *model, *table, *patient_field, *invoice_field, *doctor_field, *actor_field, *tombstone_field;
    const char *fields;  // space-separated, in snapshot order
};

// Appended to every entity's own fields.
#define SYNC_TAIL                                                                                                \
    " created_at updated_at voided_at owner_branch_code origin_branch_code revision source_doctor_ref "          \
    "source_doctor_name source_actor_ref source_actor_name"

// The order here becomes the order of the shapes dict and of model_types. Lines and payments name
// no patient field, so their patient is found through the invoice; lab and payroll rows name
// neither and have no patient. SYNC_TAIL starts with a space because adjacent literals are joined
// directly: without it "notes" and "created_at" would become one word. An invoice ends up with 7
// own fields plus 10 from the tail, 17 in all.
const EntitySpec SPECS[] = {
    {"invoice", "Invoice", "invoice", "patient_id", "", "", "", "voided_at",
     "id global_uid patient_uid patient_id status discount notes" SYNC_TAIL},
    {"invoice_item", "InvoiceItem", "invoiceitem", "", "invoice_id", "doctor_user_id", "", "voided_at",
     "id global_uid patient_uid invoice_id treatment_plan_item_id doctor_user_id description qty unit_price" SYNC_TAIL},
    {"payment", "Payment", "payment", "", "invoice_id", "", "received_by_user_id", "voided_at",
     "id global_uid patient_uid invoice_id received_by_user_id original_payment_id reversed_by_user_id payment_date "
     "amount method note is_reversal is_reversed reversed_at reversed_reason" SYNC_TAIL},
    {"expense", "Expense", "expense", "related_patient_id", "", "charged_to_doctor_id", "", "voided_at",
     "id global_uid patient_uid lab_id charged_to_doctor_id related_patient_id related_treatment_plan_item_id date "
     "category amount note charged_to_type include_in_clinic_total" SYNC_TAIL},
    {"lab_payment", "LabPayment", "labpayment", "", "", "", "actor_user_id", "voided_at",
     "id global_uid lab_id actor_user_id date amount method note" SYNC_TAIL},
    {"doctor_payroll_adjustment", "DoctorPayrollAdjustment", "doctorpayrolladjustment", "", "", "doctor_user_id",
     "created_by_user_id", "voided_at",
     "id global_uid doctor_user_id payroll_month kind amount note created_by_user_id is_reversed reversed_at "
     "reversed_by_user_id reversed_reason" SYNC_TAIL},
    {"doctor_payroll_payment", "DoctorPayrollPayment", "doctorpayrollpayment", "", "", "doctor_user_id",
     "created_by_user_id", "voided_at",
     "id global_uid doctor_user_id payroll_month paid_date amount method note created_by_user_id is_reversed "
     "reversed_at reversed_by_user_id reversed_reason" SYNC_TAIL},
};

#undef SYNC_TAIL

// A null separator makes Python split on runs of whitespace and drop empty pieces, so the spacing
// at the joints of the literals does not matter. The result is a tuple, so the field list cannot
// be changed in place.
py::tuple split_words(const char *text) {
    py::str joined(text);
    py::list words = py::reinterpret_steal<py::list>(sup::check(PyUnicode_Split(joined.ptr(), nullptr, -1)));
    return py::tuple(words);
}

// Reads from this module, not from the contract module, so it must run after the loop over
// CONTRACT_NAMES.
void register_contract(py::module_ &m) {
    st.entity_types.set(m.attr("V16_FINANCIAL_ENTITY_TYPES"));
    st.canonical_json.set(m.attr("canonical_json"));
    st.can_mutate_financial_record.set(m.attr("can_mutate_financial_record"));
    st.normalize_branch_code.set(m.attr("normalize_branch_code"));
    st.normalize_operation.set(m.attr("normalize_operation"));
    st.paginate_rows.set(m.attr("paginate_rows"));
    st.payment_effective_amount.set(m.attr("payment_effective_amount"));
    st.record_amount.set(m.attr("record_amount"));
    st.revision_relation.set(m.attr("revision_relation"));
    st.validate_event_payload.set(m.attr("validate_event_payload"));
}

// Must likewise follow the loop over MODEL_NAMES. The kept classes serve the isinstance tests and
// the loads by id in records.cpp.
void register_models(py::module_ &m) {
    st.Expense.set(m.attr("Expense"));
    st.FinancialLedgerEntry.set(m.attr("FinancialLedgerEntry"));
    st.FinancialRecordReplica.set(m.attr("FinancialRecordReplica"));
    st.InstitutionalFinancialBalance.set(m.attr("InstitutionalFinancialBalance"));
    st.Invoice.set(m.attr("Invoice"));
    st.InvoiceItem.set(m.attr("InvoiceItem"));
    st.Payment.set(m.attr("Payment"));
    st.Patient.set(m.attr("Patient"));
    st.SyncConflict.set(m.attr("SyncConflict"));
    st.SyncOutbox.set(m.attr("SyncOutbox"));
    st.SystemSetting.set(m.attr("SystemSetting"));
    st.User.set(m.attr("User"));
}

}  // namespace

}  // namespace coinrelay

using namespace coinrelay;

// The order of the steps matters: step 3 looks up the model classes that step 1 puts on the
// module, and step 4 comes last so that the session handlers it registers find st filled.
SUP_MODULE(coinrelay, "Financial sync: money-record identity, ownership, capture, apply and balances.") {
    st.module.set(py::reinterpret_borrow<py::object>(m));

    // 1. names taken from the platform, the host and the other modules
    m.attr("hashlib") = st.hashlib.obj();
    m.attr("json") = st.json.obj();
    m.attr("uuid") = st.uuid.obj();
    m.attr("datetime") = st.datetime.get();
    py::module_ sa = st.sqlalchemy.obj();
    m.attr("sqlalchemy_event") = sa.attr("event");
    st.inspect.set(sa.attr("inspect"));
    st.or_.set(sa.attr("or_"));
    st.and_.set(sa.attr("and_"));
    m.attr("sqlalchemy_inspect") = st.inspect.obj();
    m.attr("OrmSession") = st.orm.attr("Session");
    m.attr("Session") = st.sqlmodel.attr("Session");
    m.attr(n_select.get()) = st.select.obj();
    m.attr("new_global_uid") = st.new_global_uid.obj();
    for (const char *name : CONTRACT_NAMES) m.attr(name) = st.financial_sync_v16_contract.attr(name);
    register_contract(m);
    for (const char *name : MODEL_NAMES) m.attr(name) = st.models.attr(name);
    register_models(m);
    m.attr("utc_now_naive") = st.utc_now_naive.obj();
    m.attr("outpostdesk") = st.outpostdesk.obj();
    m.attr("invoice_totals_many") = st.invoice_totals_many.obj();
    st.logger.set(st.logging.attr("getLogger")("app.runtime"));

    // 2. engine constants and the runtime flags
    m.attr(n_V16_ENGINE_VERSION.get()) = 16;
    m.attr(n_V16_SCHEMA_VERSION.get()) = 4;
    // Each switch starts false. The owner write guard is therefore off at first, although
    // assert_local_financial_owner passes true as its default: that default counts only when the
    // entry is missing from the dict.
    py::dict flags("configured"_a = false, "financial_sync_enabled"_a = false, "owner_write_guard_enabled"_a = false,
                   "institutional_read_enabled"_a = false, "financial_reconciliation_enabled"_a = false,
                   "page_size"_a = 50);
    // st.flags and _RUNTIME_FLAGS start as the same dict, so an in-place change shows through
    // both; binding a new dict to the module attribute would separate them.
    st.flags.set(flags);
    m.attr("_RUNTIME_FLAGS") = flags;

    // 3. the captured entities and the maps derived from them
    py::dict shapes, table_to_entity;
    py::list model_types;
    for (const EntitySpec &s : SPECS)
        shapes[s.entity] = py::dict("model"_a = m.attr(s.model), "table"_a = s.table, "patient_field"_a = s.patient_field,
                                   "invoice_field"_a = s.invoice_field, "doctor_field"_a = s.doctor_field,
                                   "actor_field"_a = s.actor_field, "tombstone_field"_a = s.tombstone_field,
                                   "fields"_a = split_words(s.fields));
    // Reverse map for entity_of, for example "invoiceitem" to "invoice_item". The table names in
    // SPECS must stay lower case, because entity_of lowers the name before it looks it up.
    for (auto item : shapes) table_to_entity[py::reinterpret_borrow<py::dict>(item.second)[n_table.get()]] = item.first;
    for (auto item : shapes) model_types.append(py::reinterpret_borrow<py::dict>(item.second)["model"]);
    st.shapes.set(shapes);
    st.table_to_entity.set(table_to_entity);
    // A tuple because Python's isinstance accepts a tuple of classes but not a list.
    st.model_types.set(py::tuple(model_types));
    m.attr("_MODEL_SPECS") = shapes;
    m.attr("_TABLE_TO_ENTITY") = table_to_entity;
    m.attr("_MODEL_TYPES") = st.model_types.obj();

    // 4. functions, in their order; the session handlers are registered as
    // they are defined
    register_runtime(m);
    register_records(m);
    register_capture(m);
    register_apply(m);
    register_bound(m);
    register_balances(m);
    register_institutional(m);
}
