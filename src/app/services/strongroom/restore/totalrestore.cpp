// The total payload restore: one backup payload applied to the database in
// one transaction.
//
// Read-only first: the kept target state is planned, the acting user and the
// stored password hashes are read, the references checked and the tables
// normalised. Then, with change capture switched off for this session, the
// cloud sections are prepared, the tables replaced, the kept state written
// back, the cloud sections restored, the restore time, the signed-in user and
// the audit record written; with `commit` the restore epoch is raised and the
// session committed. Any failure of that write phase rolls everything back.
// With `commit` the write phase starts under the backup lock, held to the
// commit, once the journals a killed holder left in the patient folders'
// roots are settled (the file restore holds the lock and settles them
// itself); the folder tokens stay the server's, whatever the document's
// settings say (shared/restore/patientfolders.hpp).
#include "restore.hpp"

#include <sup/raise_from.hpp>
#include <shared/restore/autoincrement.hpp>
#include <shared/restore/handoverrecord.hpp>
#include <shared/restore/handovertable.hpp>
#include <shared/restore/patientfolders.hpp>
#include <shared/restore/rowkinds.hpp>
#include <shared/restore/rowperson.hpp>
#include <shared/restore/sessionclock.hpp>
#include <sup/statementerror.hpp>

#include <optional>

