// What the wings of the backup module share: the state kept from the load,
// small Python idioms, and the few functions one wing offers another. Each
// wing has its own header beside its files: archives/ (the catalogue, rows,
// names, destinations and the total archive), imaging/ (imaging archives and
// the automatic cycle), restore/ (the restore engine and the archive reader)
// and cloud/ (the cloud backup sync).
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
#include <shared/restore/imports.hpp>

namespace strongroom {

namespace py = pybind11;
using namespace pybind11::literals;

// Objects kept from the module's load, set in module.cpp unless a file's
// registration function is named beside them. The host's models and helpers,
// which tests may replace, are read from the module's globals at each use.
struct State {
    static constexpr sup::Imports imports{
        .at_load = {"json.encoder", "hashlib", "datetime", "sqlalchemy", "sqlmodel.sql.sqltypes", "collections",
                    "fnmatch", "pathlib", "app.cache", "contextvars", "types", "sqlalchemy.engine", "shutil", "time",
                    "builtins", "tempfile", "sqlmodel", "asyncio", "collections.abc", "os", "re", "json", "zoneinfo",
                    "zipfile", "app.gatekit", "threading", "app.services.skyparcels", "app.models",
                    "app.inventory.models", "app.logging_utils", "app.security", "app.settings",
                    "app.prescription_catalog_defaults", "app.runtime_paths", "app.services.rewindjournal",
                    "app.services.handsetrebind", "app.services.vaultshelf", "unicodedata", "secrets", "atexit",
                    "weakref"},
        .at_call = {"app.services.outpostdesk", "operator", "app.services.switchyard", "app.services.chartroll"},
        .engines = {&::restore::imports}};
    sup::Keep Path;           // pathlib.Path
    sup::Keep os;             // os
    sup::Keep re;             // re
    sup::Keep json;           // json
    sup::Keep datetime;       // datetime.datetime
    sup::Keep utc;            // datetime.timezone.utc
    sup::Keep ZoneInfo;       // zoneinfo.ZoneInfo
    sup::Keep zipfile;        // zipfile
    sup::Keep gatekit;        // app.gatekit (invalidate_setting_cache at call time)
    sup::Keep shutil;         // shutil
    sup::Keep threading;      // threading
    sup::Keep mkstemp, mkdtemp;  // tempfile.mkstemp, tempfile.mkdtemp
    sup::Keep fromtimestamp;  // datetime.datetime.fromtimestamp
    sup::Keep recover_journals;  // app.services.rewindjournal.recover_restore_journals
    sup::Keep module;            // this module, owner of the restore-commit test
    sup::Keep normalize;         // unicodedata.normalize
    sup::Keep carried_settings;  // contextvars.ContextVar of the cloud-sync settings a restore keeps
    sup::Keep busy;           // the busy error of the global lock (register_lock)

    // register_naming: the file-name patterns
    sup::Keep readable_re, legacy_re, type_sub_re, extra_sub_re;
    // register_rowprep: key and address clean-up patterns, secrets.token_urlsafe
    sup::Keep table_key_re, section_key_re, email_re, date_re, token_urlsafe;
    sup::Keep Engine;         // sqlalchemy.engine.Engine (register_snapshot)
    sup::Keep PurePath;       // pathlib.PurePath (register_locations)
    sup::Keep fnmatch, timedelta;  // fnmatch, datetime.timedelta (register_destinations)
    // register_zipper: zipfile.ZipInfo, shutil.copyfileobj, shutil.copy2
    sup::Keep ZipInfo, copyfileobj, copy2;
    // register_archive: json.dumps, json.encoder.encode_basestring, hashlib.sha256,
    // os.close, datetime.time, and the column types read as plain values
    sup::Keep dumps, encode_string, sha256, close_fd, time_type;
    sup::Keep plain_types, enum_type, numeric_type, float_type;
    sup::Keep Session, asyncio;  // sqlmodel.Session, asyncio (register_cycle)
    sup::Keep open;           // builtins.open (register_extraction)
    sup::Keep gettempdir;     // tempfile.gettempdir (register_extraction)

