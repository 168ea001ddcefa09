// The partial JSON restore: one section of a partial export upserted into
// the live database, nothing deleted.
//
// The document must fit the chosen section; the section's tables are taken
// from it under their canonical keys, their references checked (rows already
// in the database may satisfy them) and normalised. Then, with change capture
// switched off for this session, the rows are merged model by model in the
// section's restore order, a row adopting the id of an existing record with
// the same natural key (a row of one per patient, the key of its patient's
// stored row, shared/restore/rowkeys.hpp: each column of a key of several,
// else its id, also where rowkeys reads no key; a user, a role, by its name:
// the document's rows filed under or naming it follow it onto that id);
// the sequences follow, the patient master is
// reconciled after a patients restore, the restore time, the signed-in user
// and the audit record are written, the restore epoch raised and the session
// committed. Any failure of that write phase rolls everything back.
//
// A row never writes one person over another (shared/restore/rowperson.hpp): a patient
// row goes under the id of the stored patient with its uid, and is left out
// when its id holds a stored patient with another uid (a stored patient
// without a uid is taken as the same person); every other row goes under the
// local id of the person its uid names, or is left out when that person
// cannot be established or its id holds another person's stored row (a row
// naming its chart by id alone is that chart's where it is stored there, or
// where the document's "row_charts" records that chart as the one standing at
// its id: opened at the same time). Each left-out patient is named in the
// warnings, the other rows by table and count, before the references are
// checked; a row of a person this server
// does not hold fails the section's check of its patient.
//
// Desk merges, keys and rows of one per patient; the rules:
//  1. A row is never written onto a merged chart (one whose status says it
//     was merged into another), whatever its table's key.
//  2. A document row naming a merged chart is looked for at its own key, then
//     along the chain of merges to the survivor (chartroll's merge_chain, one
//     walk, ending before a chart it met again); a row of one per patient, by
//     the survivor's row in its place. Found, the stored row stands and the
//     document row is left out, named in the warnings only where its content
//     differs.
//  3. Not found there (the survivor deleted it since), the document row is
//     left out and named: the merge took place. A stored row at its key
//     filed on a chart neither the merged one nor along its chain of merges
//     is another person's, never its own: not found either, and never
//     written over.
//  4. Contents are compared like with like: the stored row goes through the
//     same preparation as the document row before the two are compared.
//  5. A row of one per patient is matched by its person, never by the id it
//     was exported at: its person's stored row gives it that row's id; else,
//     where another person's row holds its id, it is written at a fresh id,
//     or left out and named where the table gives none.
//  6. Key columns are compared and written as stored (no trimming, no empty
//     text read as none); the other columns keep the rows' preparation. A
//     text key is met with the stored rows' first as given, then trimmed
//     (shared/restore/rowkeys.hpp, TextKeys, as the JSON and total restores
//     meet it): a key given with blanks around it that exactly one stored
//     row holds trimmed is written under that row's key as stored; a key
//     that truly differs, or whose trimmed form two stored rows hold, is
//     kept as given (never two rows merged into one on a guess), as is a
//     later row trimmed to a stored key an earlier row took (named a
//     duplicate of it); a key of one text column given blank is left out and
//     named.
//  7. Charts merged into each other (the desk accepts a merge into a merged
//     chart, one back the other way included) make a loop: the chain walk
//     ends before it meets a chart again, such a chart has no survivor, and
//     no row is written twice.
//
// On PostgreSQL the
// patient table and the section's tables are locked before the stored rows
// are read, until the restore commits or is refused, and the transaction
// reads at READ COMMITTED, so that those reads see a save the lock waited for
// (shared/restore/committedreads.hpp). A patients restore then takes the
// backup lock, held to its commit, and settles under it the journals a
// killed holder left in the folders' roots before it reads their ids
// (shared/restore/patientfolders.hpp).
//
// Before its commit the restore records, as the JSON restore does
// (shared/restore/handoverrecord.hpp), every patient id it gave to another person
// than the one stored there (an id an earlier restore left empty, held again,
// included) and the tables whose rows now reach another person, stamped again
// past the commit: a chart opened before then that writes a row for its
// patient by id alone is refused there. A section that moves no id records
// nothing.
#include "restore.hpp"

