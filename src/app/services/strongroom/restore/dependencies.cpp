// Reference checks run before a restore writes anything. A total backup must
// satisfy every reference with its own rows; a partial section may also lean
// on rows already in the target database, check by check. A check passes
// silently or raises one ValueError listing, once each and in check order,
// the kinds of reference that are broken.
#include "restore.hpp"

#include <sup/idsequence.hpp>

#include <vector>

namespace strongroom {

namespace {

const char *const kInvalidTotal = "ملف النسخة الاحتياطية الكاملة غير صالح";
const char *const kInvalidPartial = "ملف النسخة الاحتياطية الجزئية غير صالح";
const char *const kInventoryHead = "بيانات المخزون داخل النسخة الاحتياطية تحتوي مراجع ناقصة أو غير متسقة: ";

struct Ref {
    const char *table, *field, *target;
};

struct Check {
    std::vector<Ref> refs;
    const char *message;
    bool with_database = true;  // partial checks: may the target database satisfy it
};

const std::vector<Ref> kPayrollRefs = {
    {"doctor_payroll_profiles", "doctor_user_id", "users"},
    {"doctor_payroll_profiles", "updated_by_user_id", "users"},
    {"doctor_payroll_adjustments", "doctor_user_id", "users"},
    {"doctor_payroll_adjustments", "created_by_user_id", "users"},
    {"doctor_payroll_adjustments", "reversed_by_user_id", "users"},
    {"doctor_payroll_payments", "doctor_user_id", "users"},
    {"doctor_payroll_payments", "created_by_user_id", "users"},
    {"doctor_payroll_payments", "reversed_by_user_id", "users"},
};

const std::vector<Check> &total_checks() {
    static const std::vector<Check> checks = {
        {{{"role_permissions", "role_id", "roles"}}, "ملف النسخة الاحتياطية يحتوي صلاحيات مرتبطة بأدوار غير موجودة داخله."},
        {{{"user_roles", "user_id", "users"}, {"user_roles", "role_id", "roles"}},
         "ملف النسخة الاحتياطية يحتوي ربط أدوار غير متسق."},
        {{{"internal_messages", "sender_user_id", "users"}, {"internal_messages", "recipient_user_id", "users"}},
         "بعض الرسائل الداخلية مرتبطة بمستخدمين غير موجودين داخل الملف."},
        {{{"internal_chat_states", "owner_user_id", "users"}, {"internal_chat_states", "peer_user_id", "users"}},
         "بعض حالات المحادثات الداخلية مرتبطة بمستخدمين غير موجودين داخل الملف."},
        {{{"user_presence", "user_id", "users"}}, "بعض سجلات حالة الاتصال مرتبطة بمستخدمين غير موجودين داخل الملف."},
        {{{"appointments", "patient_id", "patients"}}, "بعض المواعيد مرتبطة بمرضى غير موجودين داخل الملف."},
        {{{"appointments", "doctor_user_id", "users"}}, "بعض المواعيد مرتبطة بمستخدمين/أطباء غير موجودين داخل الملف."},
        {{{"tooth_entries", "patient_id", "patients"},
          {"diagnosis_records", "patient_id", "patients"},
          {"treatment_plan_items", "patient_id", "patients"}},
         "بعض بيانات الخطة العلاجية مرتبطة بمرضى غير موجودين داخل الملف."},
        {{{"diagnosis_records", "doctor_user_id", "users"}, {"treatment_plan_items", "doctor_user_id", "users"}},
         "بعض عناصر الخطة العلاجية مرتبطة بمستخدمين غير موجودين داخل الملف."},
        {{{"treatment_plan_items", "price_item_id", "price_list"}},
         "بعض عناصر الخطة العلاجية مرتبطة بخدمات غير موجودة داخل ملف النسخة الاحتياطية."},
        {{{"invoices", "patient_id", "patients"}}, "بعض الفواتير مرتبطة بمرضى غير موجودين داخل الملف."},
        {{{"invoice_items", "invoice_id", "invoices"}}, "بعض بنود الفواتير مرتبطة بفواتير غير موجودة داخل الملف."},
        {{{"payments", "invoice_id", "invoices"}}, "بعض المدفوعات مرتبطة بفواتير غير موجودة داخل الملف."},
        {{{"prescriptions", "patient_id", "patients"}}, "بعض الوصفات مرتبطة بمرضى غير موجودين داخل الملف."},
        {{{"prescriptions", "doctor_user_id", "users"}}, "بعض الوصفات مرتبطة بمستخدمين غير موجودين داخل الملف."},
        {{{"prescriptions", "treatment_plan_item_id", "treatment_plan_items"}},
         "بعض الوصفات مرتبطة ببنود علاج غير موجودة داخل الملف."},
        {{{"prescription_items", "prescription_id", "prescriptions"}},
         "بعض عناصر الوصفات مرتبطة بوصفات غير موجودة داخل الملف."},
        {{{"prescription_items", "drug_template_id", "drug_templates"},
          {"prescription_items", "category_id", "prescription_categories"}},
         "بعض عناصر الوصفات مرتبطة بأدوية أو تصنيفات غير موجودة داخل الملف."},
        {{{"post_procedure_instruction_templates", "created_by_user_id", "users"}},
         "بعض قوالب تعليمات ما بعد الإجراء مرتبطة بمستخدمين غير موجودين داخل الملف."},
        {{{"prescription_aftercare_items", "prescription_id", "prescriptions"}},
         "بعض تعليمات ما بعد الإجراء مرتبطة بروشتات غير موجودة داخل الملف."},
        {{{"prescription_aftercare_items", "template_id", "post_procedure_instruction_templates"}},
         "بعض تعليمات ما بعد الإجراء مرتبطة بقوالب غير موجودة داخل الملف."},
        {{{"patient_family_links", "left_patient_id", "patients"}, {"patient_family_links", "right_patient_id", "patients"}},
         "بعض روابط الملفات العائلية مرتبطة بمرضى غير موجودين داخل الملف."},
        {{{"whatsapp_campaigns", "actor_user_id", "users"}}, "بعض حملات واتساب مرتبطة بمستخدمين غير موجودين داخل الملف."},
        {{{"whatsapp_message_logs", "appointment_id", "appointments"}},
         "بعض سجلات واتساب مرتبطة بمواعيد غير موجودة داخل الملف."},
        {{{"whatsapp_message_logs", "patient_id", "patients"}}, "بعض سجلات واتساب مرتبطة بمرضى غير موجودين داخل الملف."},
        {{{"whatsapp_message_logs", "actor_user_id", "users"}, {"whatsapp_message_logs", "campaign_id", "whatsapp_campaigns"}},
         "بعض سجلات واتساب مرتبطة بمستخدمين أو حملات غير موجودة داخل الملف."},
        {{{"attachments", "patient_id", "patients"}}, "بعض المرفقات مرتبطة بمرضى غير موجودين داخل الملف."},
        {{{"audit_log", "actor_user_id", "users"}}, "بعض سجلات المراجعة مرتبطة بمستخدمين غير موجودين داخل الملف."},
        {kPayrollRefs, "بعض بيانات الرواتب مرتبطة بأطباء أو مستخدمين غير موجودين داخل الملف."},
    };
    return checks;
}

const std::vector<Ref> &inventory_refs() {
    static const std::vector<Ref> refs = {
        {"inventory_material_variants", "material_id", "inventory_materials"},
        {"inventory_warehouse_stocks", "warehouse_id", "inventory_warehouses"},
        {"inventory_warehouse_stocks", "variant_id", "inventory_material_variants"},
        {"inventory_batches", "warehouse_id", "inventory_warehouses"},
        {"inventory_batches", "variant_id", "inventory_material_variants"},
        {"inventory_batches", "supplier_id", "inventory_suppliers"},
        {"inventory_movements", "source_warehouse_id", "inventory_warehouses"},
        {"inventory_movements", "destination_warehouse_id", "inventory_warehouses"},
        {"inventory_movements", "actor_user_id", "users"},
        {"inventory_movements", "reversed_movement_id", "inventory_movements"},
        {"inventory_movement_lines", "movement_id", "inventory_movements"},
        {"inventory_movement_lines", "variant_id", "inventory_material_variants"},
        {"inventory_movement_lines", "source_batch_id", "inventory_batches"},
        {"inventory_movement_lines", "destination_batch_id", "inventory_batches"},
        {"inventory_stock_counts", "warehouse_id", "inventory_warehouses"},
        {"inventory_stock_counts", "created_by_user_id", "users"},
        {"inventory_stock_counts", "completed_by_user_id", "users"},
        {"inventory_stock_count_lines", "stock_count_id", "inventory_stock_counts"},
        {"inventory_stock_count_lines", "variant_id", "inventory_material_variants"},
        {"inventory_stock_count_lines", "batch_id", "inventory_batches"},
        {"inventory_stock_adjustments", "stock_count_id", "inventory_stock_counts"},
        {"inventory_stock_adjustments", "warehouse_id", "inventory_warehouses"},
        {"inventory_stock_adjustments", "variant_id", "inventory_material_variants"},
        {"inventory_stock_adjustments", "movement_id", "inventory_movements"},
        {"inventory_purchase_orders", "supplier_id", "inventory_suppliers"},
        {"inventory_purchase_orders", "destination_warehouse_id", "inventory_warehouses"},
        {"inventory_purchase_orders", "created_by_user_id", "users"},
        {"inventory_purchase_order_lines", "purchase_order_id", "inventory_purchase_orders"},
        {"inventory_purchase_order_lines", "variant_id", "inventory_material_variants"},
        {"inventory_purchase_order_receipts", "purchase_order_id", "inventory_purchase_orders"},
        {"inventory_purchase_order_receipts", "destination_warehouse_id", "inventory_warehouses"},
        {"inventory_purchase_order_receipts", "movement_id", "inventory_movements"},
        {"inventory_purchase_order_receipts", "expense_id", "expenses"},
        {"inventory_purchase_order_receipts", "created_by_user_id", "users"},
        {"inventory_purchase_order_receipt_lines", "receipt_id", "inventory_purchase_order_receipts"},
        {"inventory_purchase_order_receipt_lines", "purchase_order_line_id", "inventory_purchase_order_lines"},
        {"inventory_purchase_order_receipt_lines", "variant_id", "inventory_material_variants"},
        {"inventory_consumption_profiles", "variant_id", "inventory_material_variants"},
        {"inventory_branch_learning_states", "profile_id", "inventory_consumption_profiles"},
        {"inventory_learning_events", "stock_count_id", "inventory_stock_counts"},
        {"inventory_learning_events", "warehouse_id", "inventory_warehouses"},
        {"inventory_learning_events", "profile_id", "inventory_consumption_profiles"},
        {"inventory_learning_events", "variant_id", "inventory_material_variants"},
        {"inventory_learning_events", "actor_user_id", "users"},
        {"inventory_usagetallys", "warehouse_id", "inventory_warehouses"},
        {"inventory_usagetallys", "issue_movement_id", "inventory_movements"},
        {"inventory_usagetallys", "reversal_movement_id", "inventory_movements"},
    };
    return refs;
}

const std::vector<std::pair<const char *, std::vector<Check>>> &partial_checks() {
    const char *const tpl_users = "بعض قوالب تعليمات ما بعد الإجراء مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً.";
    static const std::vector<std::pair<const char *, std::vector<Check>>> checks = {
        {"patients",
         {{{{"patient_family_links", "left_patient_id", "patients"}, {"patient_family_links", "right_patient_id", "patients"}},
           "روابط الملفات العائلية داخل النسخة تشير إلى مرضى غير موجودين في نفس الملف.",
           false}}},
        {"appointments",
         {{{{"appointments", "patient_id", "patients"}}, "استيراد المواعيد يتطلب استيراد المرضى أولاً."},
          {{{"appointments", "doctor_user_id", "users"}},
           "بعض المواعيد مرتبطة بمستخدمين/أطباء غير موجودين. استورد المستخدمين أولاً."}}},
        {"treatment",
         {{{{"tooth_entries", "patient_id", "patients"},
            {"diagnosis_records", "patient_id", "patients"},
            {"treatment_plan_items", "patient_id", "patients"}},
           "استيراد الخطة العلاجية يتطلب وجود المرضى أولاً."},
          {{{"diagnosis_records", "doctor_user_id", "users"}, {"treatment_plan_items", "doctor_user_id", "users"}},
           "بعض عناصر الخطة العلاجية مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً."},
          {{{"treatment_plan_items", "price_item_id", "price_list"}},
           "بعض عناصر الخطة العلاجية مرتبطة بخدمات غير موجودة. استورد قائمة الأسعار أولاً."}}},
        {"communications",
         {{{{"internal_messages", "sender_user_id", "users"}, {"internal_messages", "recipient_user_id", "users"}},
           "استيراد المراسلات الداخلية يتطلب وجود المستخدمين أولاً."},
          {{{"internal_chat_states", "owner_user_id", "users"}, {"internal_chat_states", "peer_user_id", "users"}},
           "بعض حالات المحادثات الداخلية مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً."},
          {{{"user_presence", "user_id", "users"}},
           "بعض سجلات الاتصال الداخلي مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً."},
          {{{"whatsapp_campaigns", "actor_user_id", "users"}},
           "بعض حملات واتساب مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً."},
          {{{"whatsapp_message_logs", "appointment_id", "appointments"}},
           "بعض سجلات واتساب مرتبطة بمواعيد غير موجودة. استورد المواعيد أولاً."},
          {{{"whatsapp_message_logs", "patient_id", "patients"}},
           "بعض سجلات واتساب مرتبطة بمرضى غير موجودين. استورد المرضى أولاً."},
          {{{"whatsapp_message_logs", "actor_user_id", "users"}, {"whatsapp_message_logs", "campaign_id", "whatsapp_campaigns"}},
           "بعض سجلات واتساب مرتبطة بمستخدمين أو حملات غير موجودة. استورد المستخدمين أولاً."}}},
        {"labs",
         {{{{"expenses", "lab_id", "lab_vendors"}, {"lab_payments", "lab_id", "lab_vendors"}},
           "استيراد حسابات المعامل يتطلب وجود تعريفات المعامل داخل نفس الملف.",
           false},
          {{{"expenses", "related_patient_id", "patients"}},
           "بعض حركات المعامل مرتبطة بمرضى غير موجودين. استورد المرضى أولاً."},
          {{{"expenses", "charged_to_doctor_id", "users"}, {"lab_payments", "actor_user_id", "users"}},
           "بعض حركات أو دفعات المعامل مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً."},
          {{{"expenses", "related_treatment_plan_item_id", "treatment_plan_items"}},
           "بعض حركات المعامل مرتبطة ببنود علاج غير موجودة. استورد الخطة العلاجية أولاً."}}},
        {"payroll", {{kPayrollRefs, "استيراد الرواتب يتطلب وجود الأطباء والمستخدمين المرتبطين أولاً."}}},
        {"invoices", {{{{"invoices", "patient_id", "patients"}}, "استيراد الفواتير يتطلب وجود المرضى أولاً."}}},
        {"payments", {{{{"payments", "invoice_id", "invoices"}}, "استيراد المدفوعات يتطلب استيراد الفواتير أولاً."}}},
        {"prescriptions",
         {{{{"prescriptions", "patient_id", "patients"}}, "استيراد الوصفات يتطلب وجود المرضى أولاً."},
          {{{"prescriptions", "doctor_user_id", "users"}},
           "بعض الوصفات مرتبطة بمستخدمين غير موجودين. استورد المستخدمين أولاً."},
          {{{"prescriptions", "treatment_plan_item_id", "treatment_plan_items"}},
           "بعض الوصفات مرتبطة ببنود علاج غير موجودة. استورد الخطة العلاجية أولاً."},
          {{{"prescription_items", "drug_template_id", "drug_templates"},
            {"prescription_items", "category_id", "prescription_categories"}},
           "بعض عناصر الوصفات مرتبطة بأدوية غير موجودة. استورد الأدوية أولاً."},
          {{{"post_procedure_instruction_templates", "created_by_user_id", "users"}}, tpl_users},
          {{{"prescription_aftercare_items", "prescription_id", "prescriptions"}},
           "بعض تعليمات ما بعد الإجراء مرتبطة بروشتات غير موجودة داخل الملف.",
           false},
          {{{"prescription_aftercare_items", "template_id", "post_procedure_instruction_templates"}},
           "بعض تعليمات ما بعد الإجراء مرتبطة بقوالب غير موجودة داخل الملف.",
           false}}},
        {"medications", {{{{"post_procedure_instruction_templates", "created_by_user_id", "users"}}, tpl_users}}},
        {"users",
         {{{{"role_permissions", "role_id", "roles"}}, "ملف المستخدمين يحتوي صلاحيات مرتبطة بأدوار غير موجودة داخله.", false},
          {{{"user_roles", "user_id", "users"}, {"user_roles", "role_id", "roles"}},
           "ملف المستخدمين يحتوي ربط أدوار غير متسق.",
           false}}},
    };
    return checks;
}

// The rows of `table` in the document: its value iterated as it stands,
// mappings only.
template <class F>
void each_row(py::handle tables, const char *table, F &&f) {
    py::object value = tables.attr("get")(table);
    if (!sup::truthy(value)) return;
    for (py::handle row : value)
        if (is_mapping(row)) f(row);
}

py::dict payload_id_index(py::handle tables, const char *invalid_message) {
    py::dict index;
    if (!sup::truthy(tables)) return index;
    for (py::handle entry : tables.attr("items")()) {
        py::set ids;
        py::object value = entry[py::int_(1)];
        if (sup::truthy(value))
            for (py::handle row : value) {
                if (!is_mapping(row)) continue;
                py::object raw = row.attr("get")("id");
                py::object id;
                if (!sup::truthy(raw)) continue;
                if (!try_int(raw, id)) sup::raise_value_error(invalid_message);
                if (sup::compare_bool(id, py::int_(0), Py_GT)) ids.add(id);
            }
        index[entry[py::int_(0)]] = ids;
    }
    return index;
}

py::set copy_of(py::dict &index, const char *target) {
    py::object found = index.attr("get")(target);
    return found.is_none() ? py::set() : new_set(found);
}

// collect_missing: whether some row of ref.table names a target id outside
// `available`.
bool broken(py::handle tables, const Ref &ref, py::handle available) {
    bool out = false;
    each_row(tables, ref.table, [&](py::handle row) {
        if (out) return;
        py::object v = positive_int_or_zero(row.attr("get")(ref.field));
        if (sup::truthy(v) && !sup::contains(available, v)) out = true;
    });
    return out;
}

[[noreturn]] void refuse(py::list &problems) {
    py::list distinct;
    for (py::handle p : problems)
        if (!sup::contains(distinct, p)) distinct.append(p);
    sup::raise(PyExc_ValueError, join(" ", distinct));
}

py::object payload_id_index_fn(py::handle tables) { return payload_id_index(tables, kInvalidTotal); }

py::object existing_ids_for_table(py::handle session, py::handle table_key, py::handle ids) {
    sup::refuse_text_ids(ids, "ids");
    py::set wanted;
    if (sup::truthy(ids))
        for (py::handle item : ids) {
            py::object id = sup::int_or_zero(item);
            if (sup::compare_bool(id, py::int_(0), Py_GT)) wanted.add(id);
        }
    py::set found;
    if (py::len(wanted) == 0) return found;
    py::object model = G("_BACKUP_MODELS").attr("get")(table_key);
    if (model.is_none() || !py::hasattr(model, "id")) return found;
    py::list sorted_ids = new_list(wanted);
    sorted_ids.attr("sort")();
    py::object stmt = G("select")(model.attr("id")).attr("where")(model.attr("id").attr("in_")(sorted_ids));
    for (py::handle v : session.attr("execute")(stmt).attr("scalars")().attr("all")()) {
        py::object id = sup::to_int(v);
        if (sup::compare_bool(id, py::int_(0), Py_GT)) found.add(id);
    }
    return found;
}

py::object assert_total_fn(py::handle tables) {
    assert_total_backup_dependencies(tables);
    return py::none();
}

py::object assert_partial_fn(py::handle session, py::handle section, py::handle tables) {
    assert_partial_dependencies(session, section, tables);
    return py::none();
}

}  // namespace

void assert_total_backup_dependencies(py::handle tables) {
    py::dict index = payload_id_index(tables, kInvalidTotal);
    py::list problems;
    for (const Check &check : total_checks())
        for (const Ref &ref : check.refs)
            if (broken(tables, ref, copy_of(index, ref.target))) {
                problems.append(sup::text(check.message));
                break;
            }
    py::list inventory;
    for (const Ref &ref : inventory_refs())
        if (broken(tables, ref, copy_of(index, ref.target)))
            inventory.append(py::str(std::string(ref.table) + "." + ref.field + "->" + ref.target));
    if (sup::truthy(inventory))
        problems.append(joined_text({sup::text(kInventoryHead), join(", ", inventory[py::slice(0, 12, 1)])}));
    if (sup::truthy(problems)) refuse(problems);
}

void assert_partial_dependencies(py::handle session, py::handle section, py::handle tables) {
    py::list problems;
    for (const auto &[key, checks] : partial_checks()) {
        if (!sup::str_eq(section, key)) continue;
        py::dict index = payload_id_index(tables, kInvalidPartial);
        for (const Check &check : checks)
            for (const Ref &ref : check.refs) {
                py::set available = copy_of(index, ref.target);
                if (check.with_database) {
                    py::set candidates = new_set(available);
                    each_row(tables, ref.table, [&](py::handle row) {
                        py::object v = positive_int_or_zero(row.attr("get")(ref.field));
                        if (sup::truthy(v)) candidates.add(v);
                    });
                    available.attr("update")(existing_ids_for_table(session, py::str(ref.target), candidates));
                }
                if (broken(tables, ref, available)) {
                    problems.append(sup::text(check.message));
                    break;
                }
            }
    }
    if (sup::truthy(problems)) refuse(problems);
}

void register_dependencies(py::module_ &m) {
    sup::def(m, "_payload_id_index(tables)", &payload_id_index_fn);
    sup::def(m, "_existing_ids_for_table(session, table_key, ids)", &existing_ids_for_table);
    sup::def(m, "_assert_total_backup_dependencies(tables)", &assert_total_fn);
    sup::def(m, "_assert_partial_dependencies(session, section, tables)", &assert_partial_fn);
}

}  // namespace strongroom
