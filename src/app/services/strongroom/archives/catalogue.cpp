// The backup catalogue: which tables a backup carries under which table keys,
// the delete and insert orders of a total restore, the total and partial
// sections, the settings sections, the aliases older backups are read by, the
// unique keys of restored rows and the multi-branch table groups. Built once at
// load and only read afterwards.
#include "archives.hpp"

#include <utility>
#include <vector>

namespace strongroom {

namespace {

constexpr size_t kMaxVersionLength = 256;

using Names = std::initializer_list<const char *>;

const std::pair<const char *, const char *> kBackupModels[] = {
    {"system_settings", "SystemSetting"},
    {"users", "User"},
    {"roles", "Role"},
    {"role_permissions", "RolePermission"},
    {"user_roles", "UserRole"},
    {"internal_messages", "InternalMessage"},
    {"internal_chat_states", "InternalChatState"},
    {"user_presence", "UserPresence"},
    {"mobile_devices", "MobileDevice"},
    {"patients", "Patient"},
    {"patient_family_links", "PatientFamilyLink"},
    {"patient_file_number_blocks", "PatientFileNumberBlock"},
    {"patient_file_number_ledger", "PatientFileNumberLedger"},
    {"patient_file_aliases", "PatientFileAlias"},
    {"patient_duplicate_candidates", "PatientDuplicateCandidate"},
    {"patient_merge_records", "PatientMergeRecord"},
    {"patient_change_requests", "PatientChangeRequest"},
    {"clinical_record_replicas", "ClinicalRecordReplica"},
    {"clinical_transfer_requests", "ClinicalTransferRequest"},
    {"financial_record_replicas", "FinancialRecordReplica"},
    {"financial_ledger_entries", "FinancialLedgerEntry"},
    {"institutional_financial_balances", "InstitutionalFinancialBalance"},
    {"appointments", "Appointment"},
    {"tooth_entries", "ToothEntry"},
    {"diagnosis_records", "DiagnosisRecord"},
    {"treatment_plan_items", "TreatmentPlanItem"},
    {"invoices", "Invoice"},
    {"invoice_items", "InvoiceItem"},
    {"payments", "Payment"},
    {"whatsapp_campaigns", "WhatsAppCampaign"},
    {"whatsapp_message_logs", "WhatsAppMessageLog"},
    {"expenses", "Expense"},
    {"lab_vendors", "LabVendor"},
    {"lab_payments", "LabPayment"},
    {"doctor_payroll_profiles", "DoctorPayrollProfile"},
    {"doctor_payroll_adjustments", "DoctorPayrollAdjustment"},
    {"doctor_payroll_payments", "DoctorPayrollPayment"},
    {"price_list", "PriceItem"},
    {"prescription_categories", "PrescriptionCategory"},
    {"drug_templates", "DrugTemplate"},
    {"prescriptions", "Prescription"},
    {"prescription_items", "PrescriptionItem"},
    {"post_procedure_instruction_templates", "PostProcedureInstructionTemplate"},
    {"prescription_aftercare_items", "PrescriptionAftercareItem"},
    {"attachments", "Attachment"},
    {"attachment_manifests", "AttachmentManifest"},
    {"attachment_transfer_jobs", "AttachmentTransferJob"},
    {"attachment_chunk_receipts", "AttachmentChunkReceipt"},
    {"audit_log", "AuditLog"},
    {"branch_registry", "BranchRegistry"},
    {"event_schema_registry", "EventSchemaRegistry"},
    {"sync_entity_registry", "SyncEntityRegistry"},
    {"migration_checkpoints", "MigrationCheckpoint"},
    {"sync_entity_map", "SyncEntityMap"},
    {"sync_outbox", "SyncOutbox"},
    {"sync_inbox", "SyncInbox"},
    {"sync_conflicts", "SyncConflict"},
    {"sync_sequence_states", "SyncSequenceState"},
    {"sync_sequence_cursors", "SyncSequenceCursor"},
    {"sync_nonces", "SyncNonce"},
    {"sync_delivery_attempts", "SyncDeliveryAttempt"},
    {"sync_dead_letters", "SyncDeadLetter"},
    {"sync_shadow_comparisons", "SyncShadowComparison"},
    {"sync_peer_epochs", "SyncPeerEpoch"},
    {"sync_cutover_states", "SyncCutoverState"},
    {"sync_reconciliation_runs", "SyncReconciliationRun"},
    {"inventory_materials", "InventoryMaterial"},
    {"inventory_material_variants", "MaterialVariant"},
    {"inventory_warehouses", "Warehouse"},
    {"inventory_warehouse_stocks", "WarehouseStock"},
    {"inventory_batches", "InventoryBatch"},
    {"inventory_movements", "InventoryMovement"},
    {"inventory_movement_lines", "InventoryMovementLine"},
    {"inventory_stock_counts", "StockCount"},
    {"inventory_stock_count_lines", "InventoryStockCountLine"},
    {"inventory_stock_adjustments", "StockAdjustment"},
    {"inventory_suppliers", "Supplier"},
    {"inventory_purchase_orders", "PurchaseOrder"},
    {"inventory_purchase_order_lines", "PurchaseOrderLine"},
    {"inventory_purchase_order_receipts", "PurchaseOrderReceipt"},
    {"inventory_purchase_order_receipt_lines", "PurchaseOrderReceiptLine"},
    {"inventory_consumption_profiles", "ProcedureConsumptionProfile"},
    {"inventory_branch_learning_states", "BranchLearningState"},
    {"inventory_learning_events", "InventoryLearningEvent"},
    {"inventory_usagetallys", "TreatmentInventoryConsumption"},
    {"inventory_settings", "InventorySettings"},
};

const Names kDeleteOrder = {
    "PurchaseOrderReceiptLine", "InventoryLearningEvent", "BranchLearningState", "TreatmentInventoryConsumption",
    "StockAdjustment", "InventoryStockCountLine", "PurchaseOrderReceipt", "PurchaseOrderLine",
    "InventoryMovementLine", "StockCount", "PurchaseOrder", "InventoryBatch", "WarehouseStock",
    "ProcedureConsumptionProfile", "InventoryMovement", "Supplier", "Warehouse", "MaterialVariant",
    "InventoryMaterial", "InventorySettings", "MobilePairingToken", "MobileDevice", "SyncReconciliationRun",
    "SyncCutoverState", "SyncPeerEpoch", "InstitutionalFinancialBalance", "FinancialLedgerEntry",
    "FinancialRecordReplica", "ClinicalTransferRequest", "ClinicalRecordReplica", "PatientChangeRequest",
    "PatientMergeRecord", "PatientDuplicateCandidate", "PatientFileAlias", "PatientFileNumberLedger",
    "PatientFileNumberBlock", "SyncShadowComparison", "SyncDeadLetter", "SyncDeliveryAttempt", "SyncNonce",
    "SyncSequenceCursor", "SyncSequenceState", "SyncConflict", "SyncInbox", "SyncOutbox", "SyncEntityMap",
    "MigrationCheckpoint", "SyncEntityRegistry", "EventSchemaRegistry", "BranchRegistry", "InternalMessage",
    "InternalChatState", "UserPresence", "DoctorPayrollPayment", "DoctorPayrollAdjustment", "DoctorPayrollProfile",
    "WhatsAppMessageLog", "WhatsAppCampaign", "InvoiceItem", "Payment", "Appointment", "DiagnosisRecord",
    "ToothEntry", "LabPayment", "Expense", "PrescriptionAftercareItem", "PrescriptionItem", "Prescription",
    "TreatmentPlanItem", "LabVendor", "PostProcedureInstructionTemplate", "DrugTemplate", "PrescriptionCategory",
    "UserRole", "RolePermission", "AttachmentChunkReceipt", "AttachmentTransferJob", "AttachmentManifest",
    "Attachment", "PatientFamilyLink", "Invoice", "AuditLog", "Patient", "PriceItem", "User", "Role",
    "SystemSetting",
};

const Names kInsertOrder = {
    "SystemSetting", "Role", "User", "DoctorPayrollProfile", "DoctorPayrollAdjustment", "DoctorPayrollPayment",
    "MobileDevice", "RolePermission", "UserRole", "UserPresence", "InternalChatState", "InternalMessage",
    "PatientFileNumberBlock", "Patient", "PatientFamilyLink", "PatientFileNumberLedger", "PatientFileAlias",
    "PatientDuplicateCandidate", "PatientMergeRecord", "PatientChangeRequest", "ClinicalRecordReplica",
    "ClinicalTransferRequest", "FinancialRecordReplica", "FinancialLedgerEntry", "InstitutionalFinancialBalance",
    "PriceItem", "Appointment", "ToothEntry", "DiagnosisRecord", "TreatmentPlanItem", "Invoice", "InvoiceItem",
    "Payment", "WhatsAppCampaign", "WhatsAppMessageLog", "LabVendor", "Expense", "InventoryMaterial",
    "MaterialVariant", "Warehouse", "Supplier", "WarehouseStock", "InventoryBatch", "InventoryMovement",
    "InventoryMovementLine", "StockCount", "InventoryStockCountLine", "StockAdjustment", "PurchaseOrder",
    "PurchaseOrderLine", "PurchaseOrderReceipt", "PurchaseOrderReceiptLine", "ProcedureConsumptionProfile",
    "BranchLearningState", "InventoryLearningEvent", "TreatmentInventoryConsumption", "InventorySettings",
    "LabPayment", "PrescriptionCategory", "DrugTemplate", "PostProcedureInstructionTemplate", "Prescription",
    "PrescriptionItem", "PrescriptionAftercareItem", "Attachment", "AttachmentManifest", "AttachmentTransferJob",
    "AttachmentChunkReceipt", "AuditLog", "BranchRegistry", "EventSchemaRegistry", "SyncEntityRegistry",
    "MigrationCheckpoint", "SyncSequenceState", "SyncSequenceCursor", "SyncNonce", "SyncEntityMap", "SyncOutbox",
    "SyncInbox", "SyncConflict", "SyncDeliveryAttempt", "SyncDeadLetter", "SyncShadowComparison", "SyncPeerEpoch",
    "SyncCutoverState", "SyncReconciliationRun",
};

const Names kNetworkTables = {
    "branch_registry", "event_schema_registry", "sync_entity_registry", "migration_checkpoints", "sync_entity_map",
    "sync_outbox", "sync_inbox", "sync_conflicts", "sync_sequence_states", "sync_sequence_cursors", "sync_nonces",
    "sync_delivery_attempts", "sync_dead_letters", "sync_shadow_comparisons", "clinical_record_replicas",
    "clinical_transfer_requests", "financial_record_replicas", "financial_ledger_entries",
    "institutional_financial_balances", "attachment_manifests", "attachment_transfer_jobs",
    "attachment_chunk_receipts",
};

const Names kInventoryTables = {
    "inventory_materials", "inventory_material_variants", "inventory_warehouses", "inventory_warehouse_stocks",
    "inventory_batches", "inventory_movements", "inventory_movement_lines", "inventory_stock_counts",
    "inventory_stock_count_lines", "inventory_stock_adjustments", "inventory_suppliers", "inventory_purchase_orders",
    "inventory_purchase_order_lines", "inventory_purchase_order_receipts", "inventory_purchase_order_receipt_lines",
    "inventory_consumption_profiles", "inventory_branch_learning_states", "inventory_learning_events",
    "inventory_usagetallys", "inventory_settings",
};

const Names kNetworkModels = {
    "BranchRegistry", "EventSchemaRegistry", "SyncEntityRegistry", "MigrationCheckpoint", "SyncEntityMap",
    "SyncOutbox", "SyncInbox", "SyncConflict", "SyncSequenceState", "SyncSequenceCursor", "SyncNonce",
    "SyncDeliveryAttempt", "SyncDeadLetter", "SyncShadowComparison", "ClinicalRecordReplica",
    "ClinicalTransferRequest", "FinancialRecordReplica", "FinancialLedgerEntry", "InstitutionalFinancialBalance",
    "AttachmentManifest", "AttachmentTransferJob", "AttachmentChunkReceipt", "SyncPeerEpoch", "SyncCutoverState",
    "SyncReconciliationRun",
};

py::list texts(Names names) {
    py::list out;
    for (const char *n : names) out.append(sup::text(n));
    return out;
}

py::list texts(std::vector<const char *> names) {
    py::list out;
    for (const char *n : names) out.append(sup::text(n));
    return out;
}

py::list models(py::module_ &m, Names names) {
    py::list out;
    for (const char *n : names) out.append(m.attr(n));
    return out;
}

py::set set_of(py::handle items) { return py::set(py::reinterpret_borrow<py::object>(items)); }

struct Section {
    const char *key;
    std::vector<const char *> tables;
};

}  // namespace

// The first three digit runs of the text, found in one scan; a text longer
// than any version is taken as holding none.
py::object app_version_tuple(py::handle value) {
    py::str text = sup::stripped_str_or_empty(value);
    if (py::len(text) > kMaxVersionLength) return py::none();
    py::list runs;
    for (py::handle match : st.re.attr("finditer")(R"(\d+)", text)) {
        runs.append(sup::to_int(match.attr("group")(0)));
        if (py::len(runs) == 3) return py::tuple(runs);
    }
    return py::none();
}

py::object legacy_optional_total_sections(py::handle manifest) {
    py::object doc = sup::truthy(manifest) ? py::reinterpret_borrow<py::object>(manifest) : py::dict();
    py::object version = app_version_tuple(doc.attr("get")("app_version"));
    py::set out;
    if (!version.is_none()) {
        for (auto item : py::reinterpret_borrow<py::dict>(G("_TOTAL_SECTION_INTRODUCED_VERSIONS")))
            if (sup::compare_bool(item.second, version, Py_GT)) out.add(item.first);
    }
    if (sup::contains(G("_TOTAL_BACKUP_SECTIONS"), py::str("mobile-access"))) out.add(py::str("mobile-access"));
    return out;
}

py::object optional_total_sections_for_manifest(py::handle manifest) {
    py::set out = legacy_optional_total_sections(manifest);
    out.add(py::str("enterprise-network"));
    out.add(py::str("inventory"));
    return out;
}

bool setting_key_in_section(py::handle section, py::handle key) {
    py::object prefixes = G("_SECTION_SETTING_PREFIXES").attr("get")(folded_key(section));
    py::str text = sup::stripped_str_or_empty(key);
    if (!sup::truthy(text) || prefixes.is_none()) return false;
    for (py::handle prefix : prefixes) {
        // A prefix ending with "." matches what begins with it; any other
        // prefix matches the key itself or what begins with it, which is the
        // same test.
        if (sup::startswith(text, prefix)) return true;
    }
    return false;
}

py::object manifest_declares_migration_backup_v1(py::handle manifest) {
    if (!is_mapping(manifest)) return py::bool_(false);
    py::str format = folded_key(manifest.attr("get")("migration_format"));
    return py::bool_(sup::compare_bool(format, G("_MIGRATION_BACKUP_FORMAT"), Py_EQ));
}

py::object factory_reset_operational_models() {
    py::list out;
    py::object protected_models = G("_FACTORY_RESET_PROTECTED_MODELS");
    for (py::handle model : G("_DELETE_ORDER_TOTAL")) {
        if (sup::contains(protected_models, model) || sup::contains(out, model)) continue;
        out.append(model);
    }
    return out;
}

void register_catalogue(py::module_ &m) {
    // ---- tables and orders
    py::dict backup_models;
    for (auto &[key, model] : kBackupModels) backup_models[py::str(key)] = m.attr(model);
    m.attr("_BACKUP_MODELS") = backup_models;
    m.attr("_BACKUP_EXCLUDE") = sup::import("collections", "defaultdict")(py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(&PySet_Type)));
    m.attr("_BACKUP_STRIP_ALWAYS") = py::frozenset(texts({"password_hash", "password", "secret", "token"}));
    m.attr("_DELETE_ORDER_TOTAL") = models(m, kDeleteOrder);
    m.attr("_INSERT_ORDER_TOTAL") = models(m, kInsertOrder);
    m.attr("_FACTORY_RESET_PROTECTED_MODELS") =
        py::frozenset(models(m, {"SystemSetting", "Role", "User", "RolePermission", "UserRole"}));
    py::dict db_table_to_key;
    for (auto item : backup_models) {
        py::object table = sup::getattr_or_none(item.second, "__table__");
        if (table.is_none()) continue;
        db_table_to_key[sup::to_str(table.attr("name"))] = item.first;
    }
    m.attr("_DB_TABLE_TO_BACKUP_KEY") = db_table_to_key;

