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
#include <sup/rollback.hpp>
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
    sup::Imported encode_string{"json.encoder", "encode_basestring"};
    sup::Imported hashlib{"hashlib"};
    sup::Imported sha256{"hashlib", "sha256"};
    sup::Imported datetime_module{"datetime"};
    sup::Imported time_type{"datetime", "time"};
    sup::Imported timedelta{"datetime", "timedelta"};
    sup::Imported datetime{"datetime", "datetime"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported sqltypes{"sqlmodel.sql.sqltypes"};
    sup::Imported collections{"collections"};
    sup::Imported fnmatch{"fnmatch"};
    sup::Imported fnmatchcase{"fnmatch", "fnmatchcase"};
    sup::Imported PurePath{"pathlib", "PurePath"};
    sup::Imported Path{"pathlib", "Path"};
    sup::Imported cache{"app.cache"};
    sup::Imported contextvars{"contextvars"};
    sup::Imported types{"types"};
    sup::Imported Engine{"sqlalchemy.engine", "Engine"};
    sup::Imported copyfileobj{"shutil", "copyfileobj"};
    sup::Imported copy2{"shutil", "copy2"};
    sup::Imported shutil{"shutil"};
    sup::Imported time{"time"};
    sup::Imported builtins{"builtins"};
    sup::Imported sorted{"builtins", "sorted"};
    sup::Imported open{"builtins", "open"};
    sup::Imported tempfile{"tempfile"};
    sup::Imported mkstemp{"tempfile", "mkstemp"};
    sup::Imported mkdtemp{"tempfile", "mkdtemp"};
    sup::Imported gettempdir{"tempfile", "gettempdir"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported Session{"sqlmodel", "Session"};
    sup::Imported OperationalError{"sqlalchemy.exc", "OperationalError"};
    sup::Imported asyncio{"asyncio"};
    sup::Imported abc{"collections.abc"};
    sup::Imported os{"os"};
    sup::Imported re{"re"};
    sup::Imported json{"json"};
    sup::Imported ZoneInfo{"zoneinfo", "ZoneInfo"};
    sup::Imported zipfile{"zipfile"};
    sup::Imported app_gatekit{"app.gatekit"};
    sup::Imported threading{"threading"};
    sup::Imported skyparcels{"app.services.skyparcels"};
    sup::Imported models{"app.models"};
    sup::Imported logging_utils{"app.logging_utils"};
    sup::Imported security{"app.security"};
    sup::Imported settings{"app.settings"};
    sup::Imported prescription_catalog_defaults{"app.prescription_catalog_defaults"};
    sup::Imported runtime_paths{"app.runtime_paths"};
    sup::Imported rewindjournal{"app.services.rewindjournal"};
    sup::Imported recover_journals{"app.services.rewindjournal", "recover_restore_journals"};
    sup::Imported handsetrebind{"app.services.handsetrebind"};
    sup::Imported vaultshelf{"app.services.vaultshelf"};
    sup::Imported normalize{"unicodedata", "normalize"};
    sup::Imported secrets{"secrets"};
    sup::Imported token_urlsafe{"secrets", "token_urlsafe"};
    sup::Imported atexit{"atexit"};
    sup::Imported weakref{"weakref"};
    sup::ImportedAtCall outpostdesk{"app.services.outpostdesk"};
    sup::ImportedAtCall operator_module{"operator"};
    sup::ImportedAtCall switchyard{"app.services.switchyard"};
    sup::ImportedAtCall chartroll{"app.services.chartroll"};
    sup::Keep utc;            // datetime.timezone.utc
    sup::Keep fromtimestamp;  // datetime.datetime.fromtimestamp
    sup::Keep module;            // this module, owner of the restore-commit test
    sup::Keep carried_settings;  // contextvars.ContextVar of the cloud-sync settings a restore keeps
    sup::Keep busy;           // the busy error of the global lock (register_lock)

    // register_naming: the file-name patterns
    sup::Keep readable_re, legacy_re, type_sub_re, extra_sub_re;
    // register_rowprep: key and address clean-up patterns, secrets.token_urlsafe
    sup::Keep table_key_re, section_key_re, email_re, date_re;
    // register_zipper: zipfile.ZipInfo, shutil.copyfileobj, shutil.copy2
    sup::Keep ZipInfo;
    // register_archive: json.dumps, json.encoder.encode_basestring, hashlib.sha256,
    // os.close, datetime.time, and the column types read as plain values
    sup::Keep dumps, close_fd;
    sup::Keep plain_types, enum_type, numeric_type, float_type;

    // the cloud sync
    sup::Keep mtime_key;  // time, builtins.sorted, the mtime sort key (register_common)
    sup::Keep drive_re;       // a Windows drive path (register_runtime)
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
// A restore's working folder in the temporary folder (`prefix` and the
// tempfile module's 8 random characters), held in use (an flock on the
// folder) from before any sweep can remove it to the end of the restore, so
// that the recovery of another process (another clinic sharing the
// temporary folder, a second worker) leaves it alone; a killed holder lets
// go by itself. A sweep removes only a folder whose flock it took: the folder
// is made, locked, and then found still standing at its name, or it was
// such a sweep's and another is made.
class WorkFolderHold {
public:
    explicit WorkFolderHold(const char *prefix);
    ~WorkFolderHold();
    WorkFolderHold(const WorkFolderHold &) = delete;
    WorkFolderHold &operator=(const WorkFolderHold &) = delete;
    // the folder (a pathlib path)
    py::object folder;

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
