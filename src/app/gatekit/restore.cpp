// JSON backup restore in process: replace the core tables in one unit of
// work, keep the password hashes, the number blocks with their settings and
// the signed-in user, then reconcile, stamp, audit and drop cached reads.
//
// No row is left readable as another patient's: every other patient-bound
// table (found from the models' metadata) that the document carries under
// its backup key is emptied and refilled with the core tables, referring
// tables emptied first and filled last; the rows of the patient-bound tables
// it does not carry stay only where they still belong to the same patients
// (patientrows.hpp). The document's rows are written by the person their
// patient_uid names (shared/restore/rowperson.hpp): rows of patients the document lacks
// are left out and named in the warnings, never refused by a key. On
// PostgreSQL the patient-bound tables it rewrites or judges are locked for
// its whole transaction. Foreign keys are checked at the commit, once every
// table is whole. The id sequences end past every id the restore removed, so that
// a freed id is never handed to a new record.
#include "bulkrows.hpp"
#include "internal.hpp"
#include "patientrows.hpp"

#include <sup/db.hpp>
#include <shared/restore/catalogue.hpp>
#include <shared/restore/rowperson.hpp>
#include <sup/statementerror.hpp>

namespace gatekit {

namespace {

const char *const kBlocksKey = "patient_file_number_blocks";
const char *const kKeptPrefix = "enterprise.v14.";
const char *const kLeftOut = "لم تُسترجع سجلات لا يثبت صاحبها بين مرضى الملف: ";

py::object json_dump_row(py::handle row) {
    if (PyObject_HasAttrString(row.ptr(), "model_dump")) return row.attr("model_dump")("mode"_a = "json");
    return row.attr("dict")();
}

}  // namespace

py::object restore_json_backup(py::handle session, py::handle payload, py::handle actor) {
    py::object invalidate = sup::import("app.cache", "invalidate_restored_data_caches");
    py::object tables = sup::is_mapping(payload) ? payload.attr("get")("tables") : py::none();
    if (tables.is_none() || !sup::is_mapping(tables)) http_error(400, "ملف النسخة الاحتياطية غير صالح");
    bool keep_blocks = !sup::str_contains(tables, kBlocksKey);
    py::object select = G("select");

    py::list kept;
    if (keep_blocks) {
        try {
            py::list found;
            for (py::handle row : sup::all(session, select(G("SystemSetting")))) {
                py::str key = sup::str_or_empty(sup::getattr_or_none(row, "key"));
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
    py::object actor_id = sup::truthy(actor) ? sup::getattr_or_none(actor, "id") : py::none();

    py::dict by_username, by_email;
    try {
        py::dict users_map, emails_map;
        for (py::handle u : sup::all(session, select(G("User")))) {
            py::str uk = sup::lower(sup::strip(sup::str_or_empty(sup::getattr_or_none(u, "username"))));
            py::str ek = sup::lower(sup::strip(sup::str_or_empty(sup::getattr_or_none(u, "email"))));
            py::str hash = sup::strip(sup::str_or_empty(sup::getattr_or_none(u, "password_hash")));
            if (!sup::truthy(hash)) continue;
            if (!!sup::truthy(uk)) users_map[uk] = hash;
            if (!!sup::truthy(ek)) emails_map[ek] = hash;
        }
        by_username = users_map;
        by_email = emails_map;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }

    try {
        // the patient-bound tables beyond the core ones: carried, or judged row by row
        PatientTables bound = patient_tables(G("Patient").attr("metadata"));
        py::object models = sup::import("app.models");
        // the core tables, from the backup catalogue: written in their insertion
        // order, emptied in their deletion order (children before the rows they refer to)
        const auto insertion = restore::in_order(&restore::Table::core_insert_at);
        const auto deletion = restore::in_order(&restore::Table::core_delete_at);
        py::set core;
        for (const restore::Table *t : deletion) core.add(models.attr(t->model).attr("__table__").attr("name"));
        py::dict backup_key;  // table name -> (table key, model)
        for (auto item : restore::backup_models(models))
            backup_key[item.second.attr("__table__").attr("name")] = py::make_tuple(item.first, item.second);
        // A table is written from the document only with every bound table
        // it refers to, lest its rows point at rows the restore judged away.
        py::list carried;  // (table key, model), referenced first
        py::set unwritten;
        for (py::handle table : bound.bound) {
            py::object name = table.attr("name");
            if (core.contains(name)) continue;
            py::object entry = backup_key.attr("get")(name);
            bool whole = !entry.is_none() && sup::contains(tables, entry[py::int_(0)]);
            for (py::handle ref : bound.refs[name])
                if (unwritten.contains(ref[py::int_(1)])) whole = false;
            if (whole)
                carried.append(entry);
            else
                unwritten.add(name);
        }
        py::object metadata = G("Patient").attr("metadata");
        restore::ensure_sqlite_autoincrement(session, metadata);
        std::string dialect = sup::dialect_name(session);
        if (dialect == "postgresql") {
            // nobody writes a patient-bound row the restore empties or judges
            // until it commits: a save under way is waited for and seen
            std::string names;
            for (py::handle table : bound.bound) {
                py::object name = table.attr("name");
                bool touched = core.contains(name) || unwritten.contains(name);
                for (py::handle entry : carried)
                    if (sup::equals(entry[py::int_(1)].attr("__table__").attr("name"), name)) touched = true;
                if (!touched) continue;
                names += (names.empty() ? "\"" : ", \"") + sup::utf8(sup::to_str(name)) + "\"";
            }
            std::string sql = "LOCK TABLE \"patient\"" + (names.empty() ? "" : ", " + names) +
                              " IN SHARE ROW EXCLUSIVE MODE";
            session.attr("execute")(G("sql_text")(sql));
        }
        // whose each document row is: the stored patients before the restore
        // decide who a document patient without a uid is
        py::dict by_name;  // table name -> document rows, for the patient-bound tables written
        py::dict key_of;   // table name -> table key
        {
            py::set bound_names;
            for (py::handle table : bound.bound) bound_names.add(table.attr("name"));
            bound_names.add(py::str("patient"));
            auto offer = [&](py::handle key, py::handle model) {
                py::object name = model.attr("__table__").attr("name");
                if (!bound_names.contains(name)) return;
                key_of[name] = key;
                py::object rows = tables.attr("get")(key);
                if (sup::is_list(rows)) by_name[name] = rows;
            };
            for (const restore::Table *t : insertion) offer(py::str(t->key), models.attr(t->model));
            for (py::handle entry : carried) offer(entry[py::int_(0)], entry[py::int_(1)]);
        }
        restore::PeoplePlan plan = restore::place_rows_by_person(session, metadata, by_name,
                                                         restore::stored_patient_uids(session, metadata), true);
        py::list warnings;
        for (auto item : plan.left_out)
            warnings.append(py::str("{}{} {}").format(sup::text(kLeftOut), key_of.attr("get")(item.first, item.first),
                                                      item.second));
        auto rows_of = [&](py::handle key, py::handle model) -> py::object {
            py::object planned = plan.rows.attr("get")(model.attr("__table__").attr("name"));
            return planned.is_none() ? py::object(tables.attr("get")(key)) : planned;
        };
        // the largest id of each table the restore may empty, before it does
        std::vector<std::pair<std::string, long long>> floors;
        {
            py::list touched;
            for (const restore::Table *t : deletion) touched.append(models.attr(t->model).attr("__table__"));
            for (py::handle entry : carried) touched.append(entry[py::int_(1)].attr("__table__"));
            for (py::handle table : bound.bound)
                if (unwritten.contains(table.attr("name"))) touched.append(table);
            std::string sql;
            std::vector<std::string> names;
            for (py::handle table : touched) {
                if (!sup::contains(table.attr("columns"), py::str("id"))) continue;
                names.push_back(sup::utf8(sup::to_str(table.attr("name"))));
                sql += sql.empty() ? "SELECT " : ", ";
                sql += "(SELECT MAX(id) FROM \"" + names.back() + "\")";
            }
            py::object tops = session.attr("execute")(G("sql_text")(sql)).attr("one")();
            for (size_t i = 0; i < names.size(); ++i)
                floors.emplace_back(names[i], sup::ll_or_zero(tops[py::int_(i)]));
        }
        py::dict reach_before = patient_reach(session, bound);

        if (dialect == "postgresql")
            session.attr("execute")(G("sql_text")("SET CONSTRAINTS ALL DEFERRED"));
        else if (dialect == "sqlite")
            session.attr("execute")(G("sql_text")("PRAGMA defer_foreign_keys = ON"));

        py::object blocks_model = G("PatientFileNumberBlock");
        py::object del = G("delete");
        for (Py_ssize_t i = py::len(carried); i-- > 0;) session.attr("execute")(del(carried[i][py::int_(1)]));
        for (const restore::Table *t : deletion) {
            py::object model = models.attr(t->model);
            if (keep_blocks && model.ptr() == blocks_model.ptr()) continue;
            session.attr("exec")(del(model));
        }

        py::dict restored;
        py::object user_model = G("User");
        // a user row without a hash keeps the hash its user had
        PrepareRow keep_hash = [by_username, by_email](py::handle entry) {
            py::object row = py::reinterpret_borrow<py::object>(entry);
            if (sup::truthy(sup::strip(sup::str_or_empty(row.attr("get")("password_hash"))))) return row;
            py::str uk = sup::lower(sup::strip(sup::str_or_empty(row.attr("get")("username"))));
            py::str ek = sup::lower(sup::strip(sup::str_or_empty(row.attr("get")("email"))));
            py::object hash = by_username.attr("get")(uk);
            if (!sup::truthy(hash)) hash = by_email.attr("get")(ek);
            if (!sup::truthy(hash)) return row;
            py::dict copy = py::reinterpret_steal<py::dict>(sup::check(PyDict_New()));
            if (PyDict_Update(copy.ptr(), row.ptr()) < 0) throw py::error_already_set();
            copy["password_hash"] = hash;
            return py::object(copy);
        };
        Py_ssize_t batch = backup_batch_rows(session);
        for (const restore::Table *t : insertion) {
            py::object model = models.attr(t->model);
            py::object rows = rows_of(py::str(t->key), model);
            bool users = model.ptr() == user_model.ptr();
            restored[t->key] = write_backup_rows(session, model, rows, users ? keep_hash : PrepareRow(), batch);
        }
        for (py::handle entry : carried)
            restored[entry[py::int_(0)]] =
                write_backup_rows(session, entry[py::int_(1)], rows_of(entry[py::int_(0)], entry[py::int_(1)]), PrepareRow(), batch);
        py::dict removed = remove_moved_rows(session, bound, reach_before, unwritten);
        session.attr("commit")();

        py::object sync = G("_sync_postgres_sequence");
        for (const restore::Table *t : insertion) sync(session, models.attr(t->model));
        sync_sequences_past(session, floors);

        if (keep_blocks) {
            py::object setting_model = G("SystemSetting");
            for (py::handle s : kept) {
                py::str key = sup::strip(sup::str_none_as_empty(s.attr("get")("key")));
                if (!sup::truthy(key)) continue;
                py::object value = sup::str_none_as_empty(s.attr("get")("value"));
                py::object row = session.attr("get")(setting_model, key);
                if (row.is_none()) {
                    row = setting_model("key"_a = key, "value"_a = value);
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
        if (sup::is_mapping(counts)) {
            updated = counts.attr("get")("updated", 0);
            if (updated.is_none()) updated = py::int_(0);
        }
        restored["enterprise_v14_patient_reconcile"] = updated;
        session.attr("commit")();

        G("set_setting")(session, "system.last_manual_restore_at", sup::iso_datetime(G("utc_now_naive")()));
        session.attr("commit")();

        py::object kept_user = sup::truthy(snapshot) ? G("preserve_auth_session_user")(session, snapshot) : py::none();

        py::object audit_actor = py::none();
        py::object kept_row = sup::is_mapping(kept_user) ? kept_user.attr("get")("user") : py::none();
        if (!kept_row.is_none() && sup::truthy(sup::getattr_or_none(kept_row, "id")))
            audit_actor = sup::to_int(kept_row.attr("id"));
        else if (sup::truthy(actor_id))
            audit_actor = actor_id;

        py::object auth_session = sup::is_mapping(kept_user) ? kept_user.attr("get")("auth_session") : py::none();
        bool preserved = sup::truthy(kept_user) && sup::truthy(auth_session);

        py::dict meta("kind"_a = "json", "restored"_a = restored, "attachments_skipped"_a = true,
                      "audit_skipped"_a = true, "session_preserved"_a = preserved, "patient_rows_removed"_a = removed,
                      "warnings"_a = warnings);
        G("audit")(session, audit_actor, "restore", "system", py::none(), meta);

        invalidate();

        return py::dict("ok"_a = true, "restored"_a = restored, "attachments_skipped"_a = true,
                        "audit_skipped"_a = true, "session_preserved"_a = preserved, "auth_session"_a = auth_session,
                        "patient_rows_removed"_a = removed, "warnings"_a = warnings);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e) || is_http_exception(e)) throw;
        py::str reason = sup::statement_failure_text(e);
        session.attr("rollback")();
        http_error(400, py::reinterpret_steal<py::object>(sup::check(
                            PyUnicode_Concat(sup::text("تعذر استرجاع النسخة الاحتياطية: ").ptr(), reason.ptr()))));
    }
}

}  // namespace gatekit