    // ---- sections
    std::vector<const char *> network(kNetworkTables);
    network.insert(network.begin(), "system_settings");
    const std::vector<Section> total = {
        {"system-core", {"system_settings"}},
        {"mobile-access", {"mobile_devices"}},
        {"enterprise-network", network},
        {"users", {"roles", "users", "role_permissions", "user_roles"}},
        {"payroll", {"doctor_payroll_profiles", "doctor_payroll_adjustments", "doctor_payroll_payments"}},
        {"communications",
         {"system_settings", "user_presence", "internal_chat_states", "internal_messages", "whatsapp_campaigns",
          "whatsapp_message_logs"}},
        {"patients",
         {"patients", "patient_family_links", "patient_file_number_blocks", "patient_file_number_ledger",
          "patient_file_aliases", "patient_duplicate_candidates", "patient_merge_records", "patient_change_requests"}},
        {"appointments", {"appointments"}},
        {"treatment", {"tooth_entries", "diagnosis_records", "treatment_plan_items"}},
        {"labs", {"lab_vendors", "expenses", "lab_payments"}},
        {"price-list", {"price_list"}},
        {"invoices", {"invoices", "invoice_items"}},
        {"payments", {"payments"}},
        {"expenses", {"lab_vendors", "expenses", "lab_payments"}},
        {"medications", {"prescription_categories", "drug_templates", "post_procedure_instruction_templates"}},
        {"prescriptions", {"prescriptions", "prescription_items", "prescription_aftercare_items"}},
        {"attachments", {"attachments"}},
        {"audit-log", {"audit_log"}},
        {"inventory", std::vector<const char *>(kInventoryTables)},
    };
    py::dict total_sections;
    py::set total_keys;
    for (const Section &s : total) {
        py::list tables = texts(s.tables);
        total_sections[py::str(s.key)] = tables;
        for (py::handle t : tables) total_keys.add(t);
    }
    m.attr("_TOTAL_BACKUP_SECTIONS") = total_sections;
    m.attr("_TOTAL_BACKUP_TABLE_KEYS") = total_keys;