#include <sup/db.hpp>
#include <sup/statementerror.hpp>
#include <shared/restore/committedreads.hpp>
#include <shared/restore/autoincrement.hpp>
#include <shared/restore/handoverrecord.hpp>
#include <shared/restore/handovertable.hpp>
#include <shared/restore/rowkeys.hpp>
#include <shared/restore/rowkinds.hpp>
#include <shared/restore/openingtimes.hpp>
#include <shared/restore/patientfolders.hpp>
#include <shared/restore/rowperson.hpp>
#include <shared/restore/sessionclock.hpp>
#include <shared/restore/tablerefs.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace strongroom {

namespace {

const char *const kInvalidDocument = "ملف النسخة الاحتياطية الجزئية غير صالح";
const char *const kUnsupportedSection = "نوع النسخة الجزئية غير مدعوم";
const char *const kSectionMismatch = "ملف النسخة الجزئية لا يطابق القسم المختار";
const char *const kForeignSetting = "تم تجاهل إعداد لا ينتمي إلى قسم المراسلات: ";
const char *const kOtherPerson = "لم يُسترجع المريض لأن رقمه يخص مريضًا آخر في هذا الخادم: ";
const char *const kSameUidOtherPerson = "لم يُسترجع المريض لأن معرّفه الموحد يخص شخصًا آخر في هذا الخادم (رقم ملف رسمي آخر، أو اسم وتاريخ ميلاد آخران): ";
const char *const kKeptOpen = "لم يُسترجع ملف المريض لأنه مدموج في النسخة ومفتوح في هذا الخادم؛ الدمج يُجرى من شاشة الدمج لتنتقل سجلاته: ";
const char *const kMergeTookPlace = "لم يُسترجع سجل لأن دمج الملفات أخذ مكانه بسجل آخر: ";
const char *const kMergedAway = "لم يُسترجع سجل لأن ملفه دُمج في ملف آخر لا يحمله الآن: ";
const char *const kOtherPersonRecord = "لم تُسترجع سجلات لا يثبت صاحبها أو تخص مريضًا آخر في هذا الخادم: ";

// A communications document writes only the settings of its own section;
// the other settings rows are left out with a warning each.
py::list communications_settings(py::handle rows, py::list &warnings) {
    py::list kept;
    py::str section("communications");
    for (py::handle row : rows) {
        py::object key = is_mapping(row) ? py::object(row.attr("get")("key")) : py::object(py::none());
        if (setting_key_in_section(section, key)) {
            kept.append(row);
            continue;
        }
        warnings.append(joined_text({sup::text(kForeignSetting), sup::str_or_empty(key)}));
    }
    return kept;
}

// On PostgreSQL, nobody writes a patient or a row of the section's tables
// until the restore ends: a save under way is waited for and seen by the
// placement; a save started meanwhile waits, and lands past the restored ids.
void lock_section_tables(py::handle session, py::handle section_tables, py::handle catalogue) {
    std::string names = "\"patient\"";
    for (py::handle key : section_tables) {
        py::object model = catalogue.attr("get")(key);
        if (model.is_none()) continue;
        std::string name = sup::utf8(sup::to_str(model.attr("__table__").attr("name")));
        if (name != "patient") names += ", \"" + name + "\"";
    }
    session.attr("execute")(G("text")("LOCK TABLE " + names + " IN SHARE ROW EXCLUSIVE MODE"));
}

// A chart merged at the desk stays merged, and so does the ledger row of its
// official number: a copy of such a row exported before the merge is written
// over it with the stored merge link (the records the merge moved follow that
// link to the survivor).
struct KeptMerge {
    const char *model;
    const char *status;  // "merged" there marks the merge
    std::vector<const char *> fields;
};
const KeptMerge kKeptMerges[] = {
    {"Patient", "master_status", {"master_status", "merged_into_patient_uid", "is_archived", "file_no"}},
    {"PatientFileNumberLedger", "status", {"status", "merged_into_patient_uid"}},
};

void keep_stored_merge(py::handle session, py::handle model, py::handle prepared) {
    for (const KeptMerge &kept : kKeptMerges) {
        if (!sup::str_eq(model.attr("__name__"), kept.model)) continue;
        py::object id = prepared.attr("get")("id");
        if (id.is_none()) return;
        py::object stored = py::none();
        sup::with_scope(session.attr("no_autoflush"), [&](py::handle) { stored = session.attr("get")(model, id); });
        if (stored.is_none() || !sup::str_eq(sup::getattr(stored, kept.status), "merged")) return;
        for (const char *field : kept.fields) prepared[py::str(field)] = sup::getattr(stored, field);
        return;
    }
}

// The values of the model's primary key a prepared row gives, as the model
// holds them (a decorated key read through the model): the value alone of a
// key of one column, else their tuple in key order; None where it gives none
// whole or the row builds no model.
py::object identity_of(py::handle model, py::handle prepared) {
    py::object written;
    try {
        written = model_from_backup_row(model, prepared);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    py::object mapper = st.sqlalchemy.attr("inspect")(model);
    py::list values;
    for (py::handle column : mapper.attr("primary_key")) {
        py::object key = mapper.attr("get_property_by_column")(column).attr("key");
        py::object value = sup::getattr(written, sup::utf8(py::str(key)).c_str());
        if (value.is_none()) return value;
        values.append(value);
    }
    if (py::len(values) == 0) return py::none();
    if (py::len(values) == 1) return values[0];
    return py::tuple(values);
}

// The identity `identity` of the model names again with its patient columns
// of the key set as `moved` gives them (column name -> id).
py::object identity_moved(py::handle model, py::handle identity, py::handle moved) {
    py::object mapper = st.sqlalchemy.attr("inspect")(model);
    py::list columns(mapper.attr("primary_key"));
    if (py::len(columns) == 1) {
        py::object name = columns[0].attr("name");
        return sup::contains(moved, name) ? py::object(moved[name]) : py::reinterpret_borrow<py::object>(identity);
    }
    py::list values;
    Py_ssize_t i = 0;
    for (py::handle column : columns) {
        py::object name = column.attr("name");
        values.append(sup::contains(moved, name) ? py::object(moved[name]) : py::object(identity[py::int_(i)]));
        ++i;
    }
    return py::tuple(values);
}

// Whether a document row, as it would be written, holds what the stored row
// holds in every column but those `skipped` names: the stored row's values
// prepared as the document's were (the same trimming and empty texts read
// as none), so that a row given again as it stands is the same row.
bool same_row_content(py::handle table_key, py::handle model, py::handle prepared, py::handle stored,
                      py::handle skipped) {
    py::object written, kept;
    py::object column_attrs = st.sqlalchemy.attr("inspect")(model).attr("column_attrs");
    try {
        written = model_from_backup_row(model, prepared);
        py::dict values;
        for (py::handle attr : column_attrs) {
            std::string name = sup::utf8(py::str(attr.attr("key")));
            py::list of_attr(attr.attr("columns"));
            values[of_attr[0].attr("name")] = sup::getattr(stored, name.c_str());
        }
        kept = model_from_backup_row(
            model, prepare_backup_row(table_key, model, values, py::none(), py::none(), nullptr));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
    for (py::handle attr : column_attrs) {
        bool skip = false;
        for (py::handle column : attr.attr("columns"))
            if (sup::contains(skipped, column.attr("name"))) skip = true;
        if (skip) continue;
        std::string name = sup::utf8(py::str(attr.attr("key")));
        if (!sup::equals(sup::getattr(written, name.c_str()), sup::getattr(kept, name.c_str()))) return false;
    }
    return true;
}

// A document row naming a chart merged at the desk since it was exported
// (rules 1 to 4 above): never written there. Its stored row is looked for at
// its own key, then under the key the merges gave it, each chart along the
// chain of merges in turn (chartroll's merge_chain: the survivor last, a loop
// ended before a chart is met again) but for a chart at whose key the
// document gives a row of its own; a row of one per patient, where none is
// found so, by the survivor's row in its place. Found, it stands, the
// document row named in `warnings` where it would have written other values;
// not found (deleted since), the document row is left out and named. A
// family link the merge dropped (no stored row left) goes to the survivor as
// the merge would have moved it, unless that links the survivor to itself or
// a pair already linked. True where the row is to be written. `given`: the
// identities of the document's rows of the table; `patient_keys`: the unique
// sets of a table of one row per patient, else None.
bool follow_stored_merges(py::handle session, py::handle table_key, py::handle model, py::handle prepared,
                          py::handle given, py::handle patient_keys, py::list &warnings) {
    py::object columns = restore::patient_id_columns(model.attr("__table__").attr("name"));
    if (py::len(columns) == 0) return true;
    py::object patient_model = G("Patient");
    bool keep = true;
    sup::with_scope(session.attr("no_autoflush"), [&](py::handle) {
        py::dict chain_of;     // column -> the ids of the charts it was merged into in turn
        py::dict survivor_of;  // column -> its survivor, where the chain ends on an unmerged chart
        py::object walk = st.chartroll.attr("merge_chain");
        for (py::handle column : columns) {
            py::object value = prepared.attr("get")(column);
            if (value.is_none()) continue;
            py::object chart = session.attr("get")(patient_model, value);
            if (chart.is_none() || !sup::str_eq(sup::getattr(chart, "master_status"), "merged")) continue;
            py::list ids;
            py::object last = py::none();
            py::object charts = walk(session, chart);
            for (py::handle at : charts) {
                ids.append(sup::getattr(at, "id"));
                last = py::reinterpret_borrow<py::object>(at);
            }
            chain_of[column] = ids;
            if (!last.is_none() && !sup::str_eq(sup::getattr(last, "master_status"), "merged"))
                survivor_of[column] = sup::getattr(last, "id");
        }
        if (py::len(chain_of) == 0) return;
        keep = false;
        py::object table_name = sup::to_str(model.attr("__table__").attr("name"));
        py::object identity = identity_of(model, prepared);
        py::object shown = identity.is_none() ? py::object(prepared.attr("get")("id")) : identity;
        py::object found = py::none();
        if (!identity.is_none()) {
            found = session.attr("get")(model, identity);
            // its own stored row is filed on the merged chart (a table the
            // merge leaves there) or on a chart along its chain of merges;
            // one at its key on another person's chart is not its row
            if (!found.is_none())
                for (py::handle column : columns) {
                    py::object on = sup::getattr(found, sup::utf8(py::str(column)).c_str());
                    py::object chain = chain_of.attr("get")(column);
                    bool along = chain.is_none() ? sup::equals(on, prepared.attr("get")(column))
                                                 : sup::equals(on, prepared.attr("get")(column)) || sup::contains(chain, on);
                    if (!along) found = py::none();
                    if (found.is_none()) break;
                }
            if (!found.is_none()) {
                // its own stored row (one the merge moved, or of a table the
                // merge leaves on the merged chart): written over as before,
                // on the chart the stored row names
                for (py::handle column : columns)
                    prepared[column] = sup::getattr(found, sup::utf8(py::str(column)).c_str());
                keep = true;
                return;
            }
            size_t hops = 0;
            for (auto item : chain_of) hops = std::max(hops, py::len(item.second));
            for (size_t hop = 0; hop < hops && found.is_none(); ++hop) {
                py::dict at;
                for (auto item : chain_of) {
                    py::list chain = py::reinterpret_borrow<py::list>(item.second);
                    if (py::len(chain) > 0) at[item.first] = chain[std::min(hop, py::len(chain) - 1)];
                }
                py::object moved_to = identity_moved(model, identity, at);
                if (sup::equals(moved_to, identity) || sup::contains(given, moved_to)) continue;
                found = session.attr("get")(model, moved_to);
            }
        }
        bool all_survive = py::len(survivor_of) == py::len(chain_of);
        if (found.is_none() && !patient_keys.is_none() && all_survive) {
            py::dict on_survivor = sup::to_dict(prepared);
            for (auto item : survivor_of) on_survivor[item.first] = item.second;
            found = stored_row_of_its_patient(session, model, patient_keys, on_survivor);
        }
        if (!found.is_none()) {
            // the row a merge moved there, or one that chart holds in its place
            py::list skipped(columns);
            if (!patient_keys.is_none()) skipped.append(py::str("id"));
            if (!same_row_content(table_key, model, prepared, found, skipped))
                warnings.append(joined_text({sup::text(kMergeTookPlace), table_name, py::str(" "), sup::to_str(shown)}));
            return;
        }
        if (all_survive && sup::str_eq(model.attr("__name__"), "PatientFamilyLink")) {
            for (auto item : survivor_of) prepared[item.first] = item.second;
            py::object left = prepared.attr("get")("left_patient_id"), right = prepared.attr("get")("right_patient_id");
            if (sup::equals(left, right)) return;
            py::object l = model.attr("left_patient_id"), r = model.attr("right_patient_id");
            py::object pair = st.sqlalchemy.attr("or_")(
                st.sqlalchemy.attr("and_")(sup::sql_eq(l, left), sup::sql_eq(r, right)),
                st.sqlalchemy.attr("and_")(sup::sql_eq(l, right), sup::sql_eq(r, left)));
            py::object query = st.sqlalchemy.attr("select")(model.attr("id")).attr("where")(pair);
            keep = sup::first(session, query).is_none();
            return;
        }
        warnings.append(joined_text({sup::text(kMergedAway), table_name, py::str(" "), sup::to_str(shown)}));
    });
    return keep;
}

// A row of one per patient is matched by its person, never by the id it was
// exported at (rule 5): where its person holds no stored row (else
// prepare_partial_restore_row gave it that row's id) and its id holds
// another person's row, it goes to a fresh id (`fresh` set), or is left out
// and named where the table gives none. False where it is left out.
bool one_per_patient_placed(py::handle session, py::handle model, py::handle keys, py::dict &prepared, bool &fresh,
                            py::list &warnings) {
    fresh = false;
    py::object identity = identity_of(model, prepared);
    if (identity.is_none()) return true;
    bool placed = true;
    sup::with_scope(session.attr("no_autoflush"), [&](py::handle) {
        if (!stored_row_of_its_patient(session, model, keys, prepared).is_none()) return;
        py::object stored = session.attr("get")(model, identity);
        if (stored.is_none()) return;
        bool other = false;
        for (py::handle column : restore::patient_id_columns(model.attr("__table__").attr("name"))) {
            py::object value = prepared.attr("get")(column);
            if (!value.is_none() && !sup::equals(sup::getattr(stored, sup::utf8(py::str(column)).c_str()), value))
                other = true;
        }
        if (!other) return;
        py::object table = model.attr("__table__");
        py::object counted = sup::getattr_or_none(table, "autoincrement_column");
        if (counted.is_none()) counted = sup::getattr_or_none(table, "_autoincrement_column");
        if (!counted.is_none() && sup::str_eq(counted.attr("name"), "id")) {
            prepared.attr("pop")("id", py::none());
            fresh = true;
            return;
        }
        placed = false;
        warnings.append(joined_text({sup::text(kOtherPersonRecord), py::str(table.attr("name")), py::str(" 1")}));
    });
    return placed;
}

// A row of one per patient is written over the stored row of its patient,
// at that row's id: the document's rows filed under it follow it there.
// `followed`: table name -> {document id -> the id its row was written at}.
py::object filed_where_followed(py::handle row, py::handle refs, py::handle followed) {
    py::dict moved;
    for (py::handle ref : refs) {
        py::object ids = followed.attr("get")(ref[py::int_(1)]);
        if (ids.is_none()) continue;
        py::object column = ref[py::int_(0)];
        py::object to = ids.attr("get")(row.attr("get")(column));
        if (!to.is_none()) moved[column] = to;
    }
    if (py::len(moved) == 0) return py::reinterpret_borrow<py::object>(row);
    py::dict copy = sup::to_dict(row);
    for (auto item : moved) copy[item.first] = item.second;
    return copy;
}

// The restore's own row, merged onto the stored one: it was placed by what
// this session read (under the section's locks on PostgreSQL), so it is as
// old as the session's objects, not a record of no known age.
py::object merge_placed_row(py::handle session, py::handle model, py::handle prepared) {
    py::object row = model_from_backup_row(model, prepared);
    restore::note_loaded_row(st.sqlalchemy.attr("inspect")(row), session.attr("get_transaction")());
    return session.attr("merge")(row);
}

py::object restore_partial_json_backup(py::handle session, py::handle payload, py::handle section,
                                       py::handle actor_id) {
    py::object tables = is_mapping(payload) ? py::object(payload.attr("get")("tables")) : py::object(py::none());
    if (!is_mapping(tables)) sup::raise_value_error(kInvalidDocument);
    py::object section_key = normalize_partial_section_key(section);
    py::object section_tables = G("_PARTIAL_BACKUP_TABLES").attr("get")(section_key);
    if (!sup::truthy(section_tables)) sup::raise_value_error(kUnsupportedSection);
    py::object doc_section_raw = payload.attr("get")("section");
    py::object doc_section =
        normalize_partial_section_key(sup::truthy(doc_section_raw) ? doc_section_raw : section_key);
    if (sup::truthy(doc_section) && !sup::equals(doc_section, section_key)) {
        bool any = false;
        for (py::handle name : tables)
            if (sup::contains(section_tables, normalize_backup_table_key(name))) any = true;
        if (!any) sup::raise_value_error(kSectionMismatch);
    }
    // on PostgreSQL every read below sees what was committed when it runs:
    // those after the lock see a save the lock waited for
    if (!restore::reads_committed_rows(session)) sup::raise_value_error(restore::kOneSnapshotTransaction);
    py::object actor_snapshot = py::dict();
    if (sup::truthy(actor_id)) {
        py::object snap = G("snapshot_auth_session_user")(session, actor_id);
        if (sup::truthy(snap)) actor_snapshot = snap;
    }
    auto [by_username, by_email] = existing_password_hashes(session);

    py::object catalogue = G("_BACKUP_MODELS");
    py::dict collected;
    for (py::handle entry : tables.attr("items")()) {
        py::object key = normalize_backup_table_key(entry[py::int_(0)]);
        if (!sup::contains(catalogue, key)) continue;
        py::object value = entry[py::int_(1)];
        if (sup::contains(section_tables, key)) {
            // one row given as a mapping, else a list of rows; a mapping of
            // rows, a null, a text or a number is refused, naming the table
            std::string problem = restore::damaged_table_or_row(entry[py::int_(0)], catalogue[key], value, session);
            if (!problem.empty()) sup::raise_value_error(problem);
        }
        py::list rows;
        if (sup::is_list(value))
            rows = py::reinterpret_borrow<py::list>(value);
        else
            rows.append(value);
        if (!collected.contains(key)) collected[key] = py::list();
        py::list bucket = collected[key];
        for (py::handle row : rows)
            if (is_mapping(row)) bucket.append(row);
    }
    py::list warnings;
    py::dict scoped;
    for (py::handle key : section_tables) {
        py::object rows = collected.attr("get")(key);
        scoped[key] = rows.is_none() ? py::list() : rows;
    }
    if (sup::str_eq(section_key, "communications") && scoped.contains("system_settings"))
        scoped["system_settings"] = communications_settings(scoped["system_settings"], warnings);
    // whose each row is (shared/restore/rowperson.hpp): patients mapped onto the local
    // id of their uid, rows placed under their person's local id, the rest
    // left out and named
    py::object metadata = G("Patient").attr("metadata");
    bool postgresql = sup::is_postgresql(session);
    if (postgresql) lock_section_tables(session, section_tables, catalogue);
    // from the lock on, a refusal ends the transaction that holds it
    py::object normalized;
    // whose each id and row was, and what earlier restores recorded: the ids
    // this one gives to another person are recorded beside theirs
    // (shared/restore/handoverrecord.hpp)
    py::dict stored, handed_over, handed_over_at, tables_kept;
    py::object reach_before;
    // a patients restore reads the folders' ids: the backup lock held to its
    // commit, the journals a killed holder left in the folders' roots settled
    // under it first
    std::optional<restore::FolderMoves> journals;
    try {
        if (sup::str_eq(section_key, "patients"))
            journals.emplace(patient_folder_roots().attr("values")(), G("_backup_restore_global_lock"),
                             st.recover_journals.get(), "restore_partial_json_backup", session);
        // what the undo of a killed holder's journals kept aside, named to the clinic
        if (journals)
            for (py::handle w : journals->warnings) warnings.append(w);
        stored = restore::stored_patient_uids(session, metadata);
        reach_before = st.app_gatekit.attr("_patient_reach")(session);
        handed_over = restore::handed_over_ids(session);
        handed_over_at = restore::handed_over_times(session);
        tables_kept = restore::tables_handed_over(session);
        // a row without a uid naming a patient neither the document nor this
        // server holds is refused before any row is placed or left out
        assert_partial_patients_named(session, section_key, scoped);
        py::dict left_ids;
        py::set contradicted;
        py::dict unheld, kept_open;
        py::dict left_out = restore::place_document_rows(session, metadata, catalogue, scoped, stored, false,
                                                         &left_ids, &contradicted, &unheld, &kept_open,
                                                         taken_patient_folder_ids(session), restore::row_charts_of(payload));
        if (left_ids.contains("patients")) {
            py::set named_open;  // the charts open here a kept-out merged chart is named by, once each
            for (py::handle id : st.builtins.attr("sorted")(left_ids["patients"])) {
                if (!kept_open.contains(id)) {
                    warnings.append(joined_text(
                        {sup::text(contradicted.contains(id) ? kSameUidOtherPerson : kOtherPerson), sup::to_str(id)}));
                    continue;
                }
                py::object chart = kept_open[id];
                if (named_open.contains(chart)) continue;
                named_open.add(chart);
                warnings.append(joined_text({sup::text(kKeptOpen), sup::to_str(chart)}));
            }
        }
        for (auto item : left_out)
            if (!sup::str_eq(item.first, "patients"))
                warnings.append(joined_text({sup::text(kOtherPersonRecord), py::str(item.first), py::str(" "),
                                             sup::to_str(item.second)}));

        // rows of people this server does not hold need their patients first
        assert_partial_dependencies(session, section_key, scoped, unheld);
        py::tuple pair = normalize_tables_for_restore(session, scoped, true, by_username, by_email);
        normalized = pair[0];
        for (py::handle w : pair[1]) warnings.append(w);
    } catch (py::error_already_set &e) {
        if (postgresql) sup::roll_back_for(session, e);
        throw;
    }
    py::dict model_key;
    for (py::handle item : catalogue.attr("items")()) model_key[item[py::int_(1)]] = item[py::int_(0)];
    py::dict restored, result;
    py::object changed = py::list();  // the tables where some row id now reaches another person
    py::list given_ids;                // the patient ids given to another person
    set_capture_suppressed(session, true);
    try {
        restore::ensure_sqlite_autoincrement(session, metadata);
        raise_patient_ids_past_folders(session);
        // the database's record of ids given away, lifted while the restore
        // writes and written anew before its commit (shared/restore/handovertable.hpp)
        py::list lifted = restore::lift_handovers(session);
        py::object order = G("_SECTION_RESTORE_ORDER_MODELS").attr("get")(section_key);
        py::object one_per_patient = G("_PARTIAL_PATIENT_KEYS"), by_natural_key = G("_PARTIAL_UNIQUE_LOOKUPS");
        // table name -> {document id -> id written at}, of the rows that adopt a stored row's id
        py::dict followed;
        if (!order.is_none())
            for (py::handle model : order) {
                py::object key = model_key.attr("get")(model);
                if (key.is_none() || !sup::contains(section_tables, key)) continue;
                py::object table = model.attr("__table__");
                py::list refs = restore::table_references(table, metadata);
                bool adopts = sup::contains(one_per_patient, model) || sup::contains(by_natural_key, model);
                long count = 0;
                py::object rows = normalized.attr("get")(key);
                py::object patient_keys = one_per_patient.attr("get")(model);
                // the identities the document's rows of the table give (follow_stored_merges)
                py::set given_keys;
                if (!rows.is_none() && !restore::row_key(table).by_id)
                    for (py::handle entry : rows)
                        if (is_mapping(entry)) {
                            py::object at = identity_of(model, entry);
                            if (!at.is_none()) given_keys.add(at);
                        }
                auto follow = [&](py::handle given, py::handle written) {
                    if (!adopts || given.is_none() || written.is_none() || sup::equals(given, written)) return;
                    if (!followed.contains(table.attr("name"))) followed[table.attr("name")] = py::dict();
                    followed[table.attr("name")][given] = written;
                };
                if (!rows.is_none())
                    for (py::handle entry : rows) {
                        if (!is_mapping(entry)) continue;
                        py::object row = filed_where_followed(entry, refs, followed);
                        py::dict prepared = py::reinterpret_borrow<py::dict>(
                            prepare_partial_restore_row(session, model, row));
                        py::object given = row.attr("get")("id");
                        keep_stored_merge(session, model, prepared);
                        if (!follow_stored_merges(session, key, model, prepared, given_keys, patient_keys, warnings))
                            continue;
                        bool fresh = false;
                        if (!patient_keys.is_none() &&
                            !one_per_patient_placed(session, model, patient_keys, prepared, fresh, warnings))
                            continue;
                        py::object placed = merge_placed_row(session, model, prepared);
                        if (fresh) {
                            // the id it was given, for the rows filed under it
                            session.attr("flush")();
                            follow(given, sup::getattr(placed, "id"));
                        } else {
                            follow(given, prepared.attr("get")("id"));
                        }
                        ++count;
                    }
                session.attr("flush")();
                sync_postgres_sequence(session, model, false);
                restored[key] = count;
            }
        if (sup::str_eq(section_key, "patients")) {
            py::object reconcile = st.chartroll.attr("reconcile_patient_master_foundation");
            py::object outcome = reconcile(session);
            session.attr("flush")();
            restored["enterprise_v14_patient_reconcile"] = sup::int_or_zero(outcome.attr("get")("updated"));
        }
        // a patient written at an id that held another person, or that an
        // earlier restore left empty, is recorded as the id given away, with
        // the tables whose rows now reach another person
        restore::HandedOver given = restore::record_handed_over_ids(session, stored, handed_over);
        changed = st.app_gatekit.attr("_tables_now_reaching_others")(session, py::bool_(given.changed), reach_before);
        double when = restore::database_seconds(session);
        restore::record_tables_handed_over(session, changed, when, tables_kept);
        restore::record_ids_handed_over_at(session, given.ids, when, handed_over_at);
        // the entries stamped with the times just recorded
        restore::hold_handovers(session, lifted, stored, given.ids);
        given_ids = given.ids;
        store_restore_time(session, py::str("system.last_manual_restore_at"), sup::iso_datetime(now_utc()));
        session.attr("flush")();

        py::object kept_session = py::none();
        if (sup::truthy(actor_snapshot))
            kept_session = G("preserve_auth_session_user")(session, actor_snapshot, "commit"_a = false);
        py::object audit_actor = py::none();
        py::object kept_user = is_mapping(kept_session) ? py::object(kept_session.attr("get")("user")) : py::none();
        if (!kept_user.is_none() && sup::truthy(sup::getattr_or_none(kept_user, "id")))
            audit_actor = sup::to_int(kept_user.attr("id"));
        else if (sup::truthy(actor_id))
            audit_actor = sup::to_int(actor_id);
        py::object auth_session =
            is_mapping(kept_session) ? py::object(kept_session.attr("get")("auth_session")) : py::none();
        bool session_preserved = is_mapping(kept_session) && sup::truthy(auth_session);
        if (!audit_actor.is_none() && sup::truthy(audit_actor)) {
            py::dict meta("kind"_a = section_key, "restored"_a = restored, "mode"_a = "upsert",
                          "session_preserved"_a = session_preserved, "normalized"_a = warnings[py::slice(0, 50, 1)]);
            st.app_gatekit.attr("audit")(session, audit_actor, "restore_partial", "system", py::none(), meta,
                                                "commit"_a = false);
        }
        py::object bump = st.switchyard.attr("bump_restore_epoch");
        py::object epoch_state = bump("reason"_a = joined_text({py::str("partial_backup_restore:"), section_key}));
        // a branch tells main of the restore with the records it holds now
        st.switchyard.attr("record_restore_notice")(session);
        py::object restore_epoch = sup::int_or_zero(epoch_state.attr("get")("restore_epoch"));
        // the roots it read folders of, under the lock it holds: marked as held
        if (journals)
            restore::record_folder_roots_held(session, restore::roots_holding_folders(patient_folder_roots()));
        session.attr("commit")();
        if (journals) journals->committed();
        restore::restamp_session(session);
        if (sup::truthy(changed)) {
            // stamped again past the commit: a record opened while it ran is older
            double after = restore::database_seconds(session);
            // the times as committed: this restore's own, or a restore's that ran
            // since the commit (read before the patient table's time moves on)
            py::dict ids_at_committed = restore::handed_over_times(session);
            restore::record_tables_handed_over(session, changed, after, py::dict());
            restore::record_ids_handed_over_at(session, given_ids, after, ids_at_committed);
            restore::restamp_handovers(session);
            session.attr("commit")();
        }
        G("invalidate_restored_data_caches")();
        result = py::dict("ok"_a = true, "kind"_a = section_key, "restored"_a = restored, "mode"_a = "upsert",
                          "session_preserved"_a = session_preserved, "auth_session"_a = auth_session,
                          "normalized"_a = warnings, "v19_restore_epoch"_a = restore_epoch);
    } catch (py::error_already_set &e) {
        set_capture_suppressed(session, false);
        sup::roll_back_for(session, e);
        if (!sup::is_ordinary(e)) throw;
        sup::raise_statement_failure(e);
    }
    set_capture_suppressed(session, false);
    return result;
}

}  // namespace

void register_partial_restore(py::module_ &m) {
    sup::def(m, "restore_partial_json_backup(session, payload, section, actor_id=None)", &restore_partial_json_backup,
             "Upserts one section of a partial export into the live database, nothing deleted: rows\n"
             "adopt the id of an existing record with the same natural key, never write one person\n"
             "over another (such rows are left out and named in the warnings), sequences follow, the\n"
             "patient master is reconciled after a patients restore, then restore time, user, audit and\n"
             "restore epoch are written and the session committed; any failure rolls it all back.\n"
             "Returns {'ok': True, 'kind', 'restored', 'mode': 'upsert', 'warnings', ...}. Raises\n"
             "ValueError (Arabic message) for a document that is no section export, an unsupported or\n"
             "mismatched section, broken references, or a session not reading committed rows.");
}

}  // namespace strongroom
