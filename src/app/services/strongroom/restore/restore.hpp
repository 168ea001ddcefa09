// The restore wing: the row helpers every restore path shares, the tables
// fitted to the schema, the reference checks, what a total restore keeps of
// the target, the total, file and partial restores, safe extraction and the
// verified archive reader.
#pragma once

#include "../internal.hpp"

namespace strongroom {

// ---- restore-side row helpers (rowprep.cpp) -------------------------------------
void register_rowprep(py::module_ &m);
py::object normalize_backup_table_key(py::handle key);
py::object normalize_partial_section_key(py::handle key);
py::object coerce_tables_payload_from_dict(py::handle payload);
py::object model_from_backup_row(py::handle model, py::handle row);
// _prepare_backup_row; `used_emails` (may be null) holds the lower-cased
// addresses already taken in this restore, so that fallback addresses given
// to users without one are unique among them.
py::object prepare_backup_row(py::handle table_key, py::handle model, py::handle row, py::handle by_username,
                              py::handle by_email, py::set *used_emails);
py::object prepare_partial_restore_row(py::handle session, py::handle model, py::handle row);
// The stored row holding the values `payload` gives one of `keys` (a patient
// column and the other columns of a unique set), None where none does.
py::object stored_row_of_its_patient(py::handle session, py::handle model, py::handle keys, py::handle payload);
py::object existing_id_lookup(py::handle session, py::handle table_key, py::handle values);
void sync_postgres_sequence(py::handle session, py::handle model, bool commit);
// idfloor.cpp: the largest patient id a folder of the uploads or imaging
// storage names that a chart of the session's database could hold (0 for
// none), and the patient id counter raised past it and the mark's ids.
long long patient_folder_floor(py::handle session);
// the patient ids those folders name
py::set patient_folder_ids();
// those and the ids the mark of folders left unheld names (their root may be away)
py::set taken_patient_folder_ids(py::handle session);
void raise_patient_ids_past_folders(py::handle session);
// the uploads root and the imaging storage by their role, whose "patients/<id>" folders follow their person
py::dict patient_folder_roots();
// On the session's info, from the total payload restore called by the file
// restore: the patient uids by id read before it wrote (its caller moves the
// folders it keeps in its own file transaction).
extern const char *const kUidsBefore;
// ... and the uids by id it wrote its charts under, before the patient master
// gave the charts written without one a uid.
extern const char *const kUidsWritten;
// ... and the mark of whose the folders left at ids no chart held were, read
// before it wrote (shared/restore/patientfolders.hpp).
extern const char *const kUnheldBefore;
// id -> patient_uid of the "patients" rows the restore writes (ids as written)
py::dict written_patient_uids(py::handle normalized);
// Runs `body` inside a savepoint of the session; a database error rolls the
// savepoint back (the transaction stays usable) and gives false.
bool in_savepoint(py::handle session, const std::function<void()> &body);
// int(v) where it converts, else nothing.
bool try_int(py::handle v, py::object &out);

// ---- the restore engine -----------------------------------------------------------
void register_normalize(py::module_ &m);      // normalize.cpp: tables fitted to the schema and each other
py::object normalize_tables_for_restore(py::handle session, py::handle tables, bool allow_existing_refs,
                                        py::handle by_username, py::handle by_email);
void register_dependencies(py::module_ &m);   // dependencies.cpp: reference checks before a restore
void assert_total_backup_dependencies(py::handle tables);
// `unheld`: table key -> {fields} whose references count as broken whatever
// they name (rows of people the server does not hold).
void assert_partial_dependencies(py::handle session, py::handle section, py::handle tables,
                                 py::handle unheld = py::none());
// A row without a uid naming a patient id neither the document nor this
// server holds: the section's dependency message (a row with a uid is placed
// by its person, and one of a person not held is named in `unheld`).
void assert_partial_patients_named(py::handle session, py::handle section, py::handle tables);
// keptstate.cpp: what a total restore keeps of the target installation
struct KeptState {
    py::list preserve_setting_sections;
    py::object local_mobile_identity_settings, mobile_restore_policy;
    bool foreign_mobile_restore = false;
    py::dict kept;                     // group name -> set of kept table keys
    py::object tables;                 // the payload's tables, or a private copy
    py::dict preserved_system_settings;
    py::dict mobile_restore_isolation;
    py::set preserved_target_models;
};
KeptState plan_kept_state(py::handle session, py::handle payload);
void isolate_foreign_identity(KeptState &state, py::handle normalized, py::list &warnings);
void settle_kept_models(KeptState &state);
py::object write_back_kept_state(py::handle session, KeptState &state, py::dict &restored);
extern const char *const kKeptGroups[6];
void replace_total_tables(py::handle session, py::handle normalized, py::handle preserved_models,
                          py::dict &restored);  // replace.cpp
// Users' stored password hashes by lower-cased name and address; both empty
// when reading them fails (totalrestore.cpp).
std::pair<py::dict, py::dict> existing_password_hashes(py::handle session);
// The four change-capture switches a restore sets on its session.
void set_capture_suppressed(py::handle session, bool on);
py::object store_restore_time(py::handle session, py::handle key, py::handle now_text);
void register_total_restore(py::module_ &m);  // totalrestore.cpp: the total payload restore
void register_extraction(py::module_ &m);     // extraction.cpp: folder clearing and safe extraction
void register_file_restore(py::module_ &m);   // filerestore.cpp: total restore from an archive file
void register_partial_restore(py::module_ &m);  // partialrestore.cpp: partial JSON restore
void register_recovery(py::module_ &m);        // recovery.cpp: what killed restores left, settled

void register_reader(py::module_ &m);          // reader.cpp: the verified archive reader

}  // namespace strongroom