    const std::vector<Section> partial = {
        {"users", {"roles", "users", "role_permissions", "user_roles"}},
        {"payroll", {"doctor_payroll_profiles", "doctor_payroll_adjustments", "doctor_payroll_payments"}},
        {"price-list", {"price_list"}},
        {"patients",
         {"patients", "patient_family_links", "patient_file_number_blocks", "patient_file_number_ledger",
          "patient_file_aliases", "patient_duplicate_candidates", "patient_merge_records", "patient_change_requests"}},
        {"appointments", {"appointments"}},
        {"communications",
         {"system_settings", "user_presence", "internal_chat_states", "internal_messages", "whatsapp_campaigns",
          "whatsapp_message_logs"}},
        {"treatment", {"tooth_entries", "diagnosis_records", "treatment_plan_items"}},
        {"labs", {"lab_vendors", "expenses", "lab_payments"}},
        {"invoices", {"invoices", "invoice_items"}},
        {"payments", {"payments"}},
        {"expenses", {"lab_vendors", "expenses", "lab_payments"}},
        {"medications", {"prescription_categories", "drug_templates", "post_procedure_instruction_templates"}},
        {"prescriptions",
         {"prescription_categories", "drug_templates", "post_procedure_instruction_templates", "prescriptions",
          "prescription_items", "prescription_aftercare_items"}},
    };
    py::dict partial_tables;
    py::set partial_keys;
    py::list restore_order;
    for (const Section &s : partial) {
        py::list tables = texts(s.tables);
        partial_tables[py::str(s.key)] = tables;
        restore_order.append(py::str(s.key));
        for (py::handle t : tables) partial_keys.add(t);
    }
    m.attr("_PARTIAL_BACKUP_TABLES") = partial_tables;
    m.attr("_PARTIAL_BACKUP_TABLE_KEYS") = partial_keys;
    m.attr("_SECTION_RESTORE_ORDER") = restore_order;