    // the cloud sync
    sup::Keep time, sorted, mtime_key;  // time, builtins.sorted, the mtime sort key (register_common)
    sup::Keep tempfile;       // tempfile (register_copy)
    sup::Keep TemporaryDirectory;  // tempfile.TemporaryDirectory (register_restore)
    sup::Keep drive_re;       // a Windows drive path (register_runtime)
    sup::Keep fnmatchcase;    // fnmatch.fnmatchcase (register_sources)
    sup::Keep sync_threads;   // weakref.WeakSet of the queued runs' threads, joined at exit (register_runs)
};
extern State st;

// The module's globals, read at call time (NameError when absent).
extern sup::Globals G;

// ---- small Python idioms (idioms.cpp) ------------------------------------------

// str(v or "").strip().lower()
inline py::str folded_key(py::handle v) { return sup::lower(sup::strip(sup::str_or_empty(v))); }
// New containers: set(v), list(v) (pybind11's converting constructors hand
// back the same object when it already has the type); dict(v) is sup::to_dict.
inline py::set new_set(py::handle v) { return py::reinterpret_steal<py::set>(sup::check(PySet_New(v.ptr()))); }
inline py::list new_list(py::handle v) { return py::reinterpret_steal<py::list>(sup::check(PySequence_List(v.ptr()))); }
using sup::is_mapping;          // isinstance(v, Mapping)
py::str joined_text(std::initializer_list<py::handle> parts);  // "".join(str parts)
py::str join(const char *sep, py::handle items);       // sep.join(items)
py::object path_of(py::handle p);                      // Path(p)
py::object resolved(py::handle p);                     // Path(p).resolve(): absolute, links followed
bool is_inside(py::handle path, py::handle folder);    // path == folder or folder in path.parents
py::object now_utc();                                  // utc_now_naive()
py::str error_text(const py::error_already_set &e);    // str(error)
// raise type(message) from cause
[[noreturn]] void raise_with_cause(py::handle type, py::handle message, const py::error_already_set &cause);
py::object app_version();                              // settings.APP_VERSION
// float(os.environ.get(name, "")) or int(...) of a load-time setting; unset,
// blank or not a number of the kind asked for gives `dflt`
py::object env_number(const char *name, py::object dflt, bool integer);

// ---- what one wing offers another ---------------------------------------------------
// archives/catalogue.cpp: whether a setting key belongs to a settings section
bool setting_key_in_section(py::handle section, py::handle key);
// archives/naming.cpp: whether a file name is one this server's cloud sync
// writes: a readable cloud copy name whose branch segment is this server's
// own (none when it has none).
bool is_own_cloud_copy(py::handle name);
// archives/snapshot.cpp: int(value) of a number or text above 0, else 0
py::object positive_int_or_zero(py::handle value);
// archives/sections.cpp: every place, resolved, as text, where a radiology
// attachment's file may lie (whether a file is there or not); empty when the
// rows cannot be read.
py::set radiology_file_places(py::handle session);

// archives/archive.cpp: the start of a manual backup of `kind` ("total" or "imaging") whose files
// are named `<prefix>_*.zip`: the destinations that are ready (refusing with
// `no_destination` or `no_ready` otherwise), the retention kept, a slot
// prepared in each, and a new identity with its file name.
struct ManualBackupSlot {
    py::object ready, keep, prepared, identity, filename;
};
ManualBackupSlot prepare_manual_backup(py::handle session, const char *kind, const char *prefix,
                                       const char *no_destination, const char *no_ready);
// The end of a backup written to the temporary archive `temp` (the manual
// ones and the automatic cycle's): a copy placed in the `kind` folder of each
// of the `ready` destinations, the temporary file removed either way, and,
// when a copy is good, each folder trimmed to `keep` files `<prefix>_*.zip`.
// The first good copy is the backup's own; the fields after `removed` are
// set only when there is one.
struct BackupCopies {
    py::object results;    // each destination's copy outcome
    py::object successes;  // the good copies (empty when none is)
    py::object warnings;   // the copies' warnings, then `skipped`
    py::object removed;    // the files trimmed away
    py::str path;          // the backup's own copy
    py::object destination_key, destination_label;
    py::object ref;        // "<destination key>:<file name>"
};
BackupCopies finish_manual_backup(py::handle temp, py::handle ready, const char *kind, py::handle keep,
                                  const char *prefix, py::handle filename, py::handle skipped);
// Path(path).unlink(missing_ok=True), an ordinary error ignored.
void remove_quietly(py::handle path);
// restore/recovery.cpp: the journals and working folders of killed restores
// settled (undone, or finished when their commit was written); called with
// the backup lock held at the start of every backup and restore.
py::object recover_restore_leftovers(py::handle session);
// A restore's working folder held in use (an flock on the folder) while the
// restore runs, so that the recovery of another process leaves it alone; a
// killed holder lets go by itself.
class WorkFolderHold {
public:
    explicit WorkFolderHold(py::handle folder);
    ~WorkFolderHold();
    WorkFolderHold(const WorkFolderHold &) = delete;
    WorkFolderHold &operator=(const WorkFolderHold &) = delete;

private:
    int fd_ = -1;
};

// The cloud-sync settings a total restore in this context keeps (lock.cpp):
// the restore from a cloud copy carries its snapshot; the total restore
// writes it in its own session before the commit (returning the keys
// touched) and drops their cached copies after it.
py::object carry_cloud_sync_settings(py::handle snapshot);  // the context token
void end_cloud_sync_carry(py::handle token);
py::object write_carried_cloud_sync_settings(py::handle session);
void drop_cached_cloud_sync_settings(py::handle keys);

// The rewind journal's English "rollback could not finish" error as the
// Arabic one, naming the same folders and what to do; other errors return.
void raise_if_rollback_stopped(const py::error_already_set &e);

// A restore stopped by a full disk (ENOSPC, EDQUOT) is reported with the
// Arabic message naming the folder that filled up: the clinic is as before
// and the user frees space and tries again. Other errors return.
void raise_if_disk_full(const py::error_already_set &e, py::handle folder);

// A temporary archive held in use until it is deleted: the descriptor
// mkstemp gave (which this takes over and closes) keeps an flock on it, so
// that the sweep of stale temporaries leaves it alone; a killed holder lets
// go by itself.
void hold_temporary_file(py::handle fd);

}  // namespace strongroom
