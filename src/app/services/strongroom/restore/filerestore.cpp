// The total restore of a whole clinic from an archive file: database and
// files, all or nothing, under the global backup/restore lock.
//
// The archive is copied into a working folder and verified there; the two
// files that belong to this server (the hub connection and the sync epoch
// file) are read into memory; the archive's file trees are staged inside the
// working folder, never with a member at or below what this installation
// keeps for itself (the managed backups, the two protected files, the
// runtime folders the archive writer leaves out, the imaging folder when the
// archive has no imaging files); each member so left out is named in the
// result's warnings. Only then does anything live change: the payload goes into
// the session uncommitted, the uploads and storage folders are cleared and
// refilled through one journalled file transaction (keeping the managed
// backups, the runtime logs and locks, the imaging files when the archive
// has none, wherever the imaging lies in the storage or the uploads root,
// told by resolved paths: its patients folder a link into either root, or an
// entry of either a link to it, is kept as it is, links and all; and the
// attachment store when the archive carries none), the two
// protected files are put back, the restore epoch is raised and the restore
// times are written. The session commits first and the file transaction
// second; a failure before that rolls the session back and puts every file
// back. Before it starts, what a killed restore left is settled (its journal
// undone or finished, its working folder removed), and a root whose folders
// the archive's replace (the uploads; the imaging, when the archive has it)
// that cannot be seen refuses it (shared/restore/patientfolders.hpp:
// refuse_roots_away), and so does a killed holder's journal the recovery
// could not settle (unsettled_journals); the transaction notes the
// restore time the session commits, so that a restore killed between the two
// commits is finished, not undone, by the next start. A restore from a cloud
// copy writes this server's cloud-sync settings in the same session, before
// that commit.
#include "restore.hpp"

#include <shared/restore/patientfolders.hpp>
#include <sup/paths.hpp>
#include <sup/statementerror.hpp>

#include <cerrno>
#include <sys/stat.h>

#include <set>
#include <utility>
#include <vector>