    struct Dep {
        const char *key;
        std::vector<const char *> depends;
        const char *label;
    };
    const std::vector<Dep> deps = {
        {"users", {}, "المستخدمين والأدوار"},
        {"payroll", {"users"}, "رواتب وعمولات الأطباء"},
        {"price-list", {}, "قائمة الأسعار"},
        {"patients", {}, "المرضى"},
        {"appointments", {"users", "patients"}, "المواعيد"},
        {"communications", {"users", "patients", "appointments"}, "المراسلات الداخلية وواتساب"},
        {"treatment", {"users", "patients", "price-list"}, "الخطة العلاجية"},
        {"labs", {"users", "patients", "treatment"}, "المعامل وكشوف حساباتها"},
        {"invoices", {"patients"}, "الفواتير"},
        {"payments", {"invoices"}, "المدفوعات"},
        {"expenses", {}, "المصروفات"},
        {"medications", {}, "الأدوية"},
        {"prescriptions", {"users", "patients", "medications", "treatment"}, "الوصفات العلاجية"},
    };
    py::dict dependencies, labels;
    for (const Dep &d : deps) {
        dependencies[py::str(d.key)] = texts(d.depends);
        labels[py::str(d.key)] = sup::text(d.label);
    }
    m.attr("_SECTION_DEPENDENCIES") = dependencies;
    m.attr("_SECTION_LABELS_AR") = labels;

