// JSON backup restore in process: replace the core tables in one unit of
// work, keep the password hashes, the number blocks with their settings and
// the signed-in user, then reconcile, stamp, audit and drop cached reads.
#include "gk.hpp"

namespace gk {

namespace {

struct TableSpec {
    const char *key;
    const char *model;
};

const TableSpec kInsertion[] = {
    {"system_settings", "SystemSetting"},
    {"roles", "Role"},
    {"users", "User"},
    {"role_permissions", "RolePermission"},
    {"user_roles", "UserRole"},
    {"patient_file_number_blocks", "PatientFileNumberBlock"},
    {"patients", "Patient"},
    {"patient_file_number_ledger", "PatientFileNumberLedger"},
    {"patient_file_aliases", "PatientFileAlias"},
    {"patient_duplicate_candidates", "PatientDuplicateCandidate"},
    {"patient_merge_records", "PatientMergeRecord"},
    {"patient_change_requests", "PatientChangeRequest"},
    {"appointments", "Appointment"},
    {"tooth_entries", "ToothEntry"},
    {"diagnosis_records", "DiagnosisRecord"},
    {"treatment_plan_items", "TreatmentPlanItem"},
    {"price_list", "PriceItem"},
    {"invoices", "Invoice"},
    {"invoice_items", "InvoiceItem"},
    {"payments", "Payment"},
    {"lab_vendors", "LabVendor"},
    {"expenses", "Expense"},
    {"lab_payments", "LabPayment"},
};

// Children before the rows they refer to.
const char *const kDeletion[] = {
    "PatientChangeRequest", "PatientMergeRecord", "PatientDuplicateCandidate", "PatientFileAlias",
    "PatientFileNumberLedger", "PatientFileNumberBlock", "InvoiceItem", "Payment", "LabPayment", "Appointment",
    "TreatmentPlanItem", "DiagnosisRecord", "ToothEntry", "Expense", "LabVendor", "UserRole", "RolePermission",
    "Invoice", "Attachment", "AuditLog", "Patient", "PriceItem", "User", "Role", "SystemSetting",
};

const char *const kBlocksKey = "patient_file_number_blocks";
const char *const kKeptPrefix = "enterprise.v14.";

py::object json_dump_row(py::handle row) {
    if (PyObject_HasAttrString(row.ptr(), "model_dump")) {
        py::dict kw;
        kw["mode"] = "json";
        return call_kw(row.attr("model_dump"), kw);
    }
    return row.attr("dict")();
}

py::object text_or_empty_if_none(py::handle v) {
    if (v.is_none()) return py::str("");
    return sup::to_str(v);
}

// The error's own text; for a failed statement the driver's message, without
// the statement and its bound parameters (they may carry password hashes).
py::str failure_text(const py::error_already_set &e) {
    py::object value = e.value();
    if (sup::error_matches(e, g_statement_error.get())) {
        py::object orig = attr_or(value, "orig", Py_None);
        if (!orig.is_none()) return sup::to_str(orig);
        py::object message = attr_or(value, "args", Py_None);
        if (sup::truthy(message)) return sup::to_str(message[py::int_(0)]);
    }
    return sup::to_str(value);
}

}  // namespace

py::object restore_json_backup(py::handle session, py::handle payload, py::handle actor) {
    py::object invalidate = sup::import("app.cache", "invalidate_restored_data_caches");
    py::object tables = is_mapping(payload) ? payload.attr("get")("tables") : py::none();
    if (tables.is_none() || !is_mapping(tables)) http_error(400, "ملف النسخة الاحتياطية غير صالح");
    int blocks_present = PySequence_Contains(tables.ptr(), py::str(kBlocksKey).ptr());
    if (blocks_present < 0) throw py::error_already_set();
    bool keep_blocks = !blocks_present;
    py::object select = G("select");

    py::list kept;
    if (keep_blocks) {
        try {
            py::list found;
            for (py::handle row : exec_all(session, select(G("SystemSetting")))) {
                py::str key = sup::str_or_empty(attr_or(row, "key", Py_None));
                if (sup::startswith(key, py::str(kKeptPrefix))) found.append(json_dump_row(row));
            }
            kept = found;
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            kept = py::list();
        }
    }

    py::object snapshot = sup::truthy(actor) ? G("snapshot_auth_session_user")(session, actor) : py::object(py::dict());
    // read now: after the deletion the actor's row may be gone from the session
    py::object actor_id = sup::truthy(actor) ? attr_or(actor, "id", Py_None) : py::none();

    py::dict by_username, by_email;
    try {
        py::dict users_map, emails_map;
        for (py::handle u : exec_all(session, select(G("User")))) {
            py::str uk = txt_lower(attr_or(u, "username", Py_None));
            py::str ek = txt_lower(attr_or(u, "email", Py_None));
            py::str hash = txt(attr_or(u, "password_hash", Py_None));
            if (empty(hash)) continue;
            if (!empty(uk)) users_map[uk] = hash;
            if (!empty(ek)) emails_map[ek] = hash;
        }
        by_username = users_map;
        by_email = emails_map;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }

    try {
        py::object blocks_model = G("PatientFileNumberBlock");
        py::object del = G("delete");
        for (const char *name : kDeletion) {
            py::object model = G(name);
            if (keep_blocks && model.ptr() == blocks_model.ptr()) continue;
            session.attr("exec")(del(model));
        }

        py::dict restored;
        py::object user_model = G("User");
        py::object build = G("_model_from_backup_row");
        py::object add = session.attr("add");
        for (const TableSpec &table : kInsertion) {
            py::object model = G(table.model);
            py::object rows = tables.attr("get")(table.key);
            long long count = 0;
            if (sup::truthy(rows)) {
                for (py::handle entry : rows) {
                    if (!is_mapping(entry)) continue;
                    py::object row = py::reinterpret_borrow<py::object>(entry);
                    if (model.ptr() == user_model.ptr() && empty(txt(row.attr("get")("password_hash")))) {
                        py::str uk = txt_lower(row.attr("get")("username"));
                        py::str ek = txt_lower(row.attr("get")("email"));
                        py::object hash = by_username.attr("get")(uk);
                        if (!sup::truthy(hash)) hash = by_email.attr("get")(ek);
                        if (sup::truthy(hash)) {
                            py::dict copy = py::reinterpret_steal<py::dict>(sup::check(PyDict_New()));
                            if (PyDict_Update(copy.ptr(), row.ptr()) < 0) throw py::error_already_set();
                            copy["password_hash"] = hash;
                            row = copy;
                        }
                    }
                    add(build(model, row));
                    ++count;
                }
            }
            session.attr("flush")();
            restored[table.key] = count;
        }
        session.attr("commit")();

        py::object sync = G("_sync_postgres_sequence");
        for (const TableSpec &table : kInsertion) sync(session, G(table.model));

        if (keep_blocks) {
            py::object setting_model = G("SystemSetting");
            for (py::handle s : kept) {
                py::str key = sup::strip(text_or_empty_if_none(s.attr("get")("key")));
                if (empty(key)) continue;
                py::object value = text_or_empty_if_none(s.attr("get")("value"));
                py::object row = session.attr("get")(setting_model, key);
                if (row.is_none()) {
                    py::dict kw;
                    kw["key"] = key;
                    kw["value"] = value;
                    row = call_kw(setting_model, kw);
                } else {
                    row.attr("value") = value;
                }
                session.attr("add")(row);
            }
            restored["v14_target_state_preserved"] = true;
            restored["v14_settings_preserved"] = py::int_(kept.size());
            session.attr("commit")();
        }

        py::object reconcile = sup::import("app.services.chartroll", "reconcile_patient_master_foundation");
        py::object counts = reconcile(session);
        py::object updated = py::int_(0);
        if (is_mapping(counts)) {
            updated = counts.attr("get")("updated", 0);
            if (updated.is_none()) updated = py::int_(0);
        }
        restored["enterprise_v14_patient_reconcile"] = updated;
        session.attr("commit")();

        G("set_setting")(session, "system.last_manual_restore_at", sup::iso_datetime(G("utc_now_naive")()));
        session.attr("commit")();

        py::object kept_user = sup::truthy(snapshot) ? G("preserve_auth_session_user")(session, snapshot) : py::none();

        py::object audit_actor = py::none();
        py::object kept_row = is_mapping(kept_user) ? kept_user.attr("get")("user") : py::none();
        if (!kept_row.is_none() && sup::truthy(attr_or(kept_row, "id", Py_None)))
            audit_actor = sup::to_int(kept_row.attr("id"));
        else if (sup::truthy(actor_id))
            audit_actor = actor_id;

        py::object auth_session = is_mapping(kept_user) ? kept_user.attr("get")("auth_session") : py::none();
        bool preserved = sup::truthy(kept_user) && sup::truthy(auth_session);

        py::dict meta;
        meta["kind"] = "json";
        meta["restored"] = restored;
        meta["attachments_skipped"] = true;
        meta["audit_skipped"] = true;
        meta["session_preserved"] = preserved;
        G("audit")(session, audit_actor, "restore", "system", py::none(), meta);

        invalidate();

        py::dict result;
        result["ok"] = true;
        result["restored"] = restored;
        result["attachments_skipped"] = true;
        result["audit_skipped"] = true;
        result["session_preserved"] = preserved;
        result["auth_session"] = auth_session;
        return result;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e) || is_http_exception(e)) throw;
        py::str reason = failure_text(e);
        session.attr("rollback")();
        http_error(400, py::reinterpret_steal<py::object>(sup::check(
                            PyUnicode_Concat(sup::text("تعذر استرجاع النسخة الاحتياطية: ").ptr(), reason.ptr()))));
    }
}

}  // namespace gk