namespace strongroom {

namespace {

const char *const kMissing = "ملف النسخة الاحتياطية غير موجود";
const char *const kNotZip = "الملف المحدد ليس نسخة احتياطية ZIP صالحة";
const char *const kEpochUnreadable = "تعذر حماية هوية عقدة المزامنة المحلية قبل الاسترجاع";
const char *const kHubUnreadable = "تعذر حماية بيانات ربط الفرع المحلية قبل الاسترجاع";
const char *const kAttachmentStore = "enterprise_attachments";
const char *const kDiskFull =
    "امتلأ القرص أثناء الاسترجاع ولم يتغير شيء في بيانات العيادة أو ملفاتها. حرّر مساحة على القرص في المجلد التالي ثم أعد المحاولة: ";
const char *const kFileTooLarge =
    "أحد الملفات أكبر مما يسمح به نظام الملفات في المجلد التالي (مثل أقراص FAT32)، ولم يتغير شيء في بيانات العيادة أو "
    "ملفاتها. اجعل المجلد على قرص بنظام ملفات يقبل الملفات الكبيرة (مثل NTFS) ثم أعد المحاولة: ";
const char *const kUploadsAreImaging =
    "مجلد الملفات المرفوعة هو نفسه مجلد ملفات الأشعة، والنسخة لا تحمل ملفات الأشعة: بقي المجلد كما هو في هذا الخادم "
    "ولم تُسترجع إليه ملفات النسخة المرفوعة: ";
const char *const kTargetMember = "تم تجاهل عنصر في النسخة الاحتياطية يخص هذا الخادم ولم يُسترجع: ";

// The bytes of a protected file, or None when there is none.
py::object read_protected(py::handle path, const char *message) {
    py::object p = path_of(path);
    if (!sup::truthy(p.attr("is_file")())) return py::none();
    try {
        return p.attr("read_bytes")();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        raise_with_cause(PyExc_RuntimeError, sup::text(message), e);
    }
}

void write_back(py::handle path, py::handle data) {
    py::object p = path_of(path);
    p.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    p.attr("write_bytes")(data);
}

// Where `real` (a resolved path) lies in `root` (resolved: the uploads or the storage root), told by
// the folders' identity, not their paths: `root` itself or one of its
// folders mounted a second time at (or above) `real` counts as well as a
// path below it. The path relative to `root`, or None.
py::object place_in(py::handle real, py::handle root) {
    if (is_inside(real, root)) return real.attr("relative_to")(root);
    struct stat sb, up;
    if (::stat(sup::fspath(real).c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return py::none();
    if (::stat(sup::fspath(root).c_str(), &up) != 0) return py::none();
    // the root mounted at or above it
    py::list above;
    above.append(real);
    for (py::handle parent : real.attr("parents")) above.append(parent);
    for (py::handle folder : above)
        if (restore::same_folder(folder, root)) return real.attr("relative_to")(folder);
    if (sb.st_dev != up.st_dev) return py::none();
    // one of the root's own folders mounted there: found among them, no link followed, each folder
    // walked once (a folder mounted again below itself is not walked again)
    std::set<std::pair<dev_t, ino_t>> walked_folders{{up.st_dev, up.st_ino}};
    for (py::handle walked : st.os.attr("walk")(root, "followlinks"_a = false)) {
        py::object top = walked[py::int_(0)];
        py::list names = py::reinterpret_borrow<py::list>(walked[py::int_(1)]);
        py::list fresh;
        for (py::handle name : names) {
            py::object folder = st.os.attr("path").attr("join")(top, name);
            struct stat entry;
            if (::lstat(sup::fspath(folder).c_str(), &entry) != 0) continue;
            if (entry.st_dev == sb.st_dev && entry.st_ino == sb.st_ino)
                return path_of(folder).attr("relative_to")(root);
            if (walked_folders.insert({entry.st_dev, entry.st_ino}).second) fresh.append(name);
        }
        names.attr("__setitem__")(py::slice(0, py::len(names), 1), fresh);
    }
    return py::none();
}

// `path` with its links followed; None where that cannot be read (a loop of links)
// The clinic's imaging an archive without it leaves here, where it lies in
// `root` (the uploads or the storage root), told by resolved paths, never by
// the names the links give them: the imaging folder or its "patients"
// (a link followed to the folder it names) that root itself, or below it, or
// either of them a folder of the root mounted a second time; and an entry of
// the root that is a link to the imaging or below it (the uploads'
// "patients" linked to the imaging's one folder), or to a folder holding
// it. Each such path relative to the root, "." for the root itself. The
// root's emptying keeps them, and the archive's files of the root bring
// nothing over them.
py::list imaging_in(py::handle root_path) {
    py::list out;
    auto add = [&](py::handle place) {
        py::object relative = place.attr("as_posix")();
        if (!sup::contains(out, relative)) out.append(relative);
    };
    py::object root = resolved(root_path), imaging = path_of(G("_IMAGING_STORAGE_ROOT"));
    std::vector<py::object> real;  // the imaging's folders as they are, their links followed
    for (py::object path : {imaging, imaging.attr("__truediv__")("patients")}) {
        py::object folder = sup::resolved_or_none(path);
        if (folder.is_none()) continue;
        real.push_back(folder);
        py::object place = place_in(folder, root);
        if (!place.is_none()) add(place);
    }
    py::object entries;
    try {
        entries = sup::steal(PySequence_List(root.attr("iterdir")().ptr()));
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_OSError)) throw;
        return out;
    }
    for (py::handle entry : entries) {
        bool link = false;
        try {
            link = sup::truthy(entry.attr("is_symlink")());
        } catch (py::error_already_set &e) {
            if (!sup::error_matches(e, PyExc_OSError)) throw;
        }
        if (!link) continue;  // a folder of the root itself is found above, by its own path
        py::object target = sup::resolved_or_none(entry);
        if (target.is_none()) continue;
        py::object name = entry.attr("name");
        for (const py::object &folder : real) {
            if (is_inside(target, folder)) {
                add(path_of(name));
            } else if (is_inside(folder, target)) {
                add(path_of(name).attr("__truediv__")(folder.attr("relative_to")(target)));
            }
        }
    }
    return out;
}

py::object get_or(py::handle mapping, const char *key, py::object fallback) {
    py::object v = mapping.attr("get")(key);
    return v.is_none() ? fallback : v;
}

py::object restore_total_backup_file(py::handle session, py::handle archive_path, py::handle actor_id) {
    return sup::with_scope(G("_backup_restore_global_lock")("restore_total_backup"), [&](py::handle) -> py::object {
        py::object recovered = recover_restore_leftovers(session);
        restore::refuse_unsettled_recovery(recovered["journals"]);
        py::object source = resolved(archive_path);
        if (!sup::truthy(source.attr("is_file")())) sup::raise(PyExc_FileNotFoundError, std::string_view(kMissing));
        if (!sup::truthy(st.zipfile.attr("is_zipfile")(source))) sup::raise_value_error(kNotZip);

        WorkFolderHold in_use("quorvel_total_restore_");
        py::object work = in_use.folder;
        py::dict result;
        try {
            py::object copy = work.attr("__truediv__")(source.attr("name"));
            st.shutil.attr("copy2")(source, copy);
            py::tuple read = G("_read_total_backup_archive_with_manifest")(copy);
            py::object payload = read[0], manifest = read[1];
            bool include_imaging = sup::truthy(manifest.attr("get")("include_imaging_files"));
            py::object epoch_bytes = read_protected(G("_ENTERPRISE_SYNC_EPOCH_STATE"), kEpochUnreadable);
            py::object hub_bytes = read_protected(G("_ENTERPRISE_HUB_CONNECTION"), kHubUnreadable);

            py::list excludes;
            for (const char *ex : {"backups", "enterprise/hub_connection.json", "enterprise/sync_epoch_v19.json"})
                excludes.append(ex);
            if (!include_imaging) excludes.append("imaging");
            // the runtime folders of this installation, as the archive writer leaves them out
            py::object storage_base = G("_STORAGE_ROOT");
            for (py::handle root : G("_ARCHIVE_STORAGE_EXCLUDE_ROOTS"))
                if (is_inside(root, storage_base) && !sup::equals(root, storage_base))
                    excludes.append(path_of(root).attr("relative_to")(storage_base).attr("as_posix")());
            py::list left_out;
            py::list kept_imaging = include_imaging ? py::list() : imaging_in(G("_UPLOADS_ROOT"));
            bool uploads_are_imaging = sup::contains(kept_imaging, py::str("."));
            // and the imaging lying in the storage root by another path than its own (its patients folder
            // a link into the storage): kept as it is, never emptied nor written over by the archive's
            py::list kept_storage_imaging = include_imaging ? py::list() : imaging_in(storage_base);
            for (py::handle relative : kept_storage_imaging)
                if (!sup::contains(excludes, relative)) excludes.append(relative);
            // the roots whose folders the archive's replace (the uploads, unless they are the imaging kept
            // here; the imaging, when the archive has it) are seen before anything is written: one that
            // held folders found without them is a share away, its mount point would take the archive's
            restore::refuse_roots_away(
                session, restore::roots_by_role(uploads_are_imaging ? py::none() : G("_UPLOADS_ROOT"),
                                                include_imaging ? G("_IMAGING_STORAGE_ROOT") : py::none()));
            py::object staging = work.attr("__truediv__")("staging");
            py::object uploads_stage = staging.attr("__truediv__")("uploads");
            py::object storage_stage = staging.attr("__truediv__")("storage");
            bool has_attachment_store = false;
            sup::with_scope(st.zipfile.attr("ZipFile")(copy, "r"), [&](py::handle zf) {
                py::object extract = G("_safe_extract_prefix");
                if (uploads_are_imaging)
                    uploads_stage.attr("mkdir")("parents"_a = true);
                else
                    extract(zf, "files/uploads", uploads_stage, "exclude_relative_prefixes"_a = kept_imaging,
                            "skipped"_a = left_out);
                extract(zf, "files/storage", storage_stage, "exclude_relative_prefixes"_a = excludes,
                        "skipped"_a = left_out);
            });
            // only what was staged counts: members left out carry no store
            has_attachment_store = sup::truthy(storage_stage.attr("__truediv__")(kAttachmentStore).attr("exists")());

            py::object uploads_root = G("_UPLOADS_ROOT"), storage_root = G("_STORAGE_ROOT");
            py::object payload_result;
            py::dict files;
            py::object restore_epoch;
            py::object carried_settings = py::list();
            py::list folder_warnings;
            sup::with_scope(G("RestoreFileTransaction")(), [&](py::handle tx) {
                payload_result = G("restore_total_backup_payload")(session, payload, actor_id, "commit"_a = false);
                try {
                    py::list radiology;
                    if (!include_imaging) radiology = new_list(G("_radiology_attachment_file_paths")(session));
                    py::object keep_uploads = include_imaging ? py::object(py::list())
                                                              : G("_filter_paths_under")(radiology, uploads_root);
                    // the clinic's imaging in the uploads root stays
                    for (py::handle relative : kept_imaging)
                        keep_uploads.attr("append")(resolved(uploads_root).attr("__truediv__")(relative));
                    tx.attr("clear")(uploads_root, "keep_children"_a = keep_uploads);
                    py::list keep_storage;
                    keep_storage.append(G("_MANAGED_BACKUP_ROOT"));
                    keep_storage.append(G("_ENTERPRISE_SYNC_EPOCH_STATE"));
                    keep_storage.append(G("_ENTERPRISE_HUB_CONNECTION"));
                    keep_storage.append(storage_root.attr("__truediv__")("logs"));
                    keep_storage.append(storage_root.attr("__truediv__")(".locks"));
                    if (!include_imaging) {
                        keep_storage.append(G("_IMAGING_STORAGE_ROOT"));
                        for (py::handle relative : kept_storage_imaging)
                            keep_storage.append(resolved(storage_root).attr("__truediv__")(relative));
                        for (py::handle p : G("_filter_paths_under")(radiology, storage_root)) keep_storage.append(p);
                    }
                    // An archive without the attachment store leaves the
                    // target's attachment bytes where they are.
                    if (!has_attachment_store) keep_storage.append(storage_root.attr("__truediv__")(kAttachmentStore));
                    tx.attr("clear")(storage_root, "keep_children"_a = keep_storage);
                    py::object uploads = tx.attr("copy_tree")(uploads_stage, uploads_root);
                    py::object storage = tx.attr("copy_tree")(storage_stage, storage_root);
                    // the imaging folders kept here follow their person to the ids the archive gives them
                    py::object before = session.attr("info").attr("pop")(kUidsBefore, py::none());
                    py::object written = session.attr("info").attr("pop")(kUidsWritten, py::none());
                    py::object unheld = session.attr("info").attr("pop")(kUnheldBefore, py::none());
                    if (!include_imaging && PyDict_Check(before.ptr())) {
                        // the one folder both roots are is planned as the uploads, as every restore plans it
                        py::object uploads_kept = uploads_are_imaging ? uploads_root : py::none();
                        restore::FolderPlan plan = restore::plan_folder_moves(
                            session, restore::roots_by_role(uploads_kept, G("_IMAGING_STORAGE_ROOT")), before,
                            written, unheld);
                        // the mark's entries of the roots planned are the clinic's, its other uploads
                        // entries the archive's
                        restore::record_unheld_folders(session, plan);
                        for (py::handle w : restore::move_planned_folders(plan, tx)) folder_warnings.append(w);
                    }
                    // the roots holding patient folders once the archive's files are in are marked as held
                    restore::record_folder_roots_held(
                        session, restore::roots_holding_folders(
                                     restore::roots_by_role(uploads_root, G("_IMAGING_STORAGE_ROOT"))));
                    // the archive's own patient folders count as well as the clinic's
                    raise_patient_ids_past_folders(session);
                    files = py::dict("uploads"_a = uploads, "storage"_a = storage, "imaging_inbox"_a = 0,
                                     "imaging_storage_mode"_a = include_imaging ? "included" : "preserved",
                                     "enterprise_branch_link_mode"_a = "target-preserved-relink-on-new-install",
                                     "enterprise_sync_epoch_mode"_a = "target-preserved-and-incremented");

                    py::object hub = G("_ENTERPRISE_HUB_CONNECTION"), epoch = G("_ENTERPRISE_SYNC_EPOCH_STATE");
                    tx.attr("snapshot_file")(hub, storage_root);
                    tx.attr("snapshot_file")(epoch, storage_root);
                    if (hub_bytes.is_none())
                        path_of(hub).attr("unlink")("missing_ok"_a = true);
                    else
                        write_back(hub, hub_bytes);
                    if (!epoch_bytes.is_none()) write_back(epoch, epoch_bytes);

                    py::object bump = st.switchyard.attr("bump_restore_epoch");
                    restore_epoch = sup::int_or_zero(bump("reason"_a = "total_backup_restore").attr("get")("restore_epoch"));
                    // a branch tells main of the restore with the records it holds now
                    st.switchyard.attr("record_restore_notice")(session);
                    py::str now_text = sup::iso_datetime(now_utc());
                    // the database holds this time once it commits: a killed
                    // restore's journal is finished, not undone, when it does
                    tx.attr("note_commit_token")(
                        py::dict("setting"_a = "system.total_backup.last_restore_at", "value"_a = now_text));
                    store_restore_time(session, py::str("system.total_backup.last_restore_at"), now_text);
                    store_restore_time(session, py::str("system.last_manual_restore_at"), now_text);
                    carried_settings = write_carried_cloud_sync_settings(session);
                    session.attr("commit")();
                } catch (py::error_already_set &e) {
                    sup::roll_back_for(session, e);
                    if (!sup::is_ordinary(e)) throw;
                    sup::raise_statement_failure(e);
                }
                tx.attr("commit")();
            });
            drop_cached_cloud_sync_settings(carried_settings);

            auto flag = [&](const char *key) { return sup::truthy(payload_result.attr("get")(key)); };
            py::object schema = payload.attr("get")("enterprise_network_schema");
            py::object schema_number = sup::truthy(schema) ? sup::to_int(schema) : py::object(py::int_(0));
            py::object security = payload.attr("get")("enterprise_network_security");
            result = py::dict(
                "ok"_a = true, "restored"_a = get_or(payload_result, "restored", py::dict()),
                "session_preserved"_a = flag("session_preserved"),
                "auth_session"_a = payload_result.attr("get")("auth_session"),
                "normalized"_a = get_or(payload_result, "normalized", py::list()),
                "ignored_sections"_a = get_or(payload_result, "ignored_sections", py::list()),
                "skipped_missing_sections"_a = get_or(payload_result, "skipped_missing_sections", py::list()),
                "preserved_settings"_a = get_or(payload_result, "preserved_settings", py::dict()),
                "migration_format"_a = get_or(payload_result, "migration_format", py::str("")),
                "migration_backup"_a = flag("migration_backup"),
                "foreign_mobile_restore"_a = flag("foreign_mobile_restore"),
                "mobile_restore_isolation"_a = get_or(payload_result, "mobile_restore_isolation", py::dict()),
                "mobile_identity_restore_mode"_a = get_or(payload_result, "mobile_identity_restore_mode", py::str("")),
                "cloud_sections"_a = get_or(payload_result, "cloud_sections", py::dict()),
                "enterprise_network_schema"_a = schema_number,
                "enterprise_network_security"_a = sup::truthy(security) ? security : py::object(py::dict()),
                "v19_restore_epoch"_a = restore_epoch,
                "enterprise_network_preserved_from_target"_a = flag("enterprise_network_preserved_from_target"),
                "enterprise_network_tables_preserved_from_target"_a =
                    get_or(payload_result, "enterprise_network_tables_preserved_from_target", py::list()),
                "files"_a = files, "source"_a = sup::to_str(source));
            py::list warnings;
            for (py::handle name : left_out) warnings.append(joined_text({sup::text(kTargetMember), name}));
            if (uploads_are_imaging)
                warnings.append(joined_text({sup::text(kUploadsAreImaging), sup::to_str(uploads_root)}));
            for (py::handle text : recovered["warnings"]) warnings.append(text);
            for (py::handle text : folder_warnings) warnings.append(text);
            result["warnings"] = warnings;
        } catch (py::error_already_set &e) {
            st.shutil.attr("rmtree")(work, "ignore_errors"_a = true);
            raise_if_disk_full(e, work);
            raise_if_rollback_stopped(e);
            throw;
        }
        st.shutil.attr("rmtree")(work);
        G("invalidate_restored_data_caches")();
        // The event carries the outcome, not the new session tokens.
        py::dict event = sup::to_dict(result);
        event.attr("pop")("auth_session", py::none());
        G("log_runtime_event")("total_backup_restored", **event);
        return py::object(result);
    });
}

py::object restore_total_backup_from_filename(py::handle session, py::handle filename, py::handle actor_id,
                                              py::handle backup_ref) {
    py::object path = G("_resolve_total_backup_archive")(session, "backup_ref"_a = backup_ref, "filename"_a = filename);
    return G("restore_total_backup_file")(session, path, actor_id);
}

}  // namespace

void raise_if_disk_full(const py::error_already_set &e, py::handle folder) {
    if (!sup::error_matches(e, PyExc_OSError)) return;
    py::object err = sup::getattr(e.value(), "errno");
    if (!PyLong_Check(err.ptr())) return;
    long n = PyLong_AsLong(err.ptr());
    if (n != ENOSPC && n != EDQUOT && n != EFBIG) return;
    const char *message = n == EFBIG ? kFileTooLarge : kDiskFull;
    // the folder of the file the write failed on; without its name, of the
    // folders the restore writes (the temporary folder and the clinic's), the
    // one with the least room left
    py::object where = py::reinterpret_borrow<py::object>(folder);
    py::object name = sup::getattr(e.value(), "filename");
    if (!name.is_none()) {
        where = path_of(name).attr("parent");
    } else {
        py::object least;
        for (py::object candidate : {path_of(st.gettempdir.call()), path_of(G("_UPLOADS_ROOT")), path_of(G("_STORAGE_ROOT"))}) {
            try {
                py::object free = st.shutil.attr("disk_usage")(candidate).attr("free");
                if (!least || sup::compare_bool(free, least, Py_LT)) {
                    least = free;
                    where = candidate;
                }
            } catch (py::error_already_set &inner) {
                if (!sup::is_ordinary(inner)) throw;
            }
        }
    }
    raise_with_cause(PyExc_OSError, joined_text({sup::text(message), sup::to_str(where)}), e);
}

void register_file_restore(py::module_ &m) {
    sup::def(m, "restore_total_backup_file(session, archive_path, actor_id=None)", &restore_total_backup_file,
             "Restores the whole clinic from a total archive, database and files, all or nothing,\n"
             "under the backup/restore lock: the archive verified in a working folder, its files staged\n"
             "(never over what this installation keeps: managed backups, the hub connection, the epoch\n"
             "file, runtime folders), the payload restored uncommitted, the uploads and storage\n"
             "refilled through a journalled file transaction, the protected files put back and the\n"
             "restore epoch raised; the session commits first, then the files. A failure before that\n"
             "rolls everything back. Returns {'ok': True, 'restored', 'session_preserved',\n"
             "'auth_session', 'warnings', ...}. Raises BackupRestoreBusyError while another backup or\n"
             "restore runs, FileNotFoundError (Arabic message), ValueError (Arabic message) for an\n"
             "archive that is no valid backup, OSError (Arabic message) for a full disk, and the\n"
             "payload restore's refusals.");
    sup::def(m, "restore_total_backup_from_filename(session, filename, actor_id=None, backup_ref=None)",
             &restore_total_backup_from_filename,
             "Restores the total backup chosen by file name or backup reference in the managed folder\n"
             "(restore_total_backup_file). Returns its result. Raises ValueError (Arabic message) when\n"
             "none is chosen, FileNotFoundError when it is not there, and what restore_total_backup_file\n"
             "raises.");
}

}  // namespace strongroom