    m.attr("_SECTION_RESTORE_ORDER_MODELS") = py::dict(
        "users"_a = models(m, {"Role", "User", "RolePermission", "UserRole"}),
        "payroll"_a = models(m, {"DoctorPayrollProfile", "DoctorPayrollAdjustment", "DoctorPayrollPayment"}),
        "price-list"_a = models(m, {"PriceItem"}),
        "patients"_a = models(m, {"PatientFileNumberBlock", "Patient", "PatientFamilyLink", "PatientFileNumberLedger",
                                  "PatientFileAlias", "PatientDuplicateCandidate", "PatientMergeRecord",
                                  "PatientChangeRequest"}),
        "appointments"_a = models(m, {"Appointment"}),
        "communications"_a = models(m, {"SystemSetting", "UserPresence", "InternalChatState", "InternalMessage",
                                        "WhatsAppCampaign", "WhatsAppMessageLog"}),
        "treatment"_a = models(m, {"ToothEntry", "DiagnosisRecord", "TreatmentPlanItem"}),
        "labs"_a = models(m, {"LabVendor", "Expense", "LabPayment"}), "invoices"_a = models(m, {"Invoice", "InvoiceItem"}),
        "payments"_a = models(m, {"Payment"}), "expenses"_a = models(m, {"LabVendor", "Expense", "LabPayment"}),
        "medications"_a = models(m, {"PrescriptionCategory", "DrugTemplate", "PostProcedureInstructionTemplate"}),
        "prescriptions"_a = models(m, {"PrescriptionCategory", "DrugTemplate", "PostProcedureInstructionTemplate",
                                       "Prescription", "PrescriptionItem", "PrescriptionAftercareItem"}));