namespace strongroom {

namespace {

const char *const kInvalidPayload = "ملف النسخة الاحتياطية الكاملة غير صالح";
const char *const kSkippedSection = "تم تخطي مكوّن اختياري غير موجود في النسخة الاحتياطية: ";
const char *const kForeignKeyFailure =
    "تعذر استرجاع النسخة الاحتياطية لأن بعض البيانات المرجعية داخل الملف غير مكتملة أو غير متسقة حتى بعد محاولة "
    "التوافق التلقائي. يُرجى مراجعة ملف الباك أب المستخدم.";
const char *const kChangedMeanwhile =
    "تغيّرت بيانات العيادة أثناء الاسترجاع، إذ حُفظ سجل جديد في أثناء العملية، فأُلغي الاسترجاع ولم يتغير شيء. ملف "
    "النسخة الاحتياطية سليم؛ أعد المحاولة وسينجح الاسترجاع.";
const char *const kBookingCleanupFailed =
    "تعذر تفريغ جداول الحجز الإلكتروني قبل الاسترجاع؛ تم إلغاء الاسترجاع حتى لا ترتبط الحجوزات بمواعيد مرضى آخرين.";
const char *const kLeftOut = "لم تُسترجع سجلات لا يثبت صاحبها بين مرضى الملف: ";
const char *const kCaptureKeys[] = {"quorvel_v13_capture_suppressed", "quorvel_v15_capture_suppressed",
                                    "quorvel_v16_capture_suppressed", "quorvel_v17_capture_suppressed"};


py::list sorted_list(py::handle values) {
    py::list out = new_list(values);
    out.attr("sort")();
    return out;
}

// When the cloud sections could not prepare, the booking tables that point
// at appointments are emptied here in a savepoint of their own; the restore
// is refused when that fails too.
void empty_booking_tables_after_failed_prepare(py::handle session, py::handle cloud_state) {
    if (!is_mapping(cloud_state) || !sup::truthy(cloud_state.attr("get")("failed"))) return;
    py::object sky = G("skyparcels");
    bool ok = in_savepoint(session, [&] {
        py::object present = sky.attr("_existing_tables")(session);
        py::object models = sky.attr("_models")();
        for (py::handle table : sky.attr("_CASCADE_BOUND_TABLES"))
            if (sup::contains(present, table)) session.attr("execute")(G("delete")(models[table]));
        session.attr("flush")();
    });
    if (!ok) sup::raise_runtime_error(kBookingCleanupFailed);
}

// The restore was stopped by another session's save, committed or waiting
// while the restore ran: PostgreSQL ended the restore's transaction as one
// of a deadlock with that save (or as not serializable beside it), or met a
// reference failure while the old rows are deleted naming as the referring
// table one this restore had emptied already (a row saved there after it was
// emptied). The file is not at fault, and the same restore works once that
// save is in.
bool saved_meanwhile(const py::error_already_set &e, py::handle preserved_models) {
    py::object error = e.value();
    py::object orig = sup::getattr_or_none(error, "orig");
    if (orig.is_none()) return false;
    py::str code = sup::str_or_empty(sup::getattr_or_none(orig, "pgcode"));
    if (sup::str_eq(code, "40P01") || sup::str_eq(code, "40001")) return true;
    if (!sup::str_eq(code, "23503")) return false;
    py::str statement = sup::upper(sup::strip(sup::str_or_empty(sup::getattr_or_none(error, "statement"))));
    if (!sup::startswith(statement, py::str("DELETE "))) return false;
    py::object diag = sup::getattr_or_none(orig, "diag");
    py::object referring = diag.is_none() ? py::object(py::none()) : sup::getattr_or_none(diag, "table_name");
    if (!PyUnicode_Check(referring.ptr())) return false;
    for (py::handle model : G("_DELETE_ORDER_TOTAL")) {
        if (sup::contains(preserved_models, model)) continue;
        if (sup::equals(model.attr("__table__").attr("name"), referring)) return true;
    }
    return false;
}

// The column names of each unique key of `table`: its primary key, its
// unique constraints and indexes, its unique columns. `judged` is false when
// a unique index holds an expression, whose values the rows do not show.
std::vector<py::list> unique_column_sets(py::handle table, bool &judged) {
    std::vector<py::list> out;
    judged = true;
    auto names = [](py::handle columns) {
        py::list list;
        for (py::handle column : columns) list.append(column.attr("name"));
        return list;
    };
    py::list pk = names(table.attr("primary_key").attr("columns"));
    if (py::len(pk) > 0) out.push_back(pk);
    py::object unique_type = st.sqlalchemy.attr("UniqueConstraint");
    for (py::handle constraint : table.attr("constraints"))
        if (py::isinstance(constraint, unique_type)) out.push_back(names(constraint.attr("columns")));
    for (py::handle index : table.attr("indexes")) {
        if (!sup::truthy(index.attr("unique"))) continue;
        if (py::len(index.attr("expressions")) != py::len(index.attr("columns"))) judged = false;
        out.push_back(names(index.attr("columns")));
    }
    for (py::handle column : table.attr("columns"))
        if (sup::truthy(column.attr("unique"))) {
            py::list one;
            one.append(column.attr("name"));
            out.push_back(one);
        }
    return out;
}

// A unique key met while the restore writes the file's rows, in a table it
// emptied: when no two of the file's rows for that table share a value of
// any of its unique keys, the row it met was saved by another session
// meanwhile (the file's own rows cannot collide).
bool met_a_row_saved_meanwhile(const py::error_already_set &e, py::handle normalized) {
    py::object orig = sup::getattr_or_none(e.value(), "orig");
    if (orig.is_none() || !sup::str_eq(sup::str_or_empty(sup::getattr_or_none(orig, "pgcode")), "23505")) return false;
    py::object diag = sup::getattr_or_none(orig, "diag");
    py::object name = diag.is_none() ? py::object(py::none()) : sup::getattr_or_none(diag, "table_name");
    if (!PyUnicode_Check(name.ptr())) return false;
    for (py::handle item : G("_BACKUP_MODELS").attr("items")()) {
        py::object table = sup::getattr_or_none(item[py::int_(1)], "__table__");
        if (table.is_none() || !sup::equals(table.attr("name"), name)) continue;
        bool judged = true;
        std::vector<py::list> keys = unique_column_sets(table, judged);
        if (!judged) return false;
        py::object rows = normalized.attr("get")(item[py::int_(0)]);
        try {
        for (const py::list &key : keys) {
            py::set seen;
            if (!sup::truthy(rows)) break;
            for (py::handle row : rows) {
                if (!is_mapping(row)) continue;
                py::list values;
                bool null = false;
                for (py::handle column : key) {
                    py::object v = row.attr("get")(column);
                    if (v.is_none()) null = true;
                    values.append(v);
                }
                if (null) continue;  // a null collides with nothing
                py::tuple signature(values);
                if (sup::contains(seen, signature)) return false;
                seen.add(signature);
            }
        }
        } catch (py::error_already_set &) {
            return false;  // a value that cannot be compared: not judged
        }
        return true;
    }
    return false;
}

py::object restore_total_backup_payload(py::handle session, py::handle payload, py::handle actor_id,
                                        py::handle commit_arg) {
    bool commit = sup::truthy(commit_arg);
    if (!is_mapping(payload) || !is_mapping(payload.attr("get")("tables"))) sup::raise_value_error(kInvalidPayload);
    {
        // a catalogue table that is no list of rows (or one row) of its kinds
        // would replace the clinic's table with nothing: refused, naming it
        py::object catalogue = G("_BACKUP_MODELS");
        for (py::handle entry : payload.attr("get")("tables").attr("items")()) {
            py::object model = catalogue.attr("get")(normalize_backup_table_key(entry[py::int_(0)]));
            if (model.is_none()) continue;
            std::string problem = restore::damaged_table_or_row(entry[py::int_(0)], model, entry[py::int_(1)], session);
            if (!problem.empty()) sup::raise_value_error(problem);
        }
    }
    KeptState kept = plan_kept_state(session, payload);
    py::object tables = kept.tables;

    py::object actor_snapshot = py::dict();
    if (sup::truthy(actor_id)) {
        py::object snap = G("snapshot_auth_session_user")(session, actor_id);
        if (sup::truthy(snap)) actor_snapshot = snap;
    }
    auto [by_username, by_email] = existing_password_hashes(session);
    assert_total_backup_dependencies(tables);
    // the archive's own patient ids stay (its files are filed under them):
    // its rows are placed by uid among its own patients only
    py::object metadata = G("Patient").attr("metadata");
    py::dict left_out = restore::place_document_rows(session, metadata, G("_BACKUP_MODELS"), tables, py::dict(), true);
    py::tuple pair = normalize_tables_for_restore(session, tables, false, by_username, by_email);
    py::object normalized = pair[0];
    py::list warnings = pair[1];
    for (auto item : left_out)
        warnings.append(py::str("{}{} {}").format(sup::text(kLeftOut), item.first, item.second));
    isolate_foreign_identity(kept, normalized, warnings);

    py::set distinct;
    for (py::handle item : py::iter(sup::truthy(payload.attr("get")("legacy_missing_sections"))
                                        ? py::object(payload.attr("get")("legacy_missing_sections"))
                                        : py::object(py::list()))) {
        py::str name = folded_key(item);
        if (sup::truthy(name)) distinct.add(name);
    }
    py::list skipped = sorted_list(distinct);
    for (py::handle name : skipped) warnings.append(joined_text({sup::text(kSkippedSection), name}));

    py::dict restored;
    settle_kept_models(kept);

    set_capture_suppressed(session, true);
    py::dict result;
    bool replacing = false;  // the file's rows are being written into the emptied tables
    py::object changed = py::list();  // the tables where some row id now reaches another person
    py::object held_since;  // the session's own, until the restore restamps it
    try {
        // the folders of files follow their person (a caller restoring the
        // files too moves them in its own file transaction, under the lock it
        // holds): the backup lock held to the commit, the journals a killed
        // holder left in the folders' roots settled under it before anything
        // is written
        std::optional<restore::FolderMoves> folder_moves;
        if (commit)
            folder_moves.emplace(patient_folder_roots().attr("values")(), G("_backup_restore_global_lock"),
                                 st.recover_journals.get(), "restore_total_backup_payload", session);
        // the server's own: the document's settings never replace the token a journal names
        py::dict folder_tokens = restore::folder_tokens(session);
        py::object cloud_state = G("skyparcels").attr("before_total_restore")(session, payload);
        empty_booking_tables_after_failed_prepare(session, cloud_state);
        restore::ensure_sqlite_autoincrement(session, metadata);
        raise_patient_ids_past_folders(session);
        // the database's record of ids given away, lifted while the restore
        // writes and written anew before its commit (shared/restore/handovertable.hpp)
        py::list lifted = restore::lift_handovers(session);
        // whose each row was: a save or an edit still naming the old holder
        // of an id is refused after the restore (shared/restore/savecheck.hpp)
        py::object gatekit = st.app_gatekit.obj();
        py::dict patients_before = restore::stored_patient_uids(session, metadata);
        // whose each folder left where no chart held its id is, as an earlier
        // restore marked it (the archive's settings replace the mark's row)
        py::dict unheld_before = restore::unheld_folder_owners(session);
        py::object reach_before = gatekit.attr("_patient_reach")(session);
        py::dict ids_kept = restore::handed_over_ids(session), tables_kept = restore::tables_handed_over(session);
        py::dict ids_at_kept = restore::handed_over_times(session);
        // the replacement's deletions and rows are the restore's own
        // statements, no edits of records the session holds from before an
        // earlier restore (its own, or another session's); the time it held
        // them since is put back if the restore rolls back
        held_since = restore::objects_held_since(session);
        restore::restamp_session(session);
        replacing = true;
        replace_total_tables(session, normalized, kept.preserved_target_models, restored);
        replacing = false;
        py::object preserved_settings = write_back_kept_state(session, kept, restored);
        restore::put_back_folder_tokens(session, folder_tokens);
        restore::HandedOver given = restore::record_handed_over_ids(session, patients_before, ids_kept);
        changed = gatekit.attr("_tables_now_reaching_others")(session, py::bool_(given.changed), reach_before);
        double when = restore::database_seconds(session);
        restore::record_tables_handed_over(session, changed, when, tables_kept);
        restore::record_ids_handed_over_at(session, given.ids, when, ids_at_kept);
        // the entries stamped with the times just recorded
        restore::hold_handovers(session, lifted, patients_before, given.ids);
        // the charts as the archive wrote them: the patient master has given those without a uid one since
        py::dict written = written_patient_uids(normalized);
        if (commit) {
            restore::FolderPlan plan = restore::plan_folder_moves(session, patient_folder_roots(), patients_before,
                                                                  written, unheld_before);
            restore::record_unheld_folders(session, plan);
            folder_moves->move(plan, G("RestoreFileTransaction"), session);
            for (py::handle w : folder_moves->warnings) warnings.append(w);
        } else {
            session.attr("info")[py::str(kUidsBefore)] = patients_before;
            session.attr("info")[py::str(kUidsWritten)] = written;
            session.attr("info")[py::str(kUnheldBefore)] = unheld_before;
        }
        py::object cloud_result = G("skyparcels").attr("after_total_restore")(
            session, payload, cloud_state, "foreign_mobile_restore"_a = py::bool_(kept.foreign_mobile_restore));
        py::object cloud_warnings = cloud_result.attr("get")("warnings");
        if (sup::truthy(cloud_warnings))
            for (py::handle w : cloud_warnings) warnings.append(w);
        store_restore_time(session, py::str("system.last_manual_restore_at"), sup::iso_datetime(now_utc()));
        session.attr("flush")();

        py::object preserved_session = py::none(), preserved_user = py::none();
        if (sup::truthy(actor_snapshot)) {
            preserved_session = G("preserve_auth_session_user")(session, actor_snapshot, "commit"_a = false);
            if (is_mapping(preserved_session)) preserved_user = preserved_session.attr("get")("user");
        }
        py::object audit_actor = py::none();
        if (!preserved_user.is_none() && sup::truthy(sup::getattr_or_none(preserved_user, "id")))
            audit_actor = sup::to_int(preserved_user.attr("id"));
        else if (sup::truthy(actor_id))
            audit_actor = sup::to_int(actor_id);
        py::object auth_session =
            is_mapping(preserved_session) ? py::object(preserved_session.attr("get")("auth_session")) : py::none();
        bool session_preserved = is_mapping(preserved_session) && sup::truthy(auth_session);

        auto group_flag = [&](const char *g) { return py::bool_(sup::truthy(kept.kept[g])); };
        auto group_list = [&](const char *g) { return sorted_list(kept.kept[g]); };
        py::object ignored = payload.attr("get")("ignored_sections");
        if (ignored.is_none()) ignored = py::list();
        py::object migration_format = payload.attr("get")("migration_format");
        if (migration_format.is_none()) migration_format = py::str("");
        py::object cloud_summary = cloud_result.attr("get")("summary");
        if (!sup::truthy(cloud_summary)) cloud_summary = py::dict();
        py::object preserved_result = sup::truthy(preserved_settings) ? preserved_settings : py::object(py::dict());

        py::dict preserved_flags;
        const char *const names[6][2] = {
            {"enterprise_network_preserved_from_target", "enterprise_network_tables_preserved_from_target"},
            {"v14_master_patient_state_preserved_from_target", "v14_master_patient_tables_preserved_from_target"},
            {"v15_clinical_state_preserved_from_target", "v15_clinical_tables_preserved_from_target"},
            {"v16_financial_state_preserved_from_target", "v16_financial_tables_preserved_from_target"},
            {"v17_attachment_state_preserved_from_target", "v17_attachment_tables_preserved_from_target"},
            {"v19_cutover_state_preserved_from_target", "v19_cutover_tables_preserved_from_target"},
        };
        for (int i = 0; i < 6; ++i) {
            preserved_flags[names[i][0]] = group_flag(kKeptGroups[i]);
            preserved_flags[names[i][1]] = group_list(kKeptGroups[i]);
        }

        if (!audit_actor.is_none() && sup::truthy(audit_actor)) {
            py::dict meta("kind"_a = "total-zip", "restored"_a = restored, "session_preserved"_a = session_preserved,
                          "normalized"_a = warnings[py::slice(0, 50, 1)], "ignored_sections"_a = ignored,
                          "skipped_missing_sections"_a = skipped, "preserved_settings"_a = preserved_result,
                          "migration_format"_a = migration_format,
                          "migration_backup"_a = py::bool_(sup::truthy(payload.attr("get")("migration_backup"))));
            meta.attr("update")(preserved_flags);
            st.app_gatekit.attr("audit")(session, audit_actor, "restore_total", "system", py::none(), meta,
                                                "commit"_a = false);
        }

        py::object restore_epoch = py::none();
        if (commit) {
            py::object bump = st.switchyard.attr("bump_restore_epoch");
            py::object epoch_state = bump("reason"_a = "total_backup_payload_restore");
            // a branch tells main of the restore with the records it holds now
            st.switchyard.attr("record_restore_notice")(session);
            restore_epoch = sup::int_or_zero(epoch_state.attr("get")("restore_epoch"));
            session.attr("commit")();
            held_since = py::object();  // committed: the restamp stays
            folder_moves->committed();
            restore::restamp_session(session);
            if (sup::truthy(changed)) {
                // stamped again past the commit: a record opened while it ran is older
                double after = restore::database_seconds(session);
                // the times as committed: this restore's own, or a restore's that ran
                // since the commit (read before the patient table's time moves on)
                py::dict ids_at_committed = restore::handed_over_times(session);
                restore::record_tables_handed_over(session, changed, after, py::dict());
                restore::record_ids_handed_over_at(session, given.ids, after, ids_at_committed);
                restore::restamp_handovers(session);
                session.attr("commit")();
            }
        } else {
            session.attr("flush")();
        }

        result = py::dict("ok"_a = true, "restored"_a = restored, "session_preserved"_a = session_preserved,
                          "auth_session"_a = auth_session, "normalized"_a = warnings, "ignored_sections"_a = ignored,
                          "preserved_settings"_a = preserved_result, "migration_format"_a = migration_format,
                          "migration_backup"_a = sup::truthy(payload.attr("get")("migration_backup")),
                          "foreign_mobile_restore"_a = kept.foreign_mobile_restore,
                          "mobile_restore_isolation"_a = kept.mobile_restore_isolation,
                          "mobile_identity_restore_mode"_a = sup::str_or_empty(kept.mobile_restore_policy.attr("get")("mode")),
                          "cloud_sections"_a = cloud_summary);
        // the kept network's flags, then the restore epoch
        result.attr("update")(preserved_flags);
        result["v19_restore_epoch"] = restore_epoch;
    } catch (py::error_already_set &e) {
        set_capture_suppressed(session, false);
        sup::roll_back_for(session, e);
        if (held_since) restore::hold_objects_since(session, held_since);
        if (!sup::is_ordinary(e)) throw;
        if (sup::error_matches(e, PyExc_ValueError)) throw;
        py::str message = error_text(e);
        if (saved_meanwhile(e, kept.preserved_target_models) || (replacing && met_a_row_saved_meanwhile(e, normalized)))
            sup::raise_from(py::handle(PyExc_ValueError)(sup::text(kChangedMeanwhile)), sup::statement_failure(e));
        if (sup::str_contains(sup::lower(message), "foreign key") || sup::str_contains(message, "ForeignKeyViolation"))
            sup::raise_from(py::handle(PyExc_ValueError)(sup::text(kForeignKeyFailure)), sup::statement_failure(e));
        sup::raise_statement_failure(e);
    }
    set_capture_suppressed(session, false);
    return result;
}

}  // namespace

std::pair<py::dict, py::dict> existing_password_hashes(py::handle session) {
    py::dict by_username, by_email;
    try {
        py::object users = session.attr("execute")(G("select")(G("User"))).attr("scalars")().attr("all")();
        for (py::handle user : users) {
            py::str username = folded_key(sup::getattr_or_none(user, "username"));
            py::str email = folded_key(sup::getattr_or_none(user, "email"));
            py::str hash = sup::strip(sup::str_none_as_empty(sup::getattr_or_none(user, "password_hash")));
            if (!sup::truthy(hash)) continue;
            if (sup::truthy(username)) by_username[username] = hash;
            if (sup::truthy(email)) by_email[email] = hash;
        }
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return {py::dict(), py::dict()};
    }
    return {by_username, by_email};
}

void set_capture_suppressed(py::handle session, bool on) {
    py::object info = session.attr("info");
    for (const char *key : kCaptureKeys) {
        if (on)
            info[py::str(key)] = true;
        else
            info.attr("pop")(key, py::none());
    }
}

py::object store_restore_time(py::handle session, py::handle key, py::handle now_text) {
    py::object model = G("SystemSetting");
    py::object row = session.attr("get")(model, key);
    if (row.is_none()) {
        row = model("key"_a = key, "value"_a = now_text);
    } else {
        row.attr("value") = now_text;
        row.attr("updated_at") = now_utc();
    }
    session.attr("add")(row);
    return row;
}

void register_total_restore(py::module_ &m) {
    sup::def(m, "restore_total_backup_payload(session, payload, actor_id=None, *, commit=True)",
             &restore_total_backup_payload,
             "Applies a total backup payload to the database in one transaction: the kept state of\n"
             "this server planned, the acting user and password hashes read, references checked and\n"
             "tables normalised, then (change capture off) the cloud sections prepared, the tables\n"
             "replaced, the kept state, cloud sections, restore time, signed-in user and audit record\n"
             "written; with `commit` the restore epoch is raised and the session committed. Any\n"
             "failure of the write phase rolls everything back. Returns {'ok': True, 'restored',\n"
             "'session_preserved', 'auth_session', ...}. Raises ValueError (Arabic message) for a\n"
             "payload without tables or with broken references.");
}

}  // namespace strongroom
