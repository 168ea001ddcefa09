// JSON backup restore in process: the core tables, and every other
// patient-bound table the document carries, replaced in one unit of work.
//
// No row is left readable as another patient's: every other patient-bound
// table (found from the models' metadata) that the document carries under
// its backup key is emptied and refilled with the core tables, referring
// tables emptied first and filled last; the rows of the patient-bound tables
// it does not carry stay only where they still belong to the same patients
// (patientrows.hpp). The document's rows are written by the person their
// patient_uid names (shared/restore/rowperson.hpp): rows of patients the document lacks
// are left out and named in the warnings, never refused by a key.
//
// restore_json_backup runs in fifteen phases:
//   1. the document: its "tables" is a mapping (else 400); one without number
//      blocks of its own keeps the stored blocks and their settings;
//   2. what survives: the "enterprise.v14." settings (where the blocks stay),
//      the signed-in user's snapshot and id, and the password hashes by
//      username and by email;
//   3. the patient-bound tables: the core ones, those carried (under their
//      backup key, with every bound table they refer to) and the others,
//      judged row by row, each row by its whole primary key (a table without
//      a key to read by the values of its references, patientrows.hpp);
//   4. the lock: on PostgreSQL, first a reference to the patient or a
//      patient's record found not deferrable made so (shared/restore/
//      deferredrefs.hpp: why), then the patient table and every patient-bound
//      table the restore empties or judges locked for its whole transaction,
//      read at READ COMMITTED from its start (shared/restore/committedreads.hpp):
//      what follows sees a save the lock waited for; then the backup lock,
//      held to the commit, and under it the journals a killed holder left
//      in the folders' roots settled (shared/restore/patientfolders.hpp);
//   5. whose each row is: the document's rows placed by patient_uid among
//      the stored patients, the rows left out named in the warnings; then
//      their text keys met with the stored rows' (shared/restore/rowkeys.hpp:
//      a key given with blanks around it written under the one stored key it
//      names, a later copy naming the same one and a blank key of one
//      column left out and named);
//   6. the state before: the largest id of each table the restore may empty,
//      and whose each row of the judged tables is;
//   7. deletion: foreign keys deferred to the commit, once every table is
//      whole; the carried tables, referring ones first, then the core tables,
//      children first (the number blocks stay where the document has none);
//   8. insertion: the core tables, referenced first (a user row without a
//      hash keeps the hash its user had), then the carried tables;
//   9. the judged rows: moved to the ids their patients now hold, or deleted;
//      the patient ids now held by another person than before, and the
//      tables where some row id now reaches another person, recorded
//      (shared/restore/handoverrecord.hpp), so that a save still naming an id's
//      old holder, or an edit of a record opened before, is refused after;
//  10. sequences: each core table's id sequence past its rows, and every
//      sequence past each id the restore removed, so that a freed id is never
//      handed to a new record (the patient's also past every id a patient
//      folder of the uploads or the imaging storage, or the mark of folders
//      left unheld, names that the id column can hold), each set on its own
//      in the restore's transaction: one that cannot be set refuses it;
//  11. commit (the tables' record stamped again past it);
//  12. the kept settings written back over the document's; commit;
//  13. the patient master reconciled; commit; the restore time stamped; commit;
//  14. the signed-in user kept, and the audit entry;
//  15. the cached reads dropped.
// An ordinary error from phase 3 on is rolled back and answered with 400 and
// its reason.
#include "bulkrows.hpp"
#include "internal.hpp"
#include "patientrows.hpp"

#include <algorithm>

#include <sup/db.hpp>
#include <shared/restore/catalogue.hpp>
#include <shared/restore/committedreads.hpp>
#include <shared/restore/deferredrefs.hpp>
#include <shared/restore/flushcheck.hpp>
#include <shared/restore/autoincrement.hpp>
#include <shared/restore/handoverrecord.hpp>
#include <shared/restore/handovertable.hpp>
#include <shared/restore/patientfolders.hpp>
#include <shared/restore/rowkinds.hpp>
#include <shared/restore/openingtimes.hpp>
#include <shared/restore/rowkeys.hpp>
#include <shared/restore/rowperson.hpp>
#include <shared/restore/sessionclock.hpp>
#include <sup/statementerror.hpp>