    m.attr("_TOTAL_SECTION_INTRODUCED_VERSIONS") =
        py::dict("mobile-access"_a = py::make_tuple(20, 42, 6), "payroll"_a = py::make_tuple(20, 30, 7));

    py::dict prefixes("enterprise-network"_a = texts({"enterprise."}),
                      "enterprise-v12-foundation"_a = texts({"enterprise.v12."}),
                      "enterprise-v13-shadow"_a = texts({"enterprise.v13."}),
                      "enterprise-v14-master-patient"_a = texts({"enterprise.v14."}),
                      "enterprise-v15-clinical-sync"_a = texts({"enterprise.v15."}),
                      "enterprise-v16-financial-ledger"_a = texts({"enterprise.v16."}),
                      "enterprise-v17-attachments"_a = texts({"enterprise.v17."}),
                      "enterprise-v19-cutover"_a = texts({"enterprise.v19."}),
                      "communications"_a = texts({"internal_messages.", "whatsapp.", "communications.email_",
                                                  "notifications.enable_due_list"}));
    m.attr("_SECTION_SETTING_PREFIXES") = prefixes;

    m.attr("_VALID_TOTAL_ARCHIVE_KINDS") = set_of(texts({"quorvel-total-backup", "quorvel-auto-backup"}));
    m.attr("_MIGRATION_BACKUP_FORMAT") = "quorvel-migration-backup-v1";

