// Shared declarations of the backup module's source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/scope.hpp>

#include <functional>
#include <string>
#include <utility>
#include <string_view>

namespace strongroom {

namespace py = pybind11;
using namespace pybind11::literals;

extern sup::Keep g_Path;       // pathlib.Path
extern sup::Keep g_os;         // os
extern sup::Keep g_re;         // re
extern sup::Keep g_json;       // json
extern sup::Keep g_datetime;   // datetime.datetime
extern sup::Keep g_utc;        // datetime.timezone.utc
extern sup::Keep g_ZoneInfo;   // zoneinfo.ZoneInfo
extern sup::Keep g_zipfile;    // zipfile
extern sup::Keep g_gatekit;    // app.gatekit (invalidate_setting_cache at call time)
extern sup::Keep g_busy;       // the busy error of the global lock

// The module's globals, read at call time (NameError when absent).
extern sup::Globals G;

// ---- small Python idioms -------------------------------------------------------

// str(v or "").strip()
// str(v or "").strip().lower()
inline py::str key_of(py::handle v) { return sup::lower(sup::strip(sup::str_or_empty(v))); }
// New containers: set(v), list(v), dict(v) (pybind11's converting
// constructors hand back the same object when it already has the type).
inline py::set new_set(py::handle v) { return py::reinterpret_steal<py::set>(sup::check(PySet_New(v.ptr()))); }
inline py::list new_list(py::handle v) { return py::reinterpret_steal<py::list>(sup::check(PySequence_List(v.ptr()))); }
py::dict new_dict(py::handle v);
using sup::is_mapping;          // isinstance(v, Mapping)
bool is_dict(py::handle v);
bool is_list(py::handle v);
bool contains(py::handle container, py::handle item);  // item in container
py::str cat(std::initializer_list<py::handle> parts);  // "".join(str parts)
py::str join(const char *sep, py::handle items);       // sep.join(items)
py::object path_of(py::handle p);                      // Path(p)
py::object resolved(py::handle p);                     // Path(p).resolve(): absolute, links followed
bool is_inside(py::handle path, py::handle folder);    // path == folder or folder in path.parents
py::object now_utc();                                  // utc_now_naive()
py::str error_text(const py::error_already_set &e);    // str(error)
// raise type(message) from cause
[[noreturn]] void raise_with_cause(py::handle type, py::handle message, const py::error_already_set &cause);
py::object app_version();                              // settings.APP_VERSION

// ---- catalogue (catalogue.cpp) ------------------------------------------------
void build_catalogue(py::module_ &m);
py::object app_version_tuple(py::handle value);
py::object legacy_optional_total_sections(py::handle manifest);
py::object optional_total_sections_for_manifest(py::handle manifest);
bool setting_key_in_section(py::handle section, py::handle key);
py::object manifest_declares_migration_backup_v1(py::handle manifest);
py::object factory_reset_operational_models();

// ---- naming (naming.cpp) -----------------------------------------------------
void def_naming(py::module_ &m);
// Whether a file name is one this server's cloud sync writes: a readable
// cloud copy name whose branch segment is this server's own (none when it
// has none).
bool is_own_cloud_copy(py::handle name);

// ---- lock and cloud-sync settings (lock.cpp) -------------------------------------
void def_lock(py::module_ &m);

// ---- settings sections (settings_sections.cpp) -------------------------------------
void def_settings_sections(py::module_ &m);
py::object system_setting_rows_for_section(py::handle session, py::handle section, bool partial);
py::object setting_bool(py::handle raw, py::handle dflt);
py::object setting_int(py::handle raw, py::handle dflt);

// ---- rows (rows.cpp) -----------------------------------------------------------
void def_rows(py::module_ &m);
py::object serialize_record(py::handle record, py::handle strip_fields);
py::object rows(py::handle session, py::handle model, py::handle exclude);
py::object full_rows(py::handle session, py::handle model, py::handle exclude);
py::object lab_specific_expense_rows(py::handle session, bool partial);
py::object enterprise_network_rows(py::handle session, py::handle table_key);
py::object full_backup_rows_for_key(py::handle session, py::handle table_key, bool partial);
py::object sanitize_enterprise_pending_command(py::handle raw);

// ---- payloads (payloads.cpp) ----------------------------------------------------
void def_payloads(py::module_ &m);
py::object section_rows(py::handle session, py::handle table_key, bool partial, py::handle section);

// ---- restore-side row helpers (rowprep.cpp) -------------------------------------
void def_rowprep(py::module_ &m);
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
py::object existing_id_lookup(py::handle session, py::handle table_key, py::handle values);
void sync_postgres_sequence(py::handle session, py::handle model, bool commit);
// Runs `body` inside a savepoint of the session; a database error rolls the
// savepoint back (the transaction stays usable) and gives false.
bool in_savepoint(py::handle session, const std::function<void()> &body);
// int(v) where it converts, else nothing.
bool try_int(py::handle v, py::object &out);

// ---- the restore engine -----------------------------------------------------------
py::object positive_int_or_zero(py::handle value);                    // snapshot.cpp
void def_normalize(py::module_ &m);      // normalize.cpp: tables fitted to the schema and each other
py::object normalize_tables_for_restore(py::handle session, py::handle tables, bool allow_existing_refs,
                                        py::handle by_username, py::handle by_email);
void def_dependencies(py::module_ &m);   // dependencies.cpp: reference checks before a restore
void assert_total_backup_dependencies(py::handle tables);
void assert_partial_dependencies(py::handle session, py::handle section, py::handle tables);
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
void def_total_restore(py::module_ &m);  // totalrestore.cpp: the total payload restore
void def_extraction(py::module_ &m);     // extraction.cpp: folder clearing and safe extraction
void def_file_restore(py::module_ &m);   // filerestore.cpp: total restore from an archive file
void def_partial_restore(py::module_ &m);  // partialrestore.cpp: partial JSON restore

// ---- snapshot session and archive checks (snapshot.cpp) ------------------------------
void def_snapshot(py::module_ &m);

// ---- archives ----------------------------------------------------------------------
void def_locations(py::module_ &m);     // locations.cpp: folders, destinations, listings, resolvers
void def_destinations(py::module_ &m);  // destinations.cpp: copies, retention, schedule probe
void def_zipper(py::module_ &m);        // zipper.cpp: folders into archives, tree copy
void write_member_from_file(py::handle archive, py::handle path, py::handle member);
void def_sections(py::module_ &m);      // sections.cpp: total section documents, imaging selection
// Every place, resolved, as text, where a radiology attachment's file may
// lie (whether a file is there or not); empty when the rows cannot be read.
py::set radiology_file_places(py::handle session);
void def_archive(py::module_ &m);       // archive.cpp: the total archive and the total backup

// The start of a manual backup of `kind` ("total" or "imaging") whose files
// are named `<prefix>_*.zip`: the destinations that are ready (refusing with
// `no_destination` or `no_ready` otherwise), the retention kept, a slot
// prepared in each, and a new identity with its file name.
struct ManualBackupSlot {
    py::object ready, keep, prepared, identity, filename;
};
ManualBackupSlot prepare_manual_backup(py::handle session, const char *kind, const char *prefix,
                                       const char *no_destination, const char *no_ready);
void def_reader(py::module_ &m);        // reader.cpp: the verified archive reader
void def_imaging(py::module_ &m);       // imaging.cpp: imaging archives, safe extraction
void def_cycle(py::module_ &m);         // cycle.cpp: the automatic backup cycle and worker

}  // namespace strongroom