namespace gatekit {

namespace {

const char *const kBlocksKey = "patient_file_number_blocks";
const char *const kKeptPrefix = "enterprise.v14.";
const char *const kInvalidDocument = "ملف النسخة الاحتياطية غير صالح";
const char *const kLeftOut = "لم تُسترجع سجلات لا يثبت صاحبها بين مرضى الملف: ";
const char *const kFailed = "تعذر استرجاع النسخة الاحتياطية: ";
const char *const kBlankKey = "لم تُسترجع سجلات مفتاحها فارغ: ";
const char *const kRepeatedKey = "لم تُسترجع سجلات مكررة لمفتاح سجل مخزن واحد: ";

// [(key, model)] of the core tables, referenced first (the backup catalogue's
// JSON restore insertion order); the models are read from the host's models,
// so a row the catalogue gains needs no name bound here
py::list core_insertion() {
    py::object models = st.models.obj();
    py::list out;
    for (const restore::Table *t : restore::in_order(&restore::Table::core_insert_at))
        out.append(py::make_tuple(py::str(t->key), models.attr(t->model)));
    return out;
}

// [model] of the core tables, children first (the catalogue's JSON restore
// deletion order)
py::list core_deletion() {
    py::object models = st.models.obj();
    py::list out;
    for (const restore::Table *t : restore::in_order(&restore::Table::core_delete_at))
        out.append(models.attr(t->model));
    return out;
}

// {table name: (key, model)} of the backup catalogue
py::dict backup_models_by_table() {
    py::dict out;
    py::dict models = restore::backup_models(st.models.obj());
    for (auto item : models) out[item.second.attr("__table__").attr("name")] = py::make_tuple(item.first, item.second);
    return out;
}

py::object table_name(py::handle model) { return model.attr("__table__").attr("name"); }

// --- the document

py::object document_tables(py::handle session, py::handle payload) {
    py::object tables = sup::is_mapping(payload) ? payload.attr("get")("tables") : py::none();
    if (tables.is_none() || !sup::is_mapping(tables)) http_error(400, kInvalidDocument);
    // a table the restore reads that is no list of rows of its kind would
    // empty the clinic's table: refused, naming it
    for (auto item : restore::backup_models(st.models.obj())) {
        if (!sup::contains(tables, item.first)) continue;
        std::string problem = restore::damaged_table(item.first, item.second, tables[item.first], session);
        if (!problem.empty()) http_error(400, problem);
    }
    return tables;
}

// --- what survives

py::object json_dump_row(py::handle row) {
    if (sup::hasattr(row, "model_dump")) return row.attr("model_dump")("mode"_a = "json");
    return row.attr("dict")();
}

// [row.model_dump(mode="json") for the settings under kKeptPrefix], [] where they cannot be read
py::list kept_target_settings(py::handle session) {
    py::object select = G("select");
    py::list found;
    try {
        for (py::handle row : sup::all(session, select(G("SystemSetting")))) {
            py::str key = sup::str_or_empty(sup::getattr_or_none(row, "key"));
            if (sup::startswith(key, py::str(kKeptPrefix))) found.append(json_dump_row(row));
        }
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::list();
    }
    return found;
}

struct KeptHashes {
    py::dict by_username, by_email;  // lower(strip(name)) -> strip(password_hash)
};

// The stored users' hashes; none where the users cannot be read.
KeptHashes kept_password_hashes(py::handle session) {
    py::object select = G("select");
    KeptHashes found;
    try {
        for (py::handle u : sup::all(session, select(G("User")))) {
            py::str uk = sup::lower(sup::strip(sup::str_or_empty(sup::getattr_or_none(u, "username"))));
            py::str ek = sup::lower(sup::strip(sup::str_or_empty(sup::getattr_or_none(u, "email"))));
            py::str hash = sup::strip(sup::str_or_empty(sup::getattr_or_none(u, "password_hash")));
            if (!sup::truthy(hash)) continue;
            if (sup::truthy(uk)) found.by_username[uk] = hash;
            if (sup::truthy(ek)) found.by_email[ek] = hash;
        }
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return KeptHashes();
    }
    return found;
}

// A document user row without a hash, with the hash its user had (by
// username, else by email); the row itself where there is none.
py::object with_kept_hash(py::handle entry, const KeptHashes &hashes) {
    py::object row = py::reinterpret_borrow<py::object>(entry);
    if (sup::truthy(sup::strip(sup::str_or_empty(row.attr("get")("password_hash"))))) return row;
    py::str uk = sup::lower(sup::strip(sup::str_or_empty(row.attr("get")("username"))));
    py::str ek = sup::lower(sup::strip(sup::str_or_empty(row.attr("get")("email"))));
    py::object hash = hashes.by_username.attr("get")(uk);
    if (!sup::truthy(hash)) hash = hashes.by_email.attr("get")(ek);
    if (!sup::truthy(hash)) return row;
    py::dict copy = sup::to_dict(row);  // {**row, "password_hash": hash}: the document's row stays as it is
    copy["password_hash"] = hash;
    return copy;
}

// --- the patient-bound tables

struct BoundTables {
    PatientTables tables;
    py::set core;       // the core tables' names
    py::list carried;   // (key, model) of the other bound tables the document carries, referenced first
    py::set unwritten;  // the names of the others: their rows are judged one by one
};

// A table is written from the document only with every bound table it
// refers to, lest its rows point at rows the restore judged away.
BoundTables judge_bound_tables(py::handle tables, py::handle metadata, py::handle deletion) {
    BoundTables out;
    out.tables = patient_tables(metadata);
    for (py::handle model : deletion) out.core.add(table_name(model));
    py::dict backup_key = backup_models_by_table();
    for (py::handle table : out.tables.bound) {
        py::object name = table.attr("name");
        if (out.core.contains(name)) continue;
        py::object entry = backup_key.attr("get")(name);
        bool whole = !entry.is_none() && sup::contains(tables, entry[py::int_(0)]);
        for (py::handle ref : out.tables.refs[name])
            if (out.unwritten.contains(ref[py::int_(1)])) whole = false;
        if (whole)
            out.carried.append(entry);
        else
            out.unwritten.add(name);
    }
    // a table without a key to read likewise
    for (py::handle table : out.tables.keyless) {
        py::object name = table.attr("name");
        if (out.core.contains(name)) continue;
        py::object entry = backup_key.attr("get")(name);
        bool whole = !entry.is_none() && sup::contains(tables, entry[py::int_(0)]);
        for (py::handle ref : out.tables.refs[name])
            if (out.unwritten.contains(ref[py::int_(1)])) whole = false;
        if (whole)
            out.carried.append(entry);
        else
            out.unwritten.add(name);
    }
    return out;
}

// --- the lock

// Nobody writes a patient-bound row the restore empties or judges until it
// commits: a save under way is waited for and seen.
void lock_patient_tables(py::handle session, const BoundTables &bound) {
    py::set carried;
    for (py::handle entry : bound.carried) carried.add(table_name(entry[py::int_(1)]));
    std::string names;
    for (py::handle table : bound.tables.bound + bound.tables.keyless) {
        py::object name = table.attr("name");
        if (!bound.core.contains(name) && !bound.unwritten.contains(name) && !carried.contains(name)) continue;
        names += (names.empty() ? "\"" : ", \"") + sup::utf8(sup::to_str(name)) + "\"";
    }
    std::string sql = "LOCK TABLE \"patient\"" + (names.empty() ? "" : ", " + names) + " IN SHARE ROW EXCLUSIVE MODE";
    session.attr("execute")(G("sql_text")(sql));
}

// --- whose each row is

// The document's rows of the patient table and of the bound tables written,
// placed by person among the patients stored before the restore.
restore::PeoplePlan place_by_person(py::handle session, py::handle metadata, py::handle tables, py::handle written,
                                const BoundTables &bound, py::dict &key_of, py::handle stored) {
    py::set bound_names;
    for (py::handle table : bound.tables.bound + bound.tables.keyless) bound_names.add(table.attr("name"));
    bound_names.add(py::str("patient"));
    py::dict by_name;  // table name -> document rows
    for (py::handle entry : written) {
        py::object name = table_name(entry[py::int_(1)]);
        if (!bound_names.contains(name)) continue;
        key_of[name] = entry[py::int_(0)];
        py::object rows = tables.attr("get")(entry[py::int_(0)]);
        if (sup::is_list(rows)) by_name[name] = rows;
    }
    return restore::place_rows_by_person(session, metadata, by_name, stored, true);
}

// [f"{kLeftOut}{key} {count}"] for each table with rows left out
py::list left_out_warnings(const restore::PeoplePlan &plan, py::handle key_of) {
    py::list warnings;
    for (auto item : plan.left_out)
        warnings.append(
            py::str("{}{} {}").format(sup::text(kLeftOut), key_of.attr("get")(item.first, item.first), item.second));
    return warnings;
}

// --- the document's text keys

// The rows to write of each table whose key holds text met with the stored
// rows' (shared/restore/rowkeys.hpp), once placed by person and before
// anything is emptied: a row of a blank key left out, named in `warnings`
// with its table's count; a key given with blanks around it written under
// the one stored row's key it names, a later row naming that same stored
// row left out and named too (the first in the document wins). The rows
// placed are replaced in `plan`, the others in the returned copy of the
// document's tables (the document itself stays as it is).
py::dict with_stored_text_keys(py::handle session, py::handle tables, py::handle written, restore::PeoplePlan &plan,
                               py::list &warnings) {
    py::dict out = sup::to_dict(tables);
    for (py::handle entry : written) {
        py::object key = entry[py::int_(0)], name = table_name(entry[py::int_(1)]);
        bool placed = plan.rows.contains(name);
        py::object rows = placed ? py::object(plan.rows[name]) : py::object(out.attr("get")(key));
        if (!sup::is_list(rows)) continue;
        restore::TextKeys keys(entry[py::int_(1)].attr("__table__"), rows);
        if (!keys.active()) continue;
        py::list kept;
        long blank = 0, repeated = 0;
        for (py::handle row : rows) {
            if (keys.blank(row)) {
                ++blank;
                continue;
            }
            bool repeat = false;
            py::object written = keys.matched(session, row, &repeat);
            if (repeat) {
                ++repeated;
                continue;
            }
            kept.append(written);
        }
        if (blank > 0) warnings.append(py::str("{}{} {}").format(sup::text(kBlankKey), key, blank));
        if (repeated > 0) warnings.append(py::str("{}{} {}").format(sup::text(kRepeatedKey), key, repeated));
        if (placed)
            plan.rows[name] = kept;
        else
            out[key] = kept;
    }
    return out;
}

// --- the state before

using IdFloors = std::vector<std::pair<std::string, long long>>;

// (table name, MAX(id) or 0) of each table with an id column, in one statement
IdFloors largest_ids(py::handle session, py::handle touched) {
    std::string sql;
    std::vector<std::string> names;
    for (py::handle table : touched) {
        if (!sup::contains(table.attr("columns"), py::str("id"))) continue;
        names.push_back(sup::utf8(sup::to_str(table.attr("name"))));
        sql += sql.empty() ? "SELECT " : ", ";
        sql += "(SELECT MAX(id) FROM \"" + names.back() + "\")";
    }
    py::object tops = session.attr("execute")(G("sql_text")(sql)).attr("one")();
    IdFloors floors;
    for (size_t i = 0; i < names.size(); ++i) floors.emplace_back(names[i], sup::ll_or_zero(tops[py::int_(i)]));
    return floors;
}

// The patient table's floor raised past every patient id a folder of files
// still names: a new patient never opens a former one's X-rays.
py::tuple folder_roots() {
    return py::make_tuple(G("UPLOADS_ROOT").attr("resolve")(),
                          G("STORAGE_ROOT").attr("__truediv__")("imaging").attr("resolve")());
}

// the same roots by their role, as the folder plan takes them
py::dict folder_roots_by_role() {
    py::tuple roots = folder_roots();
    return restore::roots_by_role(roots[0], roots[1]);
}

// (An id past what the patient id column holds names no one: it raises nothing.)
void with_patient_folders(py::handle session, IdFloors &floors, py::handle unheld) {
    // and every id the mark of folders left unheld names: their root may be away
    py::list marked;
    for (auto role : py::reinterpret_borrow<py::dict>(unheld))
        for (auto entry : py::reinterpret_borrow<py::dict>(role.second)) marked.append(entry.first);
    long long top = restore::patient_id_floor(session, folder_roots(), marked);
    for (auto &[table, floor] : floors)
        if (table == "patient") floor = std::max(floor, top);
}

// The tables the restore may empty: the core ones, the carried and the judged.
py::list emptied_tables(py::handle deletion, const BoundTables &bound) {
    py::list out;
    for (py::handle model : deletion) out.append(model.attr("__table__"));
    for (py::handle entry : bound.carried) out.append(entry[py::int_(1)].attr("__table__"));
    for (py::handle table : bound.tables.bound)
        if (bound.unwritten.contains(table.attr("name"))) out.append(table);
    return out;
}

// --- deletion

void defer_foreign_keys(py::handle session, const std::string &dialect) {
    if (dialect == "postgresql")
        session.attr("execute")(G("sql_text")("SET CONSTRAINTS ALL DEFERRED"));
    else if (dialect == "sqlite")
        session.attr("execute")(G("sql_text")("PRAGMA defer_foreign_keys = ON"));
}

void delete_tables(py::handle session, py::handle deletion, const BoundTables &bound, bool keep_blocks) {
    py::object del = G("delete");
    for (size_t i = py::len(bound.carried); i-- > 0;) session.attr("execute")(del(bound.carried[i][py::int_(1)]));
    py::object blocks = G("PatientFileNumberBlock");
    for (py::handle model : deletion) {
        if (keep_blocks && model.is(blocks)) continue;
        session.attr("exec")(del(model));
    }
}

// --- insertion

// {key: rows written} of each (key, model) of `written`, in its order
py::dict insert_tables(py::handle session, py::handle tables, py::handle written, const restore::PeoplePlan &plan,
                       const KeptHashes &hashes) {
    py::dict restored;
    py::object user_model = G("User");
    PrepareRow keep_hash = [hashes](py::handle entry) { return with_kept_hash(entry, hashes); };
    Py_ssize_t batch = backup_batch_rows(session);
    for (py::handle entry : written) {
        py::object key = entry[py::int_(0)], model = entry[py::int_(1)];
        py::object rows = plan.rows.attr("get")(table_name(model));
        if (rows.is_none()) rows = tables.attr("get")(key);
        restored[key] = write_backup_rows(session, model, rows, model.is(user_model) ? keep_hash : PrepareRow(), batch);
    }
    return restored;
}

// The names of the tables in which some row id now reaches other persons
// than before (`patients_changed`: some patient id does; `before`: the rows'
// reach before), uids compared as the persons they name; a row gone or new is not
// counted (an edit of a gone row matches no row, no one held a new one).
py::list tables_now_reaching_others(py::handle session, bool patients_changed, py::handle before,
                                    const PatientTables &tables) {
    py::list out;
    if (patients_changed) out.append(py::str("patient"));
    auto people = [](py::handle paths) {
        py::set out;
        for (auto path : py::reinterpret_borrow<py::dict>(paths)) out.add(restore::person_of(path.second));
        return out;
    };
    py::dict after = patient_reach(session, tables);
    for (auto table : py::reinterpret_borrow<py::dict>(before)) {
        py::object rows_after = after.attr("get")(table.first);
        if (rows_after.is_none()) continue;
        for (auto row : py::reinterpret_borrow<py::dict>(table.second)) {
            py::object now = rows_after.attr("get")(row.first);
            if (now.is_none() || sup::equals(now, row.second) || sup::equals(people(now), people(row.second))) continue;
            out.append(table.first);
            break;
        }
    }
    return out;
}

// --- sequences

// In the restore's own transaction, before its commit: a counter that cannot
// be set refuses the restore, rolled back, never leaves a counter low.
void sync_sequences(py::handle session, py::handle core, const IdFloors &floors) {
    IdFloors all;
    if (sup::dialect_name(session) == "postgresql")
        for (py::handle entry : core) {
            py::object table = sup::getattr_or_none(entry[py::int_(1)], "__table__");
            if (table.is_none() || !sup::str_contains(table.attr("columns"), "id")) continue;
            all.emplace_back(sup::utf8(sup::to_str(table.attr("name"))), 0);
        }
    for (const auto &entry : floors) {
        const std::string &table = entry.first;
        auto found = std::find_if(all.begin(), all.end(), [&](const auto &e) { return e.first == table; });
        if (found == all.end())
            all.emplace_back(table, entry.second);
        else
            found->second = std::max(found->second, entry.second);
    }
    sync_sequences_past(session, all);
}

// --- after the commit: kept settings, the patient master, the audit

// The kept settings written back over the document's.
void put_back_settings(py::handle session, py::handle kept) {
    py::object setting_model = G("SystemSetting");
    for (py::handle s : kept) {
        py::str key = sup::strip(sup::str_none_as_empty(s.attr("get")("key")));
        if (!sup::truthy(key)) continue;
        py::object value = sup::str_none_as_empty(s.attr("get")("value"));
        py::object row = session.attr("get")(setting_model, key);
        if (row.is_none())
            row = setting_model("key"_a = key, "value"_a = value);
        else
            row.attr("value") = value;
        session.attr("add")(row);
    }
}

// reconcile_patient_master_foundation(session).get("updated", 0), 0 for None
// or an answer that is not a mapping
py::object reconcile_patients(py::handle session) {
    py::object counts = st.chartroll.attr("reconcile_patient_master_foundation")(session);
    if (!sup::is_mapping(counts)) return py::int_(0);
    py::object updated = counts.attr("get")("updated", 0);
    return updated.is_none() ? py::object(py::int_(0)) : updated;
}

// The kept user's id, else the actor's, else None.
py::object audit_actor(py::handle kept_user, py::handle actor_id) {
    py::object kept_row = sup::is_mapping(kept_user) ? kept_user.attr("get")("user") : py::none();
    if (!kept_row.is_none() && sup::truthy(sup::getattr_or_none(kept_row, "id"))) return sup::to_int(kept_row.attr("id"));
    if (sup::truthy(actor_id)) return py::reinterpret_borrow<py::object>(actor_id);
    return py::none();
}

}  // namespace

py::object refuse_rows_of_another_person(py::handle session, py::handle) {
    restore::check_flushed_rows(session);
    return py::none();
}

py::object note_inserted_row(py::handle mapper, py::handle, py::handle target) {
    restore::note_flushed_row(mapper, target, true);
    return py::none();
}

py::object note_edited_row(py::handle mapper, py::handle, py::handle target) {
    restore::note_flushed_row(mapper, target, false);
    return py::none();
}

py::object note_row_before_update(py::handle mapper, py::handle connection, py::handle target) {
    restore::note_row_before_update(mapper, connection, target);
    return py::none();
}

py::object rows_patient_reach(py::handle session) {
    return patient_reach(session, patient_tables(G("Patient").attr("metadata")));
}

// bound functions take handles: the flag is read as Python reads it
py::object tables_reaching_others(py::handle session, py::handle patients_changed, py::handle reach_before) {
    return tables_now_reaching_others(session, sup::truthy(patients_changed), reach_before,
                                      patient_tables(G("Patient").attr("metadata")));
}

py::object stamp_session_start(py::handle session, py::handle, py::handle connection) {
    restore::note_session_begun(session, connection);
    return py::none();
}

py::object note_loaded_row(py::handle state, py::handle context) {
    restore::note_loaded_row(state, context);
    return py::none();
}

py::object note_refreshed_row(py::handle state, py::handle context, py::handle attrs) {
    restore::note_refreshed_row(state, context, attrs);
    return py::none();
}

py::object restore_json_backup(py::handle session, py::handle payload, py::handle actor) {
    // imported first: a restore that could not drop the cached reads after it
    // is refused before it starts
    py::object invalidate = st.cache.attr("invalidate_restored_data_caches");

    // on PostgreSQL every read below sees what was committed when it runs:
    // those after the lock see a save the lock waited for
    if (!restore::reads_committed_rows(session))
        http_error(400, sup::text(kFailed) + sup::text(restore::kOneSnapshotTransaction));

    // 1. the document
    py::object tables = document_tables(session, payload);
    bool keep_blocks = !sup::str_contains(tables, kBlocksKey);

    // 2. what survives
    py::list kept = keep_blocks ? kept_target_settings(session) : py::list();
    py::object snapshot = sup::truthy(actor) ? G("snapshot_auth_session_user")(session, actor) : py::object(py::dict());
    // read now: after the deletion the actor's row may be gone from the session
    py::object actor_id = sup::truthy(actor) ? sup::getattr_or_none(actor, "id") : py::none();
    KeptHashes hashes = kept_password_hashes(session);

    try {
        // 3. the patient-bound tables
        py::object metadata = G("Patient").attr("metadata");
        py::list core = core_insertion(), deletion = core_deletion();
        BoundTables bound = judge_bound_tables(tables, metadata, deletion);
        py::list written = core + bound.carried;  // (key, model) in insertion order

        // 4. the locks: the backup lock, taken after the tables' and held to
        // the commit, with the journals a killed holder left in the folders'
        // roots settled under it before anything is written
        std::string dialect = sup::dialect_name(session);
        // before anything is written (PostgreSQL alters no table with a check
        // pending) and before the tables are locked: the ALTER waits for the
        // charts reading the table, and a chart that saves a patient meanwhile
        // would wait for the restore's lock
        restore::make_patient_references_deferrable(session, metadata);
        if (dialect == "postgresql") lock_patient_tables(session, bound);
        py::dict folder_roots = folder_roots_by_role();
        restore::FolderMoves folder_moves(folder_roots.attr("values")(), st.backup_lock.get(),
                                          st.recover_journals.get(), "restore_json_backup", session);
        restore::ensure_sqlite_autoincrement(session, metadata);
        // the database's record of ids given away, lifted while the restore
        // writes and written anew before its commit (shared/restore/handovertable.hpp)
        py::list lifted = restore::lift_handovers(session);

        // 5. whose each row is
        py::dict key_of;  // table name -> table key
        py::dict stored = restore::stored_patient_uids(session, metadata);
        // whose each folder left where no chart held its id is, as an earlier restore marked it
        py::dict unheld = restore::unheld_folder_owners(session);
        // the server's own: the document's settings never replace the token a journal left in a root
        // away names, nor the mark of the roots that held folders
        py::dict folder_tokens = restore::folder_tokens(session);
        restore::PeoplePlan plan = place_by_person(session, metadata, tables, written, bound, key_of, stored);
        py::list warnings = left_out_warnings(plan, key_of);
        // the document's text keys met with the stored rows'
        tables = with_stored_text_keys(session, tables, written, plan, warnings);

        // 6. the state before
        IdFloors floors = largest_ids(session, emptied_tables(deletion, bound));
        with_patient_folders(session, floors, unheld);
        py::dict reach_before = patient_reach(session, bound.tables);
        py::dict handed_over = restore::handed_over_ids(session);
        py::dict handed_over_at = restore::handed_over_times(session);
        py::dict tables_handed_over = restore::tables_handed_over(session);

        // 7. deletion: the restore's own statements, no edit of records held
        // from before an earlier restore
        restore::restamp_session(session);
        defer_foreign_keys(session, dialect);
        delete_tables(session, deletion, bound, keep_blocks);

        // 8. insertion
        py::dict restored = insert_tables(session, tables, written, plan, hashes);
        restore::put_back_folder_tokens(session, folder_tokens);

        // 9. the judged rows
        py::dict removed = remove_moved_rows(session, bound.tables, reach_before, bound.unwritten);
        restore::HandedOver given = restore::record_handed_over_ids(session, stored, handed_over);
        py::list changed = tables_now_reaching_others(session, given.changed, reach_before, bound.tables);
        double when = restore::database_seconds(session);
        restore::record_tables_handed_over(session, changed, when, tables_handed_over);
        restore::record_ids_handed_over_at(session, given.ids, when, handed_over_at);
        // the entries stamped with the times just recorded
        restore::hold_handovers(session, lifted, stored, given.ids);

        // the folders of files follow their person, in a file transaction
        // kept or undone with this commit
        restore::FolderPlan folder_plan =
            restore::plan_folder_moves(session, folder_roots, stored, py::handle(), unheld);
        restore::record_unheld_folders(session, folder_plan);
        folder_moves.move(folder_plan, st.file_transaction.get(), session);
        for (py::handle w : folder_moves.warnings) warnings.append(w);

        // 10. sequences
        sync_sequences(session, core, floors);

        // 11. commit
        session.attr("commit")();
        folder_moves.committed();
        restore::restamp_session(session);
        if (py::len(changed) > 0) {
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

        // 12. the kept settings
        if (keep_blocks) {
            put_back_settings(session, kept);
            restored["v14_target_state_preserved"] = true;
            restored["v14_settings_preserved"] = py::int_(kept.size());
            session.attr("commit")();
        }

        // 13. the patient master reconciled, the restore time stamped
        restored["enterprise_v14_patient_reconcile"] = reconcile_patients(session);
        session.attr("commit")();
        G("set_setting")(session, "system.last_manual_restore_at", sup::iso_datetime(G("utc_now_naive")()));
        session.attr("commit")();

        // 14. the signed-in user kept, and the audit entry
        py::object kept_user = sup::truthy(snapshot) ? G("preserve_auth_session_user")(session, snapshot) : py::none();
        py::object auth_session = sup::is_mapping(kept_user) ? kept_user.attr("get")("auth_session") : py::none();
        bool preserved = sup::truthy(kept_user) && sup::truthy(auth_session);
        py::dict meta("kind"_a = "json", "restored"_a = restored, "attachments_skipped"_a = true,
                      "audit_skipped"_a = true, "session_preserved"_a = preserved, "patient_rows_removed"_a = removed,
                      "warnings"_a = warnings);
        G("audit")(session, audit_actor(kept_user, actor_id), "restore", "system", py::none(), meta);

        // 15. the cached reads dropped
        invalidate();

        return py::dict("ok"_a = true, "restored"_a = restored, "attachments_skipped"_a = true,
                        "audit_skipped"_a = true, "session_preserved"_a = preserved, "auth_session"_a = auth_session,
                        "patient_rows_removed"_a = removed, "warnings"_a = warnings);
    } catch (py::error_already_set &e) {
        if (is_http_exception(e)) throw;
        sup::roll_back_for(session, e);
        if (!sup::is_ordinary(e)) throw;
        http_error(400, sup::text(kFailed) + sup::statement_failure_text(e));
    }
}

}  // namespace gatekit