    // ---- aliases, unique keys, table groups
    const std::pair<const char *, std::vector<const char *>> table_aliases[] = {
        {"system_settings", {"settings", "system"}},
        {"users", {"user"}},
        {"role_permissions", {"user_permissions"}},
        {"internal_messages", {"messages", "internal_message"}},
        {"internal_chat_states", {"internal_chat_state"}},
        {"user_presence", {"presence"}},
        {"price_list", {"price_items", "priceitem"}},
        {"whatsapp_campaigns", {"whatsapp_campaign"}},
        {"whatsapp_message_logs", {"whatsapp_message_log"}},
        {"prescription_categories", {"prescription_category"}},
        {"drug_templates", {"drug_template"}},
        {"prescriptions", {"prescription"}},
        {"prescription_items", {"prescription_item"}},
        {"patient_family_links", {"family_links"}},
        {"lab_vendors", {"labvendor", "lab_vendor", "labs"}},
        {"lab_payments", {"labpayment", "lab_payment", "lab_payable_payments"}},
        {"doctor_payroll_profiles", {"doctorpayrollprofile", "doctor_payroll_profile"}},
        {"doctor_payroll_adjustments", {"doctorpayrolladjustment", "doctor_payroll_adjustment"}},
        {"doctor_payroll_payments", {"doctorpayrollpayment", "doctor_payroll_payment"}},
        {"post_procedure_instruction_templates",
         {"postprocedureinstructiontemplate", "post_procedure_instruction_template"}},
        {"prescription_aftercare_items", {"prescriptionaftercareitem", "prescription_aftercare_item"}},
        {"branch_registry", {"branchregistry", "branch_registries"}},
        {"event_schema_registry", {"eventschemaregistry", "event_schema_registries"}},
        {"sync_entity_registry", {"syncentityregistry", "sync_entity_registries"}},
        {"migration_checkpoints", {"migrationcheckpoint", "migration_checkpoint"}},
        {"sync_entity_map", {"syncentitymap", "sync_entity_maps"}},
        {"sync_outbox", {"syncoutbox"}},
        {"sync_inbox", {"syncinbox"}},
        {"sync_conflicts", {"syncconflict", "sync_conflict"}},
        {"sync_sequence_states", {"syncsequencestate", "sync_sequence_state"}},
        {"sync_sequence_cursors", {"syncsequencecursor", "sync_sequence_cursor"}},
        {"sync_nonces", {"syncnonce", "sync_nonce"}},
        {"sync_delivery_attempts", {"syncdeliveryattempt", "sync_delivery_attempt"}},
        {"sync_dead_letters", {"syncdeadletter", "sync_dead_letter"}},
        {"sync_shadow_comparisons", {"syncshadowcomparison", "sync_shadow_comparison"}},
    };
    py::dict aliases;
    for (auto &[key, names] : table_aliases)
        for (const char *alias : names) aliases[py::str(alias)] = py::str(key);
    m.attr("_BACKUP_TABLE_ALIASES") = aliases;

    const std::pair<const char *, std::vector<const char *>> section_aliases[] = {
        {"patients", {"patient", "patient-files", "patient_records"}},
        {"appointments", {"appointments-calendar", "appointment"}},
        {"communications", {"messages", "messaging", "internal-messaging", "whatsapp", "whatsapp-messages"}},
        {"payroll", {"doctor-payroll", "doctor_payroll", "salaries"}},
        {"price-list", {"price_list", "services"}},
        {"medications", {"meds", "drugs"}},
        {"prescriptions", {"rx"}},
    };
    py::dict section_alias_map;
    for (auto &[key, names] : section_aliases)
        for (const char *alias : names) section_alias_map[py::str(alias)] = py::str(key);
    m.attr("_PARTIAL_SECTION_ALIASES") = section_alias_map;

    const std::pair<const char *, std::vector<std::pair<const char *, const char *>>> field_aliases[] = {
        {"patients",
         {{"name", "full_name"},
          {"patient_name", "full_name"},
          {"mobile", "phone"},
          {"mobile_no", "phone"},
          {"phone_number", "phone"},
          {"contact_email", "email"},
          {"mail", "email"},
          {"year_of_birth", "birth_year"},
          {"birthyear", "birth_year"},
          {"date", "added_date"}}},
        {"users", {{"name", "full_name"}, {"password", "password_hash"}, {"password_plain", "password_hash"}}},
        {"appointments",
         {{"appointment_date", "start_at"}, {"appointment_end", "end_at"}, {"doctor_id", "doctor_user_id"}}},
        {"diagnosis_records", {{"doctor_id", "doctor_user_id"}}},
        {"treatment_plan_items", {{"doctor_id", "doctor_user_id"}, {"service_id", "price_item_id"}}},
        {"prescriptions", {{"doctor_id", "doctor_user_id"}}},
        {"whatsapp_message_logs", {{"campaign", "campaign_id"}, {"actor_id", "actor_user_id"}}},
    };
    py::dict field_alias_map;
    for (auto &[key, pairs] : field_aliases) {
        py::dict inner;
        for (auto &[old_name, current] : pairs) inner[py::str(old_name)] = py::str(current);
        field_alias_map[py::str(key)] = inner;
    }
    m.attr("_FIELD_ALIASES") = field_alias_map;

