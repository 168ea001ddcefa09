/*
 * Holds, as one constant list of rows, which tables a backup carries, in which sections, and the
 * places at which they are emptied and filled, and answers the restores' questions from it.
 * in_order, section_tables, total_checks, partial_checks and listed_refs sort or group those rows
 * without touching Python. problems and require_consistent judge the rows against one another,
 * while unsaid_patient_tables and misordered judge them against the SQLAlchemy models; the
 * require_ functions turn the lines found into one RuntimeError. backup_models and patient_tables
 * hand the rows out as Python objects. Nothing changes the rows after start, so the calls need no
 * order among themselves, but those taking `models` need the GIL and the model classes defined.
 */
#include "shared/restore/catalogue.hpp"

#include "shared/restore/tablerefs.hpp"

#include <sup/errors.hpp>
#include <sup/text.hpp>
#include <sup/truth.hpp>

#include <algorithm>
#include <cstring>

namespace restore {

namespace {

// Compares by text and not by pointer, because two equal string literals may lie at different
// addresses and a section name passed in by a caller would then be missed. The name must not be
// null, since strcmp reads it. An empty list answers false, which is how attachments, a row with
// no partial sections, stays out of the partial ones.
bool names(const Names &list, const char *name) {
    return std::any_of(list.begin(), list.end(), [&](const char *n) { return std::strcmp(n, name) == 0; });
}

// A place of zero or less means the table is not in that order. Places are only compared, so a new
// row can take a number in a gap: delete_at 815 falls between invoices (810) and audit_log (820)
// and moves nothing else. A referring table needs a lower delete_at and a higher insert_at than
// the table it refers to: invoice_items is deleted at 590, before invoices at 810, and inserted at
// 320, after them at 310. A null key marks a table that is only emptied. Designated initialisers
// must follow the order in which Table declares its members.
const std::vector<Table> kTables = {
    {.key = "system_settings", .model = "SystemSetting",
     .total = {"system-core", "enterprise-network", "communications"}, .partial = {"communications"}, .section_at = 10,
     .delete_at = 870, .insert_at = 10, .core_insert_at = 10, .core_delete_at = 250,
     .kept_by_factory_reset = true, .aliases = {"settings", "system"}},
    {.key = "users", .model = "User",
     .total = {"users"}, .partial = {"users"}, .section_at = 30,
     .delete_at = 850, .insert_at = 30, .core_insert_at = 30, .core_delete_at = 230,
     .kept_by_factory_reset = true, .aliases = {"user"},
     .fields = {{"name", "full_name"}, {"password", "password_hash"}, {"password_plain", "password_hash"}},
     .unique = {"username", "email"}, .looked_up = true},
    {.key = "roles", .model = "Role",
     .total = {"users"}, .partial = {"users"}, .section_at = 20,
     .delete_at = 860, .insert_at = 20, .core_insert_at = 20, .core_delete_at = 240,
     .kept_by_factory_reset = true,
     .unique = {"name"}, .looked_up = true},
    {.key = "role_permissions", .model = "RolePermission",
     .total = {"users"}, .partial = {"users"}, .section_at = 40,
     .delete_at = 750, .insert_at = 80, .core_insert_at = 40, .core_delete_at = 170,
     .kept_by_factory_reset = true, .aliases = {"user_permissions"},
     .checks = {
       {.refs = {{"role_id", "roles"}},
        .message = "ملف النسخة الاحتياطية يحتوي صلاحيات مرتبطة بأدوار غير موجودة داخله.",
        .total_at = 10},
       {.refs = {{"role_id", "roles"}},
        .message = "ملف المستخدمين يحتوي صلاحيات مرتبطة بأدوار غير موجودة داخله.",
        .partial = {"users"}, .with_database = false}}},
    {.key = "user_roles", .model = "UserRole",
     .total = {"users"}, .partial = {"users"}, .section_at = 50,
     .delete_at = 740, .insert_at = 90, .core_insert_at = 50, .core_delete_at = 160,
     .kept_by_factory_reset = true,
     .checks = {
       {.refs = {{"user_id", "users"}, {"role_id", "roles"}},
        .message = "ملف النسخة الاحتياطية يحتوي ربط أدوار غير متسق.",
        .total_at = 20},
       {.refs = {{"user_id", "users"}, {"role_id", "roles"}},
        .message = "ملف المستخدمين يحتوي ربط أدوار غير متسق.",
        .partial = {"users"}, .with_database = false}}},
    {.key = "internal_messages", .model = "InternalMessage",
     .total = {"communications"}, .partial = {"communications"}, .section_at = 80,
     .delete_at = 510, .insert_at = 120,
     .aliases = {"messages", "internal_message"},
     .checks = {
       {.refs = {{"sender_user_id", "users"}, {"recipient_user_id", "users"}},
        .message = "بعض الرسائل الداخلية مرتبطة بمستخدمين غير موجودين داخل الملف.",
        .total_at = 30},
       {.refs = {{"sender_user_id", "users"}, {"recipient_user_id", "users"}},
        .message = "استيراد المراسلات الداخلية يتطلب وجود المستخدمين أولاً.",
        .partial = {"communications"}}}},
    {.key = "internal_chat_states", .model = "InternalChatState",
     .total = {"communications"}, .partial = {"communications"}, .section_at = 70,
     .delete_at = 520, .insert_at = 110,
     .aliases = {"internal_chat_state"},
     .checks = {
       {.refs = {{"owner_user_id", "users"}, {"peer_user_id", "users"}},
        .message = "بعض حالات المحادثات الداخلية مرتبطة بمستخدمين غير موجودين داخل الملف.",
        .total_at = 40},
       {.refs = {{"owner_user_id", "users"}, {"peer_user_id", "users"}},
        .message = "بعض حالات المحادثات الداخلية مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً.",
        .partial = {"communications"}}}},
    {.key = "user_presence", .model = "UserPresence",
     .total = {"communications"}, .partial = {"communications"}, .section_at = 60,
     .delete_at = 530, .insert_at = 100,
     .aliases = {"presence"},
     .checks = {
       {.refs = {{"user_id", "users"}},
        .message = "بعض سجلات حالة الاتصال مرتبطة بمستخدمين غير موجودين داخل الملف.",
        .total_at = 50},
       {.refs = {{"user_id", "users"}},
        .message = "بعض سجلات الاتصال الداخلي مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً.",
        .partial = {"communications"}}}},
    {.key = "mobile_devices", .model = "MobileDevice",
     .total = {"mobile-access"}, .section_at = 90,
     .delete_at = 220, .insert_at = 70},
    {.key = nullptr, .model = "MobilePairingToken",
     .delete_at = 210},
    {.key = "patients", .model = "Patient",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 100,
     .delete_at = 830, .insert_at = 140, .core_insert_at = 70, .core_delete_at = 210,
     .fields = {{"name", "full_name"}, {"patient_name", "full_name"}, {"mobile", "phone"}, {"mobile_no", "phone"}, {"phone_number", "phone"}, {"contact_email", "email"}, {"mail", "email"}, {"year_of_birth", "birth_year"}, {"birthyear", "birth_year"}, {"date", "added_date"}}},
    {.key = "patient_family_links", .model = "PatientFamilyLink",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 110,
     .delete_at = 800, .insert_at = 150,
     .aliases = {"family_links"},
     .checks = {
       {.refs = {{"left_patient_id", "patients"}, {"right_patient_id", "patients"}},
        .message = "بعض روابط الملفات العائلية مرتبطة بمرضى غير موجودين داخل الملف.",
        .total_at = 220},
       {.refs = {{"left_patient_id", "patients"}, {"right_patient_id", "patients"}},
        .message = "روابط الملفات العائلية داخل النسخة تشير إلى مرضى غير موجودين في نفس الملف.",
        .partial = {"patients"}, .with_database = false}}},
    {.key = "patient_file_number_blocks", .model = "PatientFileNumberBlock",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 120,
     .delete_at = 360, .insert_at = 130, .core_insert_at = 60, .core_delete_at = 60,
     .stage = "v14"},
    {.key = "patient_file_number_ledger", .model = "PatientFileNumberLedger",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 130,
     .delete_at = 350, .insert_at = 160, .core_insert_at = 80, .core_delete_at = 50,
     .stage = "v14"},
    {.key = "patient_file_aliases", .model = "PatientFileAlias",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 140,
     .delete_at = 340, .insert_at = 170, .core_insert_at = 90, .core_delete_at = 40},
    {.key = "patient_duplicate_candidates", .model = "PatientDuplicateCandidate",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 150,
     .delete_at = 330, .insert_at = 180, .core_insert_at = 100, .core_delete_at = 30},
    {.key = "patient_merge_records", .model = "PatientMergeRecord",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 160,
     .delete_at = 320, .insert_at = 190, .core_insert_at = 110, .core_delete_at = 20},
    {.key = "patient_change_requests", .model = "PatientChangeRequest",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 170,
     .delete_at = 310, .insert_at = 200, .core_insert_at = 120, .core_delete_at = 10},
    {.key = "clinical_record_replicas", .model = "ClinicalRecordReplica",
     .total = {"enterprise-network"}, .section_at = 560,
     .delete_at = 300, .insert_at = 210,
     .network = true, .stage = "v15", .uid_kept = true},
    {.key = "clinical_transfer_requests", .model = "ClinicalTransferRequest",
     .total = {"enterprise-network"}, .section_at = 570,
     .delete_at = 290, .insert_at = 220,
     .network = true, .stage = "v15", .uid_kept = true},
    {.key = "financial_record_replicas", .model = "FinancialRecordReplica",
     .total = {"enterprise-network"}, .section_at = 580,
     .delete_at = 280, .insert_at = 230,
     .network = true, .stage = "v16", .uid_kept = true},
    {.key = "financial_ledger_entries", .model = "FinancialLedgerEntry",
     .total = {"enterprise-network"}, .section_at = 590,
     .delete_at = 270, .insert_at = 240,
     .network = true, .stage = "v16", .uid_kept = true},
    {.key = "institutional_financial_balances", .model = "InstitutionalFinancialBalance",
     .total = {"enterprise-network"}, .section_at = 600,
     .delete_at = 260, .insert_at = 250,
     .network = true, .stage = "v16", .uid_kept = true},
    {.key = "appointments", .model = "Appointment",
     .total = {"appointments"}, .partial = {"appointments"}, .section_at = 180,
     .delete_at = 610, .insert_at = 270, .core_insert_at = 130, .core_delete_at = 100,
     .fields = {{"appointment_date", "start_at"}, {"appointment_end", "end_at"}, {"doctor_id", "doctor_user_id"}},
     .checks = {
       {.refs = {{"patient_id", "patients"}},
        .message = "بعض المواعيد مرتبطة بمرضى غير موجودين داخل الملف.",
        .total_at = 60},
       {.refs = {{"doctor_user_id", "users"}},
        .message = "بعض المواعيد مرتبطة بمستخدمين/أطباء غير موجودين داخل الملف.",
        .total_at = 70},
       {.refs = {{"patient_id", "patients"}},
        .message = "استيراد المواعيد يتطلب استيراد المرضى أولاً.",
        .partial = {"appointments"}},
       {.refs = {{"doctor_user_id", "users"}},
        .message = "بعض المواعيد مرتبطة بمستخدمين/أطباء غير موجودين. استورد المستخدمين أولاً.",
        .partial = {"appointments"}}}},
    {.key = "tooth_entries", .model = "ToothEntry",
     .total = {"treatment"}, .partial = {"treatment"}, .section_at = 190,
     .delete_at = 630, .insert_at = 280, .core_insert_at = 140, .core_delete_at = 130,
     .checks = {
       {.refs = {{"patient_id", "patients"}},
        .message = "بعض بيانات الخطة العلاجية مرتبطة بمرضى غير موجودين داخل الملف.",
        .total_at = 80},
       {.refs = {{"patient_id", "patients"}},
        .message = "استيراد الخطة العلاجية يتطلب وجود المرضى أولاً.",
        .partial = {"treatment"}}}},
    {.key = "diagnosis_records", .model = "DiagnosisRecord",
     .total = {"treatment"}, .partial = {"treatment"}, .section_at = 200,
     .delete_at = 620, .insert_at = 290, .core_insert_at = 150, .core_delete_at = 120,
     .fields = {{"doctor_id", "doctor_user_id"}},
     .checks = {
       {.refs = {{"patient_id", "patients"}},
        .message = "بعض بيانات الخطة العلاجية مرتبطة بمرضى غير موجودين داخل الملف.",
        .total_at = 80},
       {.refs = {{"doctor_user_id", "users"}},
        .message = "بعض عناصر الخطة العلاجية مرتبطة بمستخدمين غير موجودين داخل الملف.",
        .total_at = 90},
       {.refs = {{"patient_id", "patients"}},
        .message = "استيراد الخطة العلاجية يتطلب وجود المرضى أولاً.",
        .partial = {"treatment"}},
       {.refs = {{"doctor_user_id", "users"}},
        .message = "بعض عناصر الخطة العلاجية مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً.",
        .partial = {"treatment"}}}},
    {.key = "treatment_plan_items", .model = "TreatmentPlanItem",
     .total = {"treatment"}, .partial = {"treatment"}, .section_at = 210,
     .delete_at = 690, .insert_at = 300, .core_insert_at = 160, .core_delete_at = 110,
     .fields = {{"doctor_id", "doctor_user_id"}, {"service_id", "price_item_id"}},
     .checks = {
       {.refs = {{"patient_id", "patients"}},
        .message = "بعض بيانات الخطة العلاجية مرتبطة بمرضى غير موجودين داخل الملف.",
        .total_at = 80},
       {.refs = {{"doctor_user_id", "users"}},
        .message = "بعض عناصر الخطة العلاجية مرتبطة بمستخدمين غير موجودين داخل الملف.",
        .total_at = 90},
       {.refs = {{"price_item_id", "price_list"}},
        .message = "بعض عناصر الخطة العلاجية مرتبطة بخدمات غير موجودة داخل ملف النسخة الاحتياطية.",
        .total_at = 100},
       {.refs = {{"patient_id", "patients"}},
        .message = "استيراد الخطة العلاجية يتطلب وجود المرضى أولاً.",
        .partial = {"treatment"}},
       {.refs = {{"doctor_user_id", "users"}},
        .message = "بعض عناصر الخطة العلاجية مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً.",
        .partial = {"treatment"}},
       {.refs = {{"price_item_id", "price_list"}},
        .message = "بعض عناصر الخطة العلاجية مرتبطة بخدمات غير موجودة. استورد قائمة الأسعار أولاً.",
        .partial = {"treatment"}}}},
    {.key = "invoices", .model = "Invoice",
     .total = {"invoices"}, .partial = {"invoices"}, .section_at = 220,
     .delete_at = 810, .insert_at = 310, .core_insert_at = 180, .core_delete_at = 180,
     .checks = {
       {.refs = {{"patient_id", "patients"}},
        .message = "بعض الفواتير مرتبطة بمرضى غير موجودين داخل الملف.",
        .total_at = 110},
       {.refs = {{"patient_id", "patients"}},
        .message = "استيراد الفواتير يتطلب وجود المرضى أولاً.",
        .partial = {"invoices"}}}},
    {.key = "invoice_items", .model = "InvoiceItem",
     .total = {"invoices"}, .partial = {"invoices"}, .section_at = 230,
     .delete_at = 590, .insert_at = 320, .core_insert_at = 190, .core_delete_at = 70,
     .checks = {
       {.refs = {{"invoice_id", "invoices"}},
        .message = "بعض بنود الفواتير مرتبطة بفواتير غير موجودة داخل الملف.",
        .total_at = 120}}},
    {.key = "payments", .model = "Payment",
     .total = {"payments"}, .partial = {"payments"}, .section_at = 240,
     .delete_at = 600, .insert_at = 330, .core_insert_at = 200, .core_delete_at = 80,
     .checks = {
       {.refs = {{"invoice_id", "invoices"}},
        .message = "بعض المدفوعات مرتبطة بفواتير غير موجودة داخل الملف.",
        .total_at = 130},
       {.refs = {{"invoice_id", "invoices"}},
        .message = "استيراد المدفوعات يتطلب استيراد الفواتير أولاً.",
        .partial = {"payments"}}}},
    {.key = "whatsapp_campaigns", .model = "WhatsAppCampaign",
     .total = {"communications"}, .partial = {"communications"}, .section_at = 250,
     .delete_at = 580, .insert_at = 340,
     .aliases = {"whatsapp_campaign"},
     .checks = {
       {.refs = {{"actor_user_id", "users"}},
        .message = "بعض حملات واتساب مرتبطة بمستخدمين غير موجودين داخل الملف.",
        .total_at = 230},
       {.refs = {{"actor_user_id", "users"}},
        .message = "بعض حملات واتساب مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً.",
        .partial = {"communications"}}}},
    {.key = "whatsapp_message_logs", .model = "WhatsAppMessageLog",
     .total = {"communications"}, .partial = {"communications"}, .section_at = 260,
     .delete_at = 570, .insert_at = 350,
     .aliases = {"whatsapp_message_log"},
     .fields = {{"campaign", "campaign_id"}, {"actor_id", "actor_user_id"}},
     .checks = {
       {.refs = {{"appointment_id", "appointments"}},
        .message = "بعض سجلات واتساب مرتبطة بمواعيد غير موجودة داخل الملف.",
        .total_at = 240},
       {.refs = {{"patient_id", "patients"}},
        .message = "بعض سجلات واتساب مرتبطة بمرضى غير موجودين داخل الملف.",
        .total_at = 250},
       {.refs = {{"actor_user_id", "users"}, {"campaign_id", "whatsapp_campaigns"}},
        .message = "بعض سجلات واتساب مرتبطة بمستخدمين أو حملات غير موجودة داخل الملف.",
        .total_at = 260},
       {.refs = {{"appointment_id", "appointments"}},
        .message = "بعض سجلات واتساب مرتبطة بمواعيد غير موجودة. استورد المواعيد أولاً.",
        .partial = {"communications"}},
       {.refs = {{"patient_id", "patients"}},
        .message = "بعض سجلات واتساب مرتبطة بمرضى غير موجودين. استورد المرضى أولاً.",
        .partial = {"communications"}},
       {.refs = {{"actor_user_id", "users"}, {"campaign_id", "whatsapp_campaigns"}},
        .message = "بعض سجلات واتساب مرتبطة بمستخدمين أو حملات غير موجودة. استورد المستخدمين أولاً.",
        .partial = {"communications"}}}},
    {.key = "expenses", .model = "Expense",
     .total = {"labs", "expenses"}, .partial = {"labs", "expenses"}, .section_at = 280,
     .delete_at = 650, .insert_at = 370, .core_insert_at = 220, .core_delete_at = 140,
     .checks = {
       {.refs = {{"lab_id", "lab_vendors"}},
        .message = "استيراد حسابات المعامل يتطلب وجود تعريفات المعامل داخل نفس الملف.",
        .partial = {"labs"}, .with_database = false},
       {.refs = {{"related_patient_id", "patients"}},
        .message = "بعض حركات المعامل مرتبطة بمرضى غير موجودين. استورد المرضى أولاً.",
        .partial = {"labs"}},
       {.refs = {{"charged_to_doctor_id", "users"}},
        .message = "بعض حركات أو دفعات المعامل مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً.",
        .partial = {"labs"}},
       {.refs = {{"related_treatment_plan_item_id", "treatment_plan_items"}},
        .message = "بعض حركات المعامل مرتبطة ببنود علاج غير موجودة. استورد الخطة العلاجية أولاً.",
        .partial = {"labs"}}}},
    {.key = "lab_vendors", .model = "LabVendor",
     .total = {"labs", "expenses"}, .partial = {"labs", "expenses"}, .section_at = 270,
     .delete_at = 700, .insert_at = 360, .core_insert_at = 210, .core_delete_at = 150,
     .aliases = {"labvendor", "lab_vendor", "labs"},
     .unique = {"name"}},
    {.key = "lab_payments", .model = "LabPayment",
     .total = {"labs", "expenses"}, .partial = {"labs", "expenses"}, .section_at = 290,
     .delete_at = 640, .insert_at = 580, .core_insert_at = 230, .core_delete_at = 90,
     .aliases = {"labpayment", "lab_payment", "lab_payable_payments"},
     .checks = {
       {.refs = {{"lab_id", "lab_vendors"}},
        .message = "استيراد حسابات المعامل يتطلب وجود تعريفات المعامل داخل نفس الملف.",
        .partial = {"labs"}, .with_database = false},
       {.refs = {{"actor_user_id", "users"}},
        .message = "بعض حركات أو دفعات المعامل مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً.",
        .partial = {"labs"}}}},
    {.key = "doctor_payroll_profiles", .model = "DoctorPayrollProfile",
     .total = {"payroll"}, .partial = {"payroll"}, .section_at = 300,
     .delete_at = 560, .insert_at = 40,
     .aliases = {"doctorpayrollprofile", "doctor_payroll_profile"},
     .unique = {"doctor_user_id"},
     .checks = {
       {.refs = {{"doctor_user_id", "users"}, {"updated_by_user_id", "users"}},
        .message = "بعض بيانات الرواتب مرتبطة بأطباء أو مستخدمين غير موجودين داخل الملف.",
        .total_at = 290},
       {.refs = {{"doctor_user_id", "users"}, {"updated_by_user_id", "users"}},
        .message = "استيراد الرواتب يتطلب وجود الأطباء والمستخدمين المرتبطين أولاً.",
        .partial = {"payroll"}}}},
    {.key = "doctor_payroll_adjustments", .model = "DoctorPayrollAdjustment",
     .total = {"payroll"}, .partial = {"payroll"}, .section_at = 310,
     .delete_at = 550, .insert_at = 50,
     .aliases = {"doctorpayrolladjustment", "doctor_payroll_adjustment"},
     .checks = {
       {.refs = {{"doctor_user_id", "users"}, {"created_by_user_id", "users"}, {"reversed_by_user_id", "users"}},
        .message = "بعض بيانات الرواتب مرتبطة بأطباء أو مستخدمين غير موجودين داخل الملف.",
        .total_at = 290},
       {.refs = {{"doctor_user_id", "users"}, {"created_by_user_id", "users"}, {"reversed_by_user_id", "users"}},
        .message = "استيراد الرواتب يتطلب وجود الأطباء والمستخدمين المرتبطين أولاً.",
        .partial = {"payroll"}}}},
    {.key = "doctor_payroll_payments", .model = "DoctorPayrollPayment",
     .total = {"payroll"}, .partial = {"payroll"}, .section_at = 320,
     .delete_at = 540, .insert_at = 60,
     .aliases = {"doctorpayrollpayment", "doctor_payroll_payment"},
     .checks = {
       {.refs = {{"doctor_user_id", "users"}, {"created_by_user_id", "users"}, {"reversed_by_user_id", "users"}},
        .message = "بعض بيانات الرواتب مرتبطة بأطباء أو مستخدمين غير موجودين داخل الملف.",
        .total_at = 290},
       {.refs = {{"doctor_user_id", "users"}, {"created_by_user_id", "users"}, {"reversed_by_user_id", "users"}},
        .message = "استيراد الرواتب يتطلب وجود الأطباء والمستخدمين المرتبطين أولاً.",
        .partial = {"payroll"}}}},
    {.key = "price_list", .model = "PriceItem",
     .total = {"price-list"}, .partial = {"price-list"}, .section_at = 330,
     .delete_at = 840, .insert_at = 260, .core_insert_at = 170, .core_delete_at = 220,
     .aliases = {"price_items", "priceitem"},
     .unique = {"code"}, .looked_up = true},
    {.key = "prescription_categories", .model = "PrescriptionCategory",
     .total = {"medications"}, .partial = {"medications", "prescriptions"}, .section_at = 340,
     .delete_at = 730, .insert_at = 590,
     .aliases = {"prescription_category"},
     .unique = {"code"}, .looked_up = true},
    {.key = "drug_templates", .model = "DrugTemplate",
     .total = {"medications"}, .partial = {"medications", "prescriptions"}, .section_at = 350,
     .delete_at = 720, .insert_at = 600,
     .aliases = {"drug_template"}},
    {.key = "prescriptions", .model = "Prescription",
     .total = {"prescriptions"}, .partial = {"prescriptions"}, .section_at = 370,
     .delete_at = 680, .insert_at = 620,
     .aliases = {"prescription"},
     .fields = {{"doctor_id", "doctor_user_id"}},
     .checks = {
       {.refs = {{"patient_id", "patients"}},
        .message = "بعض الوصفات مرتبطة بمرضى غير موجودين داخل الملف.",
        .total_at = 140},
       {.refs = {{"doctor_user_id", "users"}},
        .message = "بعض الوصفات مرتبطة بمستخدمين غير موجودين داخل الملف.",
        .total_at = 150},
       {.refs = {{"treatment_plan_item_id", "treatment_plan_items"}},
        .message = "بعض الوصفات مرتبطة ببنود علاج غير موجودة داخل الملف.",
        .total_at = 160},
       {.refs = {{"patient_id", "patients"}},
        .message = "استيراد الوصفات يتطلب وجود المرضى أولاً.",
        .partial = {"prescriptions"}},
       {.refs = {{"doctor_user_id", "users"}},
        .message = "بعض الوصفات مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً.",
        .partial = {"prescriptions"}},
       {.refs = {{"treatment_plan_item_id", "treatment_plan_items"}},
        .message = "بعض الوصفات مرتبطة ببنود علاج غير موجودة. استورد الخطة العلاجية أولاً.",
        .partial = {"prescriptions"}}}},
    {.key = "prescription_items", .model = "PrescriptionItem",
     .total = {"prescriptions"}, .partial = {"prescriptions"}, .section_at = 380,
     .delete_at = 670, .insert_at = 630,
     .aliases = {"prescription_item"},
     .checks = {
       {.refs = {{"prescription_id", "prescriptions"}},
        .message = "بعض عناصر الوصفات مرتبطة بوصفات غير موجودة داخل الملف.",
        .total_at = 170},
       {.refs = {{"drug_template_id", "drug_templates"}, {"category_id", "prescription_categories"}},
        .message = "بعض عناصر الوصفات مرتبطة بأدوية أو تصنيفات غير موجودة داخل الملف.",
        .total_at = 180},
       {.refs = {{"drug_template_id", "drug_templates"}, {"category_id", "prescription_categories"}},
        .message = "بعض عناصر الوصفات مرتبطة بأدوية غير موجودة. استورد الأدوية أولاً.",
        .partial = {"prescriptions"}}}},
    {.key = "post_procedure_instruction_templates", .model = "PostProcedureInstructionTemplate",
     .total = {"medications"}, .partial = {"medications", "prescriptions"}, .section_at = 360,
     .delete_at = 710, .insert_at = 610,
     .aliases = {"postprocedureinstructiontemplate", "post_procedure_instruction_template"},
     .checks = {
       {.refs = {{"created_by_user_id", "users"}},
        .message = "بعض قوالب تعليمات ما بعد الإجراء مرتبطة بمستخدمين غير موجودين داخل الملف.",
        .total_at = 190},
       {.refs = {{"created_by_user_id", "users"}},
        .message = "بعض قوالب تعليمات ما بعد الإجراء مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً.",
        .partial = {"prescriptions", "medications"}}}},
    {.key = "prescription_aftercare_items", .model = "PrescriptionAftercareItem",
     .total = {"prescriptions"}, .partial = {"prescriptions"}, .section_at = 390,
     .delete_at = 660, .insert_at = 640,
     .aliases = {"prescriptionaftercareitem", "prescription_aftercare_item"},
     .checks = {
       {.refs = {{"prescription_id", "prescriptions"}},
        .message = "بعض تعليمات ما بعد الإجراء مرتبطة بروشتات غير موجودة داخل الملف.",
        .total_at = 200},
       {.refs = {{"template_id", "post_procedure_instruction_templates"}},
        .message = "بعض تعليمات ما بعد الإجراء مرتبطة بقوالب غير موجودة داخل الملف.",
        .total_at = 210},
       {.refs = {{"prescription_id", "prescriptions"}},
        .message = "بعض تعليمات ما بعد الإجراء مرتبطة بروشتات غير موجودة داخل الملف.",
        .partial = {"prescriptions"}, .with_database = false},
       {.refs = {{"template_id", "post_procedure_instruction_templates"}},
        .message = "بعض تعليمات ما بعد الإجراء مرتبطة بقوالب غير موجودة داخل الملف.",
        .partial = {"prescriptions"}, .with_database = false}}},
    {.key = "attachments", .model = "Attachment",
     .total = {"attachments"}, .section_at = 400,
     .delete_at = 790, .insert_at = 650, .core_delete_at = 190,
     .checks = {
       {.refs = {{"patient_id", "patients"}},
        .message = "بعض المرفقات مرتبطة بمرضى غير موجودين داخل الملف.",
        .total_at = 270}}},
    {.key = "attachment_manifests", .model = "AttachmentManifest",
     .total = {"enterprise-network"}, .section_at = 610,
     .delete_at = 780, .insert_at = 660,
     .network = true, .stage = "v17", .uid_kept = true},
    {.key = "attachment_transfer_jobs", .model = "AttachmentTransferJob",
     .total = {"enterprise-network"}, .section_at = 620,
     .delete_at = 770, .insert_at = 670,
     .network = true, .stage = "v17"},
    {.key = "attachment_chunk_receipts", .model = "AttachmentChunkReceipt",
     .total = {"enterprise-network"}, .section_at = 630,
     .delete_at = 760, .insert_at = 680,
     .network = true, .stage = "v17"},
    {.key = "audit_log", .model = "AuditLog",
     .total = {"audit-log"}, .section_at = 410,
     .delete_at = 820, .insert_at = 690, .core_delete_at = 200,
     .checks = {
       {.refs = {{"actor_user_id", "users"}},
        .message = "بعض سجلات المراجعة مرتبطة بمستخدمين غير موجودين داخل الملف.",
        .total_at = 280}}},
    {.key = "branch_registry", .model = "BranchRegistry",
     .total = {"enterprise-network"}, .section_at = 420,
     .delete_at = 500, .insert_at = 700,
     .network = true, .aliases = {"branchregistry", "branch_registries"},
     .unique = {"branch_code"}},
    {.key = "event_schema_registry", .model = "EventSchemaRegistry",
     .total = {"enterprise-network"}, .section_at = 430,
     .delete_at = 490, .insert_at = 710,
     .network = true, .stage = "v12", .aliases = {"eventschemaregistry", "event_schema_registries"},
     .unique = {"event_type"}},
    {.key = "sync_entity_registry", .model = "SyncEntityRegistry",
     .total = {"enterprise-network"}, .section_at = 440,
     .delete_at = 480, .insert_at = 720,
     .network = true, .stage = "v12", .aliases = {"syncentityregistry", "sync_entity_registries"},
     .unique = {"entity_type", "table_name"}},
    {.key = "migration_checkpoints", .model = "MigrationCheckpoint",
     .total = {"enterprise-network"}, .section_at = 450,
     .delete_at = 470, .insert_at = 730,
     .network = true, .stage = "v12", .aliases = {"migrationcheckpoint", "migration_checkpoint"},
     .unique = {"checkpoint_key"}},
    {.key = "sync_entity_map", .model = "SyncEntityMap",
     .total = {"enterprise-network"}, .section_at = 460,
     .delete_at = 460, .insert_at = 770,
     .network = true, .aliases = {"syncentitymap", "sync_entity_maps"},
     .unique = {"entity", "source_branch_code", "source_id"}},
    {.key = "sync_outbox", .model = "SyncOutbox",
     .total = {"enterprise-network"}, .section_at = 470,
     .delete_at = 450, .insert_at = 780,
     .network = true, .aliases = {"syncoutbox"},
     .unique = {"event_uid"}},
    {.key = "sync_inbox", .model = "SyncInbox",
     .total = {"enterprise-network"}, .section_at = 480,
     .delete_at = 440, .insert_at = 790,
     .network = true, .aliases = {"syncinbox"},
     .unique = {"event_uid"}},
    {.key = "sync_conflicts", .model = "SyncConflict",
     .total = {"enterprise-network"}, .section_at = 490,
     .delete_at = 430, .insert_at = 800,
     .network = true, .aliases = {"syncconflict", "sync_conflict"},
     .unique = {"event_uid", "source_branch_code", "entity", "entity_id", "conflict_kind"}},
    {.key = "sync_sequence_states", .model = "SyncSequenceState",
     .total = {"enterprise-network"}, .section_at = 500,
     .delete_at = 420, .insert_at = 740,
     .network = true, .stage = "v13", .aliases = {"syncsequencestate", "sync_sequence_state"},
     .unique = {"stream_key"}},
    {.key = "sync_sequence_cursors", .model = "SyncSequenceCursor",
     .total = {"enterprise-network"}, .section_at = 510,
     .delete_at = 410, .insert_at = 750,
     .network = true, .stage = "v13", .aliases = {"syncsequencecursor", "sync_sequence_cursor"},
     .unique = {"source_branch_code", "engine_version"}},
    {.key = "sync_nonces", .model = "SyncNonce",
     .total = {"enterprise-network"}, .section_at = 520,
     .delete_at = 400, .insert_at = 760,
     .network = true, .stage = "v13", .aliases = {"syncnonce", "sync_nonce"},
     .unique = {"source_branch_code", "nonce"}},
    {.key = "sync_delivery_attempts", .model = "SyncDeliveryAttempt",
     .total = {"enterprise-network"}, .section_at = 530,
     .delete_at = 390, .insert_at = 810,
     .network = true, .stage = "v13", .aliases = {"syncdeliveryattempt", "sync_delivery_attempt"},
     .unique = {"event_uid", "direction", "attempt_no"}},
    {.key = "sync_dead_letters", .model = "SyncDeadLetter",
     .total = {"enterprise-network"}, .section_at = 540,
     .delete_at = 380, .insert_at = 820,
     .network = true, .stage = "v13", .aliases = {"syncdeadletter", "sync_dead_letter"},
     .unique = {"event_uid"}},
    {.key = "sync_shadow_comparisons", .model = "SyncShadowComparison",
     .total = {"enterprise-network"}, .section_at = 550,
     .delete_at = 370, .insert_at = 830,
     .network = true, .stage = "v13", .aliases = {"syncshadowcomparison", "sync_shadow_comparison"},
     .unique = {"event_uid"}},
    {.key = "sync_peer_epochs", .model = "SyncPeerEpoch",
     .delete_at = 250, .insert_at = 840,
     .network = true, .stage = "v19"},
    {.key = "sync_cutover_states", .model = "SyncCutoverState",
     .delete_at = 240, .insert_at = 850,
     .network = true, .stage = "v19"},
    {.key = "sync_reconciliation_runs", .model = "SyncReconciliationRun",
     .delete_at = 230, .insert_at = 860,
     .network = true, .stage = "v19"},
    {.key = "inventory_materials", .model = "InventoryMaterial",
     .total = {"inventory"}, .section_at = 670,
     .delete_at = 190, .insert_at = 380},
    {.key = "inventory_material_variants", .model = "MaterialVariant",
     .total = {"inventory"}, .section_at = 680,
     .delete_at = 180, .insert_at = 390,
     .listed = {{"material_id", "inventory_materials"}}},
    {.key = "inventory_warehouses", .model = "Warehouse",
     .total = {"inventory"}, .section_at = 690,
     .delete_at = 170, .insert_at = 400},
    {.key = "inventory_warehouse_stocks", .model = "WarehouseStock",
     .total = {"inventory"}, .section_at = 700,
     .delete_at = 130, .insert_at = 420,
     .listed = {{"warehouse_id", "inventory_warehouses"}, {"variant_id", "inventory_material_variants"}}},
    {.key = "inventory_batches", .model = "InventoryBatch",
     .total = {"inventory"}, .section_at = 710,
     .delete_at = 120, .insert_at = 430,
     .listed = {{"warehouse_id", "inventory_warehouses"}, {"variant_id", "inventory_material_variants"}, {"supplier_id", "inventory_suppliers"}}},
    {.key = "inventory_movements", .model = "InventoryMovement",
     .total = {"inventory"}, .section_at = 720,
     .delete_at = 150, .insert_at = 440,
     .listed = {{"source_warehouse_id", "inventory_warehouses"}, {"destination_warehouse_id", "inventory_warehouses"}, {"actor_user_id", "users"}, {"reversed_movement_id", "inventory_movements"}}},
    {.key = "inventory_movement_lines", .model = "InventoryMovementLine",
     .total = {"inventory"}, .section_at = 730,
     .delete_at = 90, .insert_at = 450,
     .listed = {{"movement_id", "inventory_movements"}, {"variant_id", "inventory_material_variants"}, {"source_batch_id", "inventory_batches"}, {"destination_batch_id", "inventory_batches"}}},
    {.key = "inventory_stock_counts", .model = "StockCount",
     .total = {"inventory"}, .section_at = 740,
     .delete_at = 100, .insert_at = 460,
     .listed = {{"warehouse_id", "inventory_warehouses"}, {"created_by_user_id", "users"}, {"completed_by_user_id", "users"}}},
    {.key = "inventory_stock_count_lines", .model = "InventoryStockCountLine",
     .total = {"inventory"}, .section_at = 750,
     .delete_at = 60, .insert_at = 470,
     .listed = {{"stock_count_id", "inventory_stock_counts"}, {"variant_id", "inventory_material_variants"}, {"batch_id", "inventory_batches"}}},
    {.key = "inventory_stock_adjustments", .model = "StockAdjustment",
     .total = {"inventory"}, .section_at = 760,
     .delete_at = 50, .insert_at = 480,
     .listed = {{"stock_count_id", "inventory_stock_counts"}, {"warehouse_id", "inventory_warehouses"}, {"variant_id", "inventory_material_variants"}, {"movement_id", "inventory_movements"}}},
    {.key = "inventory_suppliers", .model = "Supplier",
     .total = {"inventory"}, .section_at = 770,
     .delete_at = 160, .insert_at = 410},
    {.key = "inventory_purchase_orders", .model = "PurchaseOrder",
     .total = {"inventory"}, .section_at = 780,
     .delete_at = 110, .insert_at = 490,
     .listed = {{"supplier_id", "inventory_suppliers"}, {"destination_warehouse_id", "inventory_warehouses"}, {"created_by_user_id", "users"}}},
    {.key = "inventory_purchase_order_lines", .model = "PurchaseOrderLine",
     .total = {"inventory"}, .section_at = 790,
     .delete_at = 80, .insert_at = 500,
     .listed = {{"purchase_order_id", "inventory_purchase_orders"}, {"variant_id", "inventory_material_variants"}}},
    {.key = "inventory_purchase_order_receipts", .model = "PurchaseOrderReceipt",
     .total = {"inventory"}, .section_at = 800,
     .delete_at = 70, .insert_at = 510,
     .listed = {{"purchase_order_id", "inventory_purchase_orders"}, {"destination_warehouse_id", "inventory_warehouses"}, {"movement_id", "inventory_movements"}, {"expense_id", "expenses"}, {"created_by_user_id", "users"}}},
    {.key = "inventory_purchase_order_receipt_lines", .model = "PurchaseOrderReceiptLine",
     .total = {"inventory"}, .section_at = 810,
     .delete_at = 10, .insert_at = 520,
     .listed = {{"receipt_id", "inventory_purchase_order_receipts"}, {"purchase_order_line_id", "inventory_purchase_order_lines"}, {"variant_id", "inventory_material_variants"}}},
    {.key = "inventory_consumption_profiles", .model = "ProcedureConsumptionProfile",
     .total = {"inventory"}, .section_at = 820,
     .delete_at = 140, .insert_at = 530,
     .listed = {{"variant_id", "inventory_material_variants"}}},
    {.key = "inventory_branch_learning_states", .model = "BranchLearningState",
     .total = {"inventory"}, .section_at = 830,
     .delete_at = 30, .insert_at = 540,
     .listed = {{"profile_id", "inventory_consumption_profiles"}}},
    {.key = "inventory_learning_events", .model = "InventoryLearningEvent",
     .total = {"inventory"}, .section_at = 840,
     .delete_at = 20, .insert_at = 550,
     .listed = {{"stock_count_id", "inventory_stock_counts"}, {"warehouse_id", "inventory_warehouses"}, {"profile_id", "inventory_consumption_profiles"}, {"variant_id", "inventory_material_variants"}, {"actor_user_id", "users"}}},
    {.key = "inventory_usagetallys", .model = "TreatmentInventoryConsumption",
     .total = {"inventory"}, .section_at = 850,
     .delete_at = 40, .insert_at = 560,
     .listed = {{"warehouse_id", "inventory_warehouses"}, {"issue_movement_id", "inventory_movements"}, {"reversal_movement_id", "inventory_movements"}}},
    {.key = "inventory_settings", .model = "InventorySettings",
     .total = {"inventory"}, .section_at = 860,
     .delete_at = 200, .insert_at = 570},
};

// Sorts on whichever int member of Table the pointer names, so one function serves the delete,
// insert, core and section orders. The list comes by value so that callers can move theirs in. The
// sort is stable: rows with the same place stay in the order they came, which for the callers here
// is the order of kTables.
std::vector<const Table *> by_place(std::vector<const Table *> rows, int Table::*place) {
    std::stable_sort(rows.begin(), rows.end(), [&](const Table *a, const Table *b) { return a->*place < b->*place; });
    return rows;
}

// A row as the load's lines name it: its key (or that it is only emptied) and model.
std::string row_name(const Table &t) { return std::string(t.key ? t.key : "(emptied only)") + " (" + t.model + ")"; }

// The patient-bound tables no row carries, on purpose, by table name, each
// with what becomes of its rows, as the backups and restores ordered here,
// the merge and the permanent deletion leave them out.
struct NotCarried {
    // The table's name in the database and not a backup key, because it is compared with the names
    // in the metadata. The two can differ: the row with key "patients" has a table named
    // "patient".
    const char *table;
    const char *reason;
};
// An entry has to stay true in both directions. unsaid_patient_tables reports a patient's table
// found neither here nor among the rows, and it also reports an entry whose table has gained a row
// or no longer belongs to a patient. Giving online_booking a row in kTables therefore means taking
// its entry out of this list.
const std::vector<NotCarried> kNotCarried = {
    {"online_booking",
     "the booking page's record of an appointment it booked, carried by the online-booking section of a total "
     "backup (skyparcels) and put back only where its appointment is; it names the appointment, not the patient, "
     "so a merge leaves it on the appointment the merge moves, and a permanent deletion leaves it naming the "
     "deleted appointment, which its manage link then refuses"},
};

// The first of `table`'s columns by which its rows belong to a patient: one
// referring to the patient table or to a table in `bound`.
std::string patient_column(py::handle table, py::handle metadata, const py::set &bound) {
    // table_references yields pairs of a column name and the name of the table that column refers
    // to. The first fitting pair wins, so a table that refers to patients by two columns is
    // described by one of them, which is enough for the line that quotes it.
    for (py::handle ref : table_references(table, metadata)) {
        py::object target = ref[py::int_(1)];
        // A reference to a table that is itself bound to a patient counts as much as a direct one,
        // so the answer depends on how far the caller has filled `bound`. An invoice's line, for
        // example, is tied to its patient by its invoice column, provided the invoice table is
        // already in the set.
        if (sup::str_eq(target, "patient") || bound.contains(target)) return sup::utf8(ref[py::int_(0)]);
    }
    // The caller reports the table all the same; its line then has no column name after "by". The
    // column is a hint for the reader and does not decide whether the table is reported.
    return "";
}

// The first of `table`'s columns naming a patient by uid ("patient_uid", or
// a name ending in "_patient_uid"), or "".
std::string patient_uid_column(py::handle table) {
    // The leading underscore is part of the tail, so "source_patient_uid" matches and
    // "mypatient_uid" does not. The bare name has no underscore in front and needs the separate
    // comparison below.
    const std::string tail = "_patient_uid";
    for (py::handle column : table.attr("columns")) {
        std::string name = sup::utf8(column.attr("name"));
        // The length is tested before compare() because size() is unsigned: for a name shorter
        // than the tail the subtraction would wrap to a huge position and compare() would throw
        // out_of_range. For "source_patient_uid" the length is 18 and the tail 12, so the
        // comparison starts at 6. A column named exactly "_patient_uid" is not longer than the
        // tail and does not match.
        if (name == "patient_uid" ||
            (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0))
            return name;
    }
    // The caller reads the empty text as "names no patient by uid" and passes over the table
    // without a line.
    return "";
}

// One line for each foreign key of several columns by which `table` refers
// to the patient table or a table of `bound`, by referred table and columns.
std::vector<std::string> composite_patient_references(py::handle table, const py::set &bound) {
    // Each line is kept beside a key made of the referred table and both column lists, so that the
    // lines can be sorted by what they concern and not by their wording. The key is dropped before
    // returning.
    std::vector<std::pair<std::string, std::string>> found;  // (referred table, line)
    std::string name = sup::utf8(table.attr("name"));
    // SQLAlchemy gives foreign_key_constraints as a set, whose iteration order may change from one
    // run to the next. The lines are sorted afterwards so that the same models produce the same
    // text.
    for (py::handle constraint : table.attr("foreign_key_constraints")) {
        py::list elements(constraint.attr("elements"));
        // A constraint of one column is what table_references and the code following it can
        // handle, so it is no concern here. Two columns or more make one reference that has no
        // meaning when its columns are read apart.
        if (py::len(elements) < 2) continue;
        py::object referred = constraint.attr("referred_table").attr("name");
        // A composite key to a table outside the patient's tables is left alone. The test needs
        // the complete set of bound tables, so the caller finishes filling `bound` before it calls
        // this.
        if (!sup::str_eq(referred, "patient") && !bound.contains(referred)) continue;
        std::string from, to;
        // Both texts grow in the same pass, so the first column named in `from` pairs with the
        // first in `to`, and so on. A key of (patient_id, branch) to (id, branch) is printed in
        // that same pairing.
        for (py::handle element : elements) {
            from += (from.empty() ? "" : ", ") + sup::utf8(element.attr("parent").attr("name"));
            to += (to.empty() ? "" : ", ") + sup::utf8(element.attr("column").attr("name"));
        }
        std::string target = sup::utf8(referred);
        // The part before the line is the sort key. For a reference by (patient_id, branch) to
        // patient (id, branch) it reads "patient(id, branch)patient_id, branch", so two references
        // to the same columns are still told apart by the columns they start from.
        found.emplace_back(target + "(" + to + ")" + from,
                           "backup catalogue: table " + name + " refers to " + target + " by (" + from + ") -> (" +
                               to + "), one reference of several columns, but the restores, the merge and the "
                               "permanent deletion follow a reference one column at a time: its rows would not "
                               "follow their person; give " + target + " a key of one column (an id of its own) and "
                               "refer to its rows by that column");
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto &entry : found) out.push_back(entry.second);
    return out;
}

}  // namespace

// Returns the one list itself and no copy, so references and pointers to its rows stay valid for
// the life of the process. The list is filled during this source file's static initialisation, so
// a static initialiser in another source file must not read it: the order between source files is
// not fixed.
const std::vector<Table> &tables() { return kTables; }

// Picks the rows that have a place in the order asked for and sorts them by it. With
// &Table::core_insert_at the result begins system_settings (10), roles (20), users (30), although
// users stands before roles in kTables. A row without a place in that order is left out, and so is
// a keyless row when the order is insert_at, since it has none.
std::vector<const Table *> in_order(int Table::*place) {
    std::vector<const Table *> rows;
    for (const Table &t : kTables)
        if (t.*place > 0) rows.push_back(&t);
    // The vector is moved because by_place takes it by value; `rows` is not used again. The
    // pointers inside refer to kTables and not to this local vector, so they outlive the call.
    return by_place(std::move(rows), place);
}

// `sections` chooses between &Table::total and &Table::partial, and both use the same section_at
// for their order. For the partial section "labs" the rows expenses (280), lab_vendors (270) and
// lab_payments (290) match, and they come back as lab_vendors, expenses, lab_payments. An unknown
// section gives an empty list and no error. Rows without a key are skipped, as there is no name
// under which a file could hold them.
std::vector<const Table *> section_tables(Names Table::*sections, const char *section) {
    std::vector<const Table *> rows;
    for (const Table &t : kTables)
        if (t.key && names(t.*sections, section)) rows.push_back(&t);
    return by_place(std::move(rows), &Table::section_at);
}

// Builds the checks of a total restore by merging those of different tables that share a total_at.
// Place 80 is given by tooth_entries, diagnosis_records and treatment_plan_items, so it becomes
// one check with three references and one message. The list is built at the first call and the
// same reference is returned from then on, which relies on kTables staying constant.
const std::vector<Check> &total_checks() {
    static const std::vector<Check> checks = [] {
        // The parts are gathered flat with their place first, because the tables sharing a place
        // need not stand side by side in kTables. Sorting then brings them together for the merge.
        std::vector<std::pair<int, Check>> parts;
        for (const Table &t : kTables)
            for (const TableCheck &c : t.checks) {
                // A check with no total_at belongs to partial restores alone and is collected by
                // partial_checks.
                if (c.total_at <= 0) continue;
                // The last member is the flag that partial_checks fills from the row's
                // with_database. For a total restore it is set to true outright, whatever the row
                // says.
                Check part{{}, c.message, true};
                // A row's check names a field and a target but not its own table, which it knows
                // by standing in the row. The key is added here because, once merged, references
                // of several tables lie in one list. The one keyless row has no checks, so the key
                // is not null.
                for (auto &[field, target] : c.refs) part.refs.push_back({t.key, field, target});
                parts.emplace_back(c.total_at, std::move(part));
            }
        // Stability matters for parts of the same place: they stay in kTables order, which fixes
        // the order of the references inside the merged check and decides whose message is kept.
        std::stable_sort(parts.begin(), parts.end(), [](auto &a, auto &b) { return a.first < b.first; });
        std::vector<Check> out;
        for (size_t i = 0; i < parts.size(); ++i) {
            // Equal places are neighbours after the sort, so looking one part back is enough. The
            // previous part may already have been moved from, but only its Check was moved; the
            // int beside it is still good to compare. When parts merge, the first one's message
            // stands and the later one's is dropped, which is why problems() demands one message
            // per place. The three payroll tables at place 290 merge this way into one check of 2
            // + 3 + 3 = 8 references.
            if (i > 0 && parts[i].first == parts[i - 1].first)
                out.back().refs.insert(out.back().refs.end(), parts[i].second.refs.begin(), parts[i].second.refs.end());
            else
                out.push_back(std::move(parts[i].second));
        }
        return out;
    }();
    return checks;
}

// Merges by message, where total_checks merges by place, since a partial check has no place of its
// own. The checks come out in the order in which their messages first appear in kTables. "labs"
// gives four: the vendor check with references from expenses and lab_payments, the patient check,
// the user check with references from both tables, and the treatment item check. The result is
// built anew at each call, and a section with no checks gives an empty list.
std::vector<Check> partial_checks(const char *section) {
    std::vector<Check> out;
    for (const Table &t : kTables)
        for (const TableCheck &c : t.checks) {
            if (!names(c.partial, section)) continue;
            // The messages are compared as text, so two checks worded with the slightest
            // difference stay two checks. Editing the wording in one row and not in the others of
            // its group splits the group, and the user meets two refusals where there was one.
            auto same = std::find_if(out.begin(), out.end(),
                                     [&](const Check &o) { return std::strcmp(o.message, c.message) == 0; });
            if (same == out.end()) {
                // The new check starts without references and takes its with_database from the
                // first table that brings the message. Later tables add their references but
                // cannot change the flag, so problems() reports rows that disagree on it.
                out.push_back({{}, c.message, c.with_database});
                // The iterator is taken again because push_back may have moved the vector's
                // storage, and because find_if left it at the old end. It must point to the entry
                // just added before the references go in.
                same = out.end() - 1;
            }
            // Reached both for a new check and for one found, so the references of a later table
            // join those already there, in kTables order.
            for (auto &[field, target] : c.refs) same->refs.push_back({t.key, field, target});
        }
    return out;
}

// Flattens the `listed` references of the rows into one list, in the order of kTables and then of
// each row; the first is material_id of inventory_material_variants. A table may refer to itself
// here, as reversed_movement_id of inventory_movements does, so a reader of the list cannot assume
// that the target differs from the table holding the field. It is built once, at the first call.
const std::vector<Ref> &listed_refs() {
    static const std::vector<Ref> refs = [] {
        std::vector<Ref> out;
        for (const Table &t : kTables)
            for (auto &[field, target] : t.listed) out.push_back({t.key, field, target});
        return out;
    }();
    return refs;
}

// Takes the rows as an argument, so a list other than kTables can be judged by the same rules. It
// collects one line per contradiction and goes on, so that a maintainer sees them together and
// need not mend one to learn of the next. An empty result means that the rows agree with one
// another; it says nothing about the models, which are not consulted here.
std::vector<std::string> problems(const std::vector<Table> &rows) {
    std::vector<std::string> out;
    // Looks among keys alone: an alias does not count. A check whose target is "price_items" would
    // be reported, because the key is "price_list" and the other name is just an alias of it.
    // Keyless rows are stepped over before strcmp, which cannot take a null.
    auto is_key = [&](const char *key) {
        return std::any_of(rows.begin(), rows.end(), [&](const Table &t) { return t.key && std::strcmp(t.key, key) == 0; });
    };
    // Here and in the later pair loops j stays below i, so a pair is met once and a row is not
    // compared with itself. The line names the later of the two rows, usually the one just added.
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            if (rows[i].key && rows[j].key && std::strcmp(rows[i].key, rows[j].key) == 0)
                out.push_back(row_name(rows[i]) + ": key given twice");
            // A model has to be unique as well as a key, because misordered maps each model's
            // table to one row: a second row on the same model would take the first one's entry.
            // Models are compared for keyless rows too, since a model is given in every row.
            if (std::strcmp(rows[i].model, rows[j].model) == 0) out.push_back(row_name(rows[i]) + ": model given twice");
        }
    // every reference names a carried table
    for (const Table &t : rows) {
        // The target is looked up among the `rows` passed in and not in kTables, so a list under
        // test must hold the tables its own checks refer to.
        for (const TableCheck &c : t.checks)
            for (auto &[field, target] : c.refs)
                if (!is_key(target))
                    out.push_back(row_name(t) + ": check of " + field + " names no table " + target);
        // The `listed` references are held to the same rule as those of the checks: a misspelt
        // target would name a table that no file section can supply.
        for (auto &[field, target] : t.listed)
            if (!is_key(target)) out.push_back(row_name(t) + ": listed reference " + field + " names no table " + target);
    }
    // one row per place of each order
    const std::pair<int Table::*, const char *> orders[] = {
        {&Table::delete_at, "delete order"}, {&Table::insert_at, "insert order"},
        {&Table::core_insert_at, "core insert order"}, {&Table::core_delete_at, "core delete order"}};
    // Testing rows[i] for a place above zero is enough: if the two places are equal, rows[j] has
    // one too. Rows left out of an order share the value zero there and are not a clash. Three
    // rows on one place make three pairs and so three lines.
    for (auto &[place, order] : orders)
        for (size_t i = 0; i < rows.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (rows[i].*place > 0 && rows[i].*place == rows[j].*place)
                    out.push_back(row_name(rows[i]) + ": place " + std::to_string(rows[i].*place) + " of the " + order +
                                  " is " + row_name(rows[j]) + "'s");
    // a carried table has its places in a total restore's delete and insert
    // orders, a table only emptied its place in the delete order
    for (const Table &t : rows) {
        // A delete place is asked of the keyless row too, as being emptied is what it is listed
        // for.
        if (t.delete_at <= 0) out.push_back(row_name(t) + ": no place in the delete order");
        // The insert place is asked only where there is a key, since without one there are no rows
        // to put back. MobilePairingToken, with delete_at 210 and no insert_at, passes both tests.
        if (t.key && t.insert_at <= 0) out.push_back(row_name(t) + ": no place in the insert order");
    }
    // a table the JSON restore writes it empties first; one it only empties
    // needs no place among those it writes
    for (const Table &t : rows)
        if (t.core_insert_at > 0 && t.core_delete_at <= 0) out.push_back(row_name(t) + ": no place in the core delete order");
    // one row per place of each section; a carried table has its place
    for (Names Table::*sections : {&Table::total, &Table::partial})
        for (size_t i = 0; i < rows.size(); ++i) {
            const Table &t = rows[i];
            // Without a section_at the row would have zero and section_tables would sort it to the
            // front of its section, whatever it refers to. A row in no section, such as
            // sync_peer_epochs, needs no such place.
            if (!(t.*sections).empty() && t.section_at <= 0) out.push_back(row_name(t) + ": no place among its sections' tables");
            // Two rows may share a section_at as long as no section carries both, so the clash is
            // judged section by section. A pair sharing several sections gets a line for each: if
            // expenses and lab_payments had the same place, "labs" and "expenses" would be
            // reported for the total list and again for the partial one, four lines in all.
            for (size_t j = 0; j < i; ++j)
                for (const char *section : t.*sections)
                    if (names(rows[j].*sections, section) && rows[j].section_at == t.section_at && t.section_at > 0)
                        out.push_back(row_name(t) + ": place " + std::to_string(t.section_at) + " of section " + section +
                                      " is " + row_name(rows[j]) + "'s");
        }
    // the checks: in sections carrying the table; one message per place
    std::vector<std::pair<int, const char *>> placed;
    // Gathers place and message of the total checks from the whole list before comparing, because
    // the rule holds across tables and not merely within one row.
    for (const Table &t : rows)
        for (const TableCheck &c : t.checks) {
            // A check named for a partial section its table is not part of would test rows that
            // the section does not bring. The order of the names is free:
            // post_procedure_instruction_templates lists its two sections one way in `partial` and
            // the other way in its check.
            for (const char *section : c.partial)
                if (!names(t.partial, section))
                    out.push_back(row_name(t) + ": check in partial section " + section + " that does not carry it");
            if (c.total_at > 0) placed.emplace_back(c.total_at, c.message);
        }
    for (size_t i = 0; i < placed.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            // Place and message must be equal together or differ together. The same message at
            // place 80 in three tables is right, since total_checks makes one check of them. A
            // different message at 80 would be lost in that merge, and the same message at 80 and
            // 85 would give two checks telling the user the same thing.
            bool same_place = placed[i].first == placed[j].first;
            bool same_message = std::strcmp(placed[i].second, placed[j].second) == 0;
            // Exactly one of the two holds at this point, so same_place alone decides the wording.
            // In the second case the place of the earlier check is printed first, which need not
            // be the smaller number.
            if (same_place != same_message)
                out.push_back(std::string(same_place ? "total check place " + std::to_string(placed[i].first) +
                                                           " holds two messages: "
                                                     : "one message at total check places " +
                                                           std::to_string(placed[j].first) + " and " +
                                                           std::to_string(placed[i].first) + ": ") +
                              placed[i].second);
        }
    // Compares every partial check with every other, also within one row, because partial_checks
    // joins equal messages of a section and keeps the first one's with_database. The address test
    // keeps a check from meeting itself. Both directions are walked, so a disagreement appears
    // twice, once from each side, and once more per further section the two share.
    for (const Table &t : rows)
        for (const TableCheck &c : t.checks)
            for (const Table &u : rows)
                for (const TableCheck &d : u.checks)
                    for (const char *section : c.partial)
                        if (&c != &d && names(d.partial, section) && std::strcmp(c.message, d.message) == 0 &&
                            c.with_database != d.with_database)
                            out.push_back(row_name(t) + ": check of section " + section +
                                          " reads the database where its message's other check does not");
    return out;
}

// Runs problems() on the real rows and raises when it finds something. It needs no models, so it
// can be called before they are imported, though raising a Python error needs the interpreter.
void require_consistent() {
    std::vector<std::string> found = problems(kTables);
    if (found.empty()) return;
    // A heading is put in front because the lines of problems() start with a row's name; the lines
    // handed to refuse_lines already carry "backup catalogue:" themselves.
    std::string text = "backup catalogue contradicts itself:";
    for (const std::string &line : found) text += "\n  " + line;
    sup::raise_runtime_error(text);
}

// Compares the rows with the tables the models declare and returns a line for each table whose
// treatment nobody has stated. `models` must offer every model named in kTables as an attribute; a
// missing one raises AttributeError before any line is returned. The steps build on each other:
// the set of bound tables is filled first, then used to find composite references, then to tell
// which tables know a patient by uid alone.
std::vector<std::string> unsaid_patient_tables(py::handle models) {
    // The metadata is reached through the Patient model, so the tables seen are those registered
    // on it at this moment. A model imported later is not judged, so the call belongs after the
    // models are loaded.
    py::object metadata = models.attr("Patient").attr("__table__").attr("metadata");
    py::set rowed;     // the table names of the rows' models
    py::set uid_kept;  // ... of those whose rows say uid_kept
    // Keyless rows are included: a table that is only emptied has had its treatment stated and
    // must not be reported as forgotten.
    for (const Table &t : kTables) {
        py::object name = models.attr(t.model).attr("__table__").attr("name");
        rowed.add(name);
        if (t.uid_kept) uid_kept.add(name);
    }
    py::set listed;
    for (const NotCarried &n : kNotCarried) listed.add(py::str(n.table));
    std::vector<std::string> out;
    py::set bound;  // referenced tables come first
    py::list bound_tables = patient_bound_tables(metadata);
    for (py::handle table : bound_tables) {
        py::object name = table.attr("name");
        // A patient's table must be accounted for in one of two ways: a row in kTables or an entry
        // in kNotCarried. A new model with a reference to patients is in neither, so it is stopped
        // here until someone decides what a backup does with it.
        if (!rowed.contains(name) && !listed.contains(name))
            out.push_back("backup catalogue: table " + sup::utf8(name) + " holds a patient's rows (by " +
                          patient_column(table, metadata, bound) +
                          ") but has no row: add its row (key, model, sections and places) to the catalogue's rows, "
                          "or list the table among those not carried with its reason");
        // Added after the table's own line is made, so a reference from the table to itself is not
        // quoted as the column that ties it to a patient. Tables that come later find it in the
        // set and can be explained through it.
        bound.add(name);
    }
    // a reference of several columns to a patient table: the restores, the
    // merge and the permanent deletion read a reference one column at a time
    for (py::handle table : bound_tables)
        for (const std::string &line : composite_patient_references(table, bound)) out.push_back(line);
    // a table naming a patient by uid alone is no patient table to the merge,
    // the deletion or the restores' placement: only a network record kept as
    // it is does so, and its row says it
    py::set by_uid_alone;
    // Walks the whole metadata and not just the rows, so a table unknown to the catalogue is
    // caught as well if it names a patient by uid.
    for (py::handle table : metadata.attr("sorted_tables")) {
        py::object name = table.attr("name");
        // A table that also has a reference to follow is treated through that reference, and its
        // uid column needs no word here. The patient table is excluded by name because its own uid
        // is no mention of another row.
        if (bound.contains(name) || sup::str_eq(name, "patient")) continue;
        std::string column = patient_uid_column(table);
        if (column.empty()) continue;
        by_uid_alone.add(name);
        // Also true for a table with no row at all, since the set is filled from rows. Such a
        // table needs a row with uid_kept, or a patient_id by which it becomes a bound table.
        if (!uid_kept.contains(name))
            out.push_back("backup catalogue: table " + sup::utf8(name) + " names a patient by " + column +
                          " alone, which only a network record kept as it is does: its row must say uid_kept (a "
                          "merge then leaves its uid and a permanent deletion its rows), or the table names its "
                          "patient by patient_id to follow them");
    }
    for (const Table &t : kTables) {
        py::object name = models.attr(t.model).attr("__table__").attr("name");
        // The reverse of the test above, so that the flag and the columns cannot drift apart. A
        // row with uid_kept is reported if its uid column was renamed or dropped, and also if the
        // table gained a reference to a patient's table, since it then left the set of those bound
        // by uid alone.
        if (t.uid_kept && !by_uid_alone.contains(name))
            out.push_back("backup catalogue: table " + sup::utf8(name) +
                          " says uid_kept but does not name a patient by uid alone");
    }
    for (const NotCarried &n : kNotCarried) {
        // Having a row is tested first and the two cases exclude each other, so an entry gets at
        // most one line. An entry for a table that was removed from the models falls in the second
        // case, because it is no longer among the bound tables.
        if (rowed.contains(py::str(n.table)))
            out.push_back(std::string("backup catalogue: table ") + n.table +
                          " is listed as not carried but has a row");
        else if (!bound.contains(py::str(n.table)))
            out.push_back(std::string("backup catalogue: table ") + n.table +
                          " is listed as not carried but holds no patient's rows");
    }
    return out;
}

namespace {

// The load's refusal: every line found, one RuntimeError; nothing found, nothing raised.
void refuse_lines(const std::vector<std::string> &found) {
    // Returning on an empty list is what lets the require_ functions be called unconditionally at
    // load.
    if (found.empty()) return;
    std::string text;
    // The break goes before each line but the first, so the message neither starts nor ends with
    // an empty line.
    for (const std::string &line : found) text += (text.empty() ? "" : "\n") + line;
    sup::raise_runtime_error(text);
}

}  // namespace

// Raises where unsaid_patient_tables merely returns, so a caller wanting to look at the lines uses
// that one and a caller wanting to stop the load uses this one.
void require_patient_tables_rowed(py::handle models) { refuse_lines(unsaid_patient_tables(models)); }

// Reads the foreign keys the models declare and checks that the hand-written places respect them.
// For a table A referring to B, A must be deleted before B and inserted after it, otherwise a
// database that enforces foreign keys would refuse the step. The references come from the columns
// and not from `checks` or `listed`, so one that no row mentions is still judged.
std::vector<std::string> misordered(py::handle models) {
    // Maps to an index and not to a pointer, because a Python dict can hold the number as it is
    // and the same index then serves both kTables and `tables`.
    py::dict row_of;  // table full name -> index of its row
    std::vector<py::object> tables;
    for (size_t i = 0; i < kTables.size(); ++i) {
        tables.push_back(models.attr(kTables[i].model).attr("__table__"));
        // The full name includes the schema where there is one, which is the form the foreign
        // keys' targets are given in below. The plain name would miss a table in a schema.
        row_of[tables.back().attr("fullname")] = py::int_(i);
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < kTables.size(); ++i) {
        const Table &a = kTables[i];
        // Kept per referring table. Two columns to the same table, such as left_patient_id and
        // right_patient_id to patients, would give the same advice twice, so the first column met
        // speaks for both.
        std::vector<size_t> seen;  // a second reference to one table says nothing new
        py::object columns = tables[i].attr("columns");
        for (py::handle column : columns)
            for (py::handle fk : column.attr("foreign_keys")) {
                // "table.column", the table schema-qualified where it has a schema
                std::string target = sup::utf8(fk.attr("target_fullname"));
                // Cuts at the last dot, which takes off the column alone: "patient.id" becomes
                // "patient", and a target "main.patient.id" would become "main.patient". Cutting
                // at the first dot would leave just the schema.
                target = target.substr(0, target.rfind('.'));
                py::object at = row_of.attr("get")(py::str(target));
                // Without a row there is no place to compare with. Whether such a table ought to
                // have one is settled by unsaid_patient_tables, for those holding a patient's
                // rows.
                if (at.is_none()) continue;  // a table no row has
                size_t j = at.cast<size_t>();
                // A table referring to itself, as a movement does to the movement it reverses,
                // cannot stand before or after itself, so its reference sets no order between
                // tables.
                if (j == i || std::find(seen.begin(), seen.end(), j) != seen.end()) continue;
                seen.push_back(j);
                const Table &b = kTables[j];
                // The common start of both lines is made once; a pair that is wrong in both orders
                // gives two lines, one with the advice for each number.
                std::string refers = "backup catalogue: " + row_name(a) + " refers to " + row_name(b) + " by " +
                                     sup::utf8(column.attr("name"));
                // Both places must be above zero, so a table missing from the order is not taken
                // for the first one in it. payments at 600 against invoices at 810 passes. Equal
                // places are not reported here, as problems() already does that.
                if (a.delete_at > 0 && b.delete_at > 0 && a.delete_at > b.delete_at)
                    out.push_back(refers + " but is deleted after it (delete_at " + std::to_string(a.delete_at) +
                                  ", " + std::to_string(b.delete_at) + "): give " + row_name(a) +
                                  " a delete_at below " + std::to_string(b.delete_at) +
                                  " (a referring table is deleted first)");
                // The opposite direction from the test above: payments at 330 against invoices at
                // 310 passes, and a payments place of 305 would be reported with the advice to go
                // above 310. A row that is only emptied has no insert_at and is passed over here,
                // while its delete_at was still compared.
                if (a.insert_at > 0 && b.insert_at > 0 && a.insert_at < b.insert_at)
                    out.push_back(refers + " but is inserted before it (insert_at " + std::to_string(a.insert_at) +
                                  ", " + std::to_string(b.insert_at) + "): give " + row_name(a) +
                                  " an insert_at above " + std::to_string(b.insert_at) +
                                  " (a referred table is inserted first)");
            }
    }
    return out;
}

// Raises one RuntimeError with the lines of misordered. It assumes that the models can already
// resolve the tables their foreign keys name, so it belongs after the last of them is imported.
void require_ordered(py::handle models) { refuse_lines(misordered(models)); }

// Builds a dict from backup key to model class, in the order of kTables, which is neither the
// delete nor the insert order; for those in_order is needed. The keyless row has no entry. A model
// missing from `models` raises AttributeError, so a partly filled dict is not returned.
py::dict backup_models(py::handle models) {
    py::dict out;
    for (const Table &t : kTables)
        if (t.key) out[py::str(t.key)] = models.attr(t.model);
    return out;
}

// Returns, for each carried table that refers to the patient table directly, a tuple of its model
// and the names of the referring columns. A table with two such columns gives one tuple with both.
// A table tied to a patient just through another table has no column to list and is left out, so a
// caller must reach those rows by way of the table between.
py::list patient_tables(py::handle models) {
    py::object patients = py::none();
    // Keyed by the table's name and not by the backup key, since the loop below starts from the
    // metadata's tables and has to find the model from there.
    py::dict carried;  // table name -> model class
    for (const Table &t : kTables) {
        if (!t.key) continue;
        py::object model = models.attr(t.model);
        if (std::strcmp(t.key, "patients") == 0) patients = model.attr("__table__");
        carried[model.attr("__table__").attr("name")] = model;
    }
    py::list out;
    // Reached with None if no row has the key "patients". The list is then empty and no error is
    // raised, so renaming that key would quietly leave callers with no tables.
    if (patients.is_none()) return out;
    py::object metadata = patients.attr("metadata");
    py::object patient_name = patients.attr("name");
    for (py::handle table : patient_bound_tables(metadata)) {
        // dict.get answers None for a table without a carried row, as for one listed in
        // kNotCarried, and the next line skips it.
        py::object model = carried.attr("get")(table.attr("name"));
        // The patient table is skipped by identity, so a reference from it to itself would not
        // make it one of its own dependants.
        if (model.is_none() || table.is(patients)) continue;
        py::list columns;
        for (py::handle ref : table_references(table, metadata))
            if (sup::equals(ref[py::int_(1)], patient_name)) columns.append(ref[py::int_(0)]);
        // Columns are collected first and the tuple added after, so a table appears once however
        // many of its columns name a patient, and not at all if none does.
        if (py::len(columns) > 0) out.append(py::make_tuple(model, py::tuple(columns)));
    }
    return out;
}

}  // namespace restore