    const std::pair<const char *, std::vector<const char *>> unique_keys[] = {
        {"roles", {"name"}},
        {"users", {"username", "email"}},
        {"price_list", {"code"}},
        {"prescription_categories", {"code"}},
        {"lab_vendors", {"name"}},
        {"doctor_payroll_profiles", {"doctor_user_id"}},
        {"branch_registry", {"branch_code"}},
        {"event_schema_registry", {"event_type"}},
        {"sync_entity_registry", {"entity_type", "table_name"}},
        {"migration_checkpoints", {"checkpoint_key"}},
        {"sync_entity_map", {"entity", "source_branch_code", "source_id"}},
        {"sync_outbox", {"event_uid"}},
        {"sync_inbox", {"event_uid"}},
        {"sync_conflicts", {"event_uid", "source_branch_code", "entity", "entity_id", "conflict_kind"}},
        {"sync_sequence_states", {"stream_key"}},
        {"sync_sequence_cursors", {"source_branch_code", "engine_version"}},
        {"sync_nonces", {"source_branch_code", "nonce"}},
        {"sync_delivery_attempts", {"event_uid", "direction", "attempt_no"}},
        {"sync_dead_letters", {"event_uid"}},
        {"sync_shadow_comparisons", {"event_uid"}},
    };
    py::dict unique;
    for (auto &[key, fields] : unique_keys) unique[py::str(key)] = py::tuple(texts(fields));
    m.attr("_BACKUP_UNIQUE_KEYS") = unique;

    py::dict lookups;
    lookups[m.attr("PriceItem")] = py::tuple(texts({"code"}));
    lookups[m.attr("PrescriptionCategory")] = py::tuple(texts({"code"}));
    lookups[m.attr("Role")] = py::tuple(texts({"name"}));
    lookups[m.attr("User")] = py::tuple(texts({"username", "email"}));
    m.attr("_PARTIAL_UNIQUE_LOOKUPS") = lookups;

    py::object network_models = py::frozenset(models(m, kNetworkModels));
    m.attr("_ENTERPRISE_NETWORK_MODELS") = network_models;
    py::set network_keys;
    for (auto item : backup_models)
        if (sup::contains(network_models, item.second)) network_keys.add(item.first);
    m.attr("_ENTERPRISE_NETWORK_TABLE_KEYS") = network_keys;
    m.attr("_V12_FOUNDATION_TABLE_KEYS") =
        set_of(texts({"event_schema_registry", "sync_entity_registry", "migration_checkpoints"}));
    m.attr("_V13_SHADOW_TABLE_KEYS") =
        set_of(texts({"sync_sequence_states", "sync_sequence_cursors", "sync_nonces", "sync_delivery_attempts",
                      "sync_dead_letters", "sync_shadow_comparisons"}));
    m.attr("_V14_TARGET_STATE_TABLE_KEYS") =
        set_of(texts({"patient_file_number_blocks", "patient_file_number_ledger"}));
    m.attr("_V15_TARGET_STATE_TABLE_KEYS") = set_of(texts({"clinical_record_replicas", "clinical_transfer_requests"}));
    m.attr("_V16_TARGET_STATE_TABLE_KEYS") =
        set_of(texts({"financial_record_replicas", "financial_ledger_entries", "institutional_financial_balances"}));
    m.attr("_V17_TARGET_STATE_TABLE_KEYS") =
        set_of(texts({"attachment_manifests", "attachment_transfer_jobs", "attachment_chunk_receipts"}));
    m.attr("_V19_TARGET_STATE_TABLE_KEYS") =
        set_of(texts({"sync_peer_epochs", "sync_cutover_states", "sync_reconciliation_runs"}));
    m.attr("_ENTERPRISE_PENDING_SECRET_KEYS") = py::frozenset(
        texts({"auth_key", "api_key", "access_token", "join_secret", "pairing_code", "secret", "token"}));

    // ---- operations
    sup::def(m, "factory_reset_operational_models()", &factory_reset_operational_models);
    sup::def(m, "_app_version_tuple(value)", &app_version_tuple);
    sup::def(m, "_legacy_optional_total_sections(manifest)", &legacy_optional_total_sections);
    sup::def(m, "_optional_total_sections_for_manifest(manifest)", &optional_total_sections_for_manifest);
    sup::def(m, "_setting_key_in_section(section, key)",
             +[](py::handle s, py::handle k) -> py::object { return py::bool_(setting_key_in_section(s, k)); });
    sup::def(m, "_manifest_declares_migration_backup_v1(manifest)", &manifest_declares_migration_backup_v1);
}

}  // namespace strongroom
