// Imaging archives: the radiology binaries apart from the database.
//
// Layout (DEFLATE level 6): files/storage/imaging/... (the imaging folder),
// files/legacy_radiology/uploads|storage/... (radiology attachments kept
// elsewhere), then manifest.json, always last. A restore stages a verified
// copy in a working folder, checks and extracts it there, and only then puts
// the files in place through one journalled file transaction, so a failure
// part-way puts the live folders back as they were, and a kill part-way is
// undone by the next start (its journal is on disk). Every imaging backup and
// restore first settles what a killed restore left; a restore is refused
// while a killed holder's journal is left unsettled. Of the legacy members
// only the files of this clinic's radiology attachments are taken: an
// imaging archive never writes anywhere else under uploads or storage.
#include "imaging.hpp"

#include <shared/restore/patientfolders.hpp>

namespace strongroom {

namespace {

const char *const kChooseImaging = "اختر ملف نسخة الأشعة أولاً";
const char *const kImagingNotFound = "ملف نسخة الأشعة المحدد غير موجود";
const char *const kNoImagingDestination = "لم يتم تحديد أي مسار صالح لحفظ نسخة الأشعة";
const char *const kNoReadyImaging = "تعذر تجهيز مجلد نسخة الأشعة";
const char *const kNoImagingCopy = "تعذر حفظ نسخة الأشعة في أي مسار من المسارات المحددة";
const char *const kRestoreMissing = "ملف نسخة الأشعة غير موجود";
const char *const kRestoreNotZip = "الملف المحدد ليس نسخة أشعة ZIP صالحة";
const char *const kRestoreNoManifest = "ملف نسخة الأشعة لا يحتوي على ملف تعريف صالح";
const char *const kRestoreBadManifest = "تعذر قراءة ملف تعريف نسخة الأشعة";
const char *const kRestoreWrongKind = "هذا الملف ليس نسخة أشعة صالحة — استخدم نوع الاسترجاع المناسب";
const char *const kRestoreNoFiles = "ملف نسخة الأشعة لا يحتوي على ملفات أشعة صالحة";
const char *const kSkippedMember = "تم تجاهل ملف ليس من ملفات الأشعة داخل نسخة الأشعة: ";
// Each prefix ends in a slash, so a name such as files/storage/imaging_old/a.dcm does not match.
// The restore only uses this list to decide whether an archive holds imaging files at all;
// extraction names the same three folders again without the slash, so a change to the layout has
// to be made in both places and in the backup.
const char *const kImagingPrefixes[] = {"files/storage/imaging/", "files/legacy_radiology/uploads/",
                                        "files/legacy_radiology/storage/"};

// The result is resolved because resolve_imaging_backup_archive compares a resolved candidate with
// it; an unresolved base holding a symbolic link would make files that are inside look as if they
// were outside.
py::object imaging_folder(py::handle dest) { return path_of(dest["base_dir"]).attr("__truediv__")("imaging").attr("resolve")(); }

// ---- listing and lookup ----

py::object list_imaging_backup_files(py::handle session, py::handle limit) {
    py::list items;
    for (py::handle dest : G("_backup_destination_runtime_specs")(session)) {
        py::object folder = imaging_folder(dest);
        // A destination whose imaging folder does not exist contributes nothing, so one missing
        // folder does not end the listing for the others.
        if (!sup::truthy(folder.attr("exists")())) continue;
        for (py::handle file : G("_list_backup_archive_files")(folder)) {
            py::object item = G("_backup_file_item")(file, dest, "imaging-only");
            if (!item.is_none()) items.append(item);
        }
    }
    // The sort runs over the items of all destinations together and before the cut below; cutting
    // first would favour whichever destination is read first over newer files elsewhere.
    items.attr("sort")("key"_a = st.operator_module.attr("itemgetter")("modified_at"), "reverse"_a = true);
    // None and 0 both count as no limit given and become 20, while a negative number is raised to
    // 1: -5 gives one item. The text "0" is not empty, so it converts to 0 and also ends up as 1.
    long long n = (limit.is_none() || !sup::truthy(limit)) ? 20 : sup::to_ll(sup::to_int(limit));
    if (n < 1) n = 1;
    // The clamp keeps the cast in range where Py_ssize_t is narrower than long long; a limit
    // beyond the list's length simply returns the whole list.
    return items[py::slice(0, static_cast<Py_ssize_t>(std::min<long long>(n, PY_SSIZE_T_MAX)), 1)];
}

// Finds an archive by the name in the reference or, when the reference carries none, by the plain
// filename. The first non-empty name decides the outcome: if it is not found, the error is raised
// at once and the other name is not tried.
py::object resolve_imaging_backup_archive(py::handle session, py::handle backup_ref, py::handle filename) {
    py::tuple ref = G("_parse_total_backup_reference")(backup_ref);
    py::object key = ref[0], ref_name = ref[1];
    // Only the last component is kept, so "old/x.zip" is looked up as "x.zip" in the imaging
    // folders.
    py::object requested = filename.is_none() ? py::object(py::str(""))
                                              : path_of(sup::strip(sup::str_or_empty(filename))).attr("name");
    py::object specs = G("_backup_destination_runtime_specs")(session);
    for (py::handle name : {ref_name, requested}) {
        if (!sup::truthy(name)) continue;
        for (py::handle dest : specs) {
            // An empty key places no restriction and every destination is searched in order; a key
            // from the reference limits the search to destinations with an equal key.
            if (sup::truthy(key) && !sup::compare_bool(dest["key"], key, Py_EQ)) continue;
            py::object folder = imaging_folder(dest);
            py::object candidate = folder.attr("__truediv__")(name).attr("resolve")();
            // The reference's name is not cut to its last component here, so the containment test
            // matters: after resolving, a name with ".." or a link may point outside the folder,
            // and such a file is passed over even though it exists.
            if (sup::truthy(candidate.attr("exists")()) && is_inside(candidate, folder)) return candidate;
        }
        sup::raise(PyExc_FileNotFoundError, std::string_view(kImagingNotFound));
    }
    // Reached only when both names are empty, which is why this is a ValueError about the missing
    // choice and not a FileNotFoundError.
    sup::raise_value_error(kChooseImaging);
}

// ---- creation ----

py::object create_imaging_backup_file(py::handle session) {
    return sup::with_scope(G("_backup_restore_global_lock")("create_imaging_backup"), [&](py::handle) -> py::object {
        // This has to come before any live file is read; otherwise the archive could record
        // folders that a killed restore left half replaced.
        recover_restore_leftovers(session);
        ManualBackupSlot slot = prepare_manual_backup(session, "imaging", "quorvel_imaging_backup",
                                                      kNoImagingDestination, kNoReadyImaging);
        py::object ready = slot.ready, keep = slot.keep, prepared = slot.prepared;
        py::object identity = slot.identity, filename = slot.filename;
        py::object radiology = G("_radiology_attachment_file_paths")(session);
        // This time goes into the manifest, before the archive is built. The generated_at of the
        // returned document is read again after the copies are made, so the two values differ.
        py::str generated = sup::iso_datetime(now_utc());
        py::dict roots("imaging_storage"_a = sup::to_str(G("_IMAGING_STORAGE_ROOT")),
                       "uploads"_a = sup::to_str(G("_UPLOADS_ROOT")), "storage"_a = sup::to_str(G("_STORAGE_ROOT")));
        // The kind value is compared letter for letter by restore_imaging_backup_file; changing it
        // here alone would make new archives unrestorable and changing it in both places would
        // shut out existing ones.
        py::dict manifest("generated_at"_a = generated, "generated_local_at"_a = identity["generated_local_at"],
                          "generated_timezone"_a = identity["generated_timezone"], "backup_id"_a = identity["backup_id"],
                          "backup_type"_a = identity["backup_type"], "filename_schema"_a = identity["filename_schema"],
                          "suggested_filename"_a = filename, "kind"_a = "quorvel-imaging-backup",
                          "schema_version"_a = 2, "app_version"_a = app_version(), "filesystem_roots"_a = roots);

        py::list skipped;  // entries of the imaging folder left out of the archive
        // mkstemp returns an open descriptor and a path. The descriptor is handed over on the next
        // line, and the archive is then written by opening the path.
        py::tuple made = st.mkstemp.get()("prefix"_a = "quorvel_imaging_backup_", "suffix"_a = ".zip");
        hold_temporary_file(made[0]);
        py::object temp = path_of(made[1]);
        // The cleanup covers only the building of the archive, so a failed build leaves no partial
        // zip behind. Once built, the file is passed to finish_manual_backup.
        try {
            // With strict_timestamps off, a file dated before 1980 or after 2107, which the ZIP
            // format cannot express, is stored with the nearest date it can hold instead of
            // raising an error that would end the whole backup.
            py::object archive = st.zipfile.attr("ZipFile")(temp, "w", st.zipfile.attr("ZIP_DEFLATED"),
                                                           "compresslevel"_a = 6, "strict_timestamps"_a = false);
            // Leaving this scope closes the ZipFile, which writes the central directory. The
            // temporary file is not a readable archive until then, so copying must stay after the
            // scope.
            sup::with_scope(archive, [&](py::handle zf) {
                py::object storage_count = G("_zip_directory")(zf, G("_IMAGING_STORAGE_ROOT"), "files/storage/imaging",
                                                               "warnings"_a = skipped);
                py::object legacy = G("_zip_legacy_radiology_files")(zf, radiology);
                long long total = sup::to_ll(storage_count);
                // The total is the imaging folder's count plus each legacy count: 10 files with
                // legacy counts of 3 and 2 give 15.
                for (py::handle v : legacy.attr("values")()) total += sup::to_ll(sup::int_or_zero(v));
                py::dict counts("imaging_storage"_a = storage_count);
                // reinterpret_borrow does no type check, so _zip_legacy_radiology_files must
                // return a real dict. Its keys are carried into the manifest's counts as they are.
                for (auto item : py::reinterpret_borrow<py::dict>(legacy)) counts[item.first] = item.second;
                counts["total_imaging_binaries"] = py::int_(total);
                manifest["files"] = counts;
                // The manifest is written last because it contains the counts, known only after
                // the files are in. ensure_ascii is off, so text outside ASCII stays as it is and
                // the bytes must be UTF-8, which is how the restore decodes them.
                zf.attr("writestr")("manifest.json", st.json.attr("dumps")(manifest, "ensure_ascii"_a = false, "indent"_a = 2)
                                                         .attr("encode")("utf-8"));
            });
        } catch (py::error_already_set &) {
            remove_quietly(temp);
            throw;
        }
        BackupCopies copied = finish_manual_backup(temp, ready, "imaging", keep, "quorvel_imaging_backup", filename,
                                                   skipped);
        // Raised before the two settings are stored, so a run without a successful copy leaves the
        // previous last_run_at and last_file in place.
        if (!sup::truthy(copied.successes)) sup::raise_runtime_error(kNoImagingCopy);
        py::str generated_at = sup::iso_datetime(now_utc());
        py::str path_text = copied.path;
        G("set_setting")(session, "system.imaging_backup.last_run_at", generated_at);
        G("set_setting")(session, "system.imaging_backup.last_file", path_text);
        // With an empty path there is no file to measure, so the size is reported as 0.
        py::object size = sup::truthy(path_text) ? path_of(path_text).attr("stat")().attr("st_size") : py::object(py::int_(0));
        py::object files = manifest.attr("get")("files");
        py::list copy_entries;
        // Each destination's result is reduced to a fixed set of fields, and an error field is
        // added only when it is non-empty text; a caller must therefore test for its presence.
        for (py::handle result : copied.results) {
            py::dict entry("key"_a = result.attr("get")("key"), "label"_a = result.attr("get")("label"),
                           "path"_a = result.attr("get")("path"), "ok"_a = sup::truthy(result.attr("get")("ok")));
            py::object error = result.attr("get")("error");
            if (PyUnicode_Check(error.ptr()) && sup::truthy(error)) entry["error"] = error;
            copy_entries.append(entry);
        }
        py::dict doc("ok"_a = true, "kind"_a = "imaging-zip", "directory"_a = sup::to_str(path_of(path_text).attr("parent")),
                     "path"_a = path_text, "name"_a = filename, "backup_id"_a = identity["backup_id"],
                     "backup_type"_a = identity["backup_type"], "generated_local_at"_a = identity["generated_local_at"],
                     "generated_timezone"_a = identity["generated_timezone"],
                     "filename_schema"_a = identity["filename_schema"], "ref"_a = copied.ref,
                     "destination_key"_a = copied.destination_key, "destination_label"_a = copied.destination_label,
                     "size"_a = size, "generated_at"_a = generated_at,
                     "files"_a = files.is_none() ? py::object(py::dict()) : files, "keep_files"_a = keep,
                     "prepared_removed"_a = prepared, "removed"_a = copied.removed, "copies"_a = copy_entries,
                     "warnings"_a = copied.warnings);
        // The document's keys become keyword argument names, so each key added to it must be a
        // string that the logging function can accept as a keyword.
        G("log_runtime_event")("imaging_backup_created", **sup::to_dict(doc));
        return doc;
    });
}

// ---- restore ----

// Keeps in a staging folder only the files whose live place is one of the
// radiology files' own places (and none of the folders this server keeps for
// itself); the others are removed from the staging folder and named in the
// warnings by their archive member names.
void keep_radiology_files_only(py::handle stage, py::handle live_root, const char *member_prefix, py::handle places,
                               py::list &warnings) {
    py::object base = path_of(stage);
    // A stage folder that does not exist holds nothing to filter, so an archive without that
    // legacy part passes through here without a warning.
    if (!sup::truthy(base.attr("exists")())) return;
    py::object root = resolved(live_root), storage = resolved(G("_STORAGE_ROOT"));
    // These places win over the list of radiology files. For the hub connection it is the whole
    // parent folder, for the epoch state the path itself. Logs and locks are taken from the
    // storage root whichever live root is being filtered.
    py::list protected_places;
    protected_places.append(resolved(G("_MANAGED_BACKUP_ROOT")));
    protected_places.append(resolved(G("_ENTERPRISE_HUB_CONNECTION")).attr("parent"));
    protected_places.append(resolved(G("_ENTERPRISE_SYNC_EPOCH_STATE")));
    protected_places.append(storage.attr("__truediv__")("logs"));
    protected_places.append(storage.attr("__truediv__")(".locks"));
    // The walk is turned into a full list before anything is deleted, so removing files cannot
    // disturb it. Sorting gives the warnings a stable order.
    py::list entries = new_list(base.attr("rglob")("*"));
    entries.attr("sort")();
    for (py::handle entry : entries) {
        if (!sup::truthy(entry.attr("is_file")())) continue;
        py::object relative = entry.attr("relative_to")(base).attr("as_posix")();
        // Computes where the staged file would land: with a live root of /srv/uploads, the entry
        // a/x.dcm becomes /srv/uploads/a/x.dcm. Links in the live tree are followed, so the test
        // is made on the real target. The match below is on exact text, so places must hold
        // resolved paths.
        py::object live = root.attr("__truediv__")(relative).attr("resolve")();
        bool allowed = sup::contains(places, sup::to_str(live));
        for (py::handle kept : protected_places)
            if (allowed && is_inside(live, kept)) allowed = false;
        if (allowed) continue;
        entry.attr("unlink")();
        // The staged path is turned back into the archive's member name, which is why
        // member_prefix has to end in a slash: "files/legacy_radiology/uploads/" and "a/x.dcm" are
        // simply joined.
        warnings.append(joined_text({sup::text(kSkippedMember), py::str(member_prefix), relative}));
    }
}

py::object restore_imaging_backup_file(py::handle session, py::handle archive_path, py::handle) {
    return sup::with_scope(G("_backup_restore_global_lock")("restore_imaging_backup"), [&](py::handle) -> py::object {
        py::object recovered = recover_restore_leftovers(session);
        // Checked before the source is even looked at: starting another transaction over folders
        // whose earlier journal is unsettled would mix two unfinished states.
        restore::refuse_unsettled_recovery(recovered["journals"]);
        py::object source = resolved(archive_path);
        if (!sup::truthy(source.attr("is_file")())) sup::raise(PyExc_FileNotFoundError, std::string_view(kRestoreMissing));
        if (!sup::truthy(st.zipfile.attr("is_zipfile")(source))) sup::raise_value_error(kRestoreNotZip);
        // The hold is a local of this scope, so it outlives each use of the folder, including both
        // removals below.
        WorkFolderHold in_use("quorvel_imaging_restore_");
        py::object work = in_use.folder;
        py::dict restored;
        py::list warnings;  // archive members that are no radiology file of this clinic
        // Warnings from settling an earlier restore are reported first, ahead of those about this
        // archive's members.
        for (py::handle text : recovered["warnings"]) warnings.append(text);
        try {
            py::object staged = work.attr("__truediv__")(source.attr("name"));
            // From here on only the staged copy is opened, so the source being changed or removed
            // during the restore does not affect what is extracted.
            G("atomic_copy_verified")(source, staged, "attempts"_a = 2, "validate_zip"_a = true);
            py::object staging = work.attr("__truediv__")("staging");
            py::object imaging_stage = staging.attr("__truediv__")("imaging");
            py::object uploads_stage = staging.attr("__truediv__")("legacy_uploads");
            py::object storage_stage = staging.attr("__truediv__")("legacy_storage");
            py::object imaging_count;
            sup::with_scope(st.zipfile.attr("ZipFile")(staged, "r"), [&](py::handle zf) {
                // The integrity check comes before extraction, while the live folders are still
                // untouched.
                G("_validate_zip_integrity")(zf);
                py::list names;
                // Names written with backslashes are compared in slash form, so
                // files\storage\imaging\a.dcm counts as an imaging member. The list serves only
                // the checks below; extraction reads the archive itself.
                for (py::handle n : zf.attr("namelist")()) names.append(sup::str_or_empty(n).attr("replace")("\\", "/"));
                if (!sup::contains(names, py::str("manifest.json"))) sup::raise_value_error(kRestoreNoManifest);
                py::object manifest;
                try {
                    manifest = st.json.attr("loads")(zf.attr("read")("manifest.json").attr("decode")("utf-8"));
                } catch (py::error_already_set &e) {
                    // Errors that is_ordinary turns down pass through unchanged. The others, such
                    // as bad UTF-8 or bad JSON, become one ValueError that keeps the original as
                    // its cause.
                    if (!sup::is_ordinary(e)) throw;
                    raise_with_cause(PyExc_ValueError, sup::text(kRestoreBadManifest), e);
                }
                // The dict test must come first, since valid JSON may also be a list or a number,
                // which has no get method.
                if (!sup::is_dict(manifest) ||
                    !sup::compare_bool(manifest.attr("get")("kind"), py::str("quorvel-imaging-backup"), Py_EQ))
                    sup::raise_value_error(kRestoreWrongKind);
                bool any = false;
                for (py::handle n : names)
                    for (const char *p : kImagingPrefixes)
                        if (sup::startswith(n, py::str(p))) any = true;
                // An archive with a manifest but no imaging member stops here. Going on would
                // reach the transaction, which clears the live imaging folder before copying.
                if (!any) sup::raise_value_error(kRestoreNoFiles);
                py::object extract = G("_safe_extract_prefix");
                py::list left_out;  // members naming a restore journal
                imaging_count = extract(zf, "files/storage/imaging", imaging_stage, "skipped"_a = left_out);
                // The counts of the two legacy extractions are dropped on purpose of order: files
                // may still be removed from these stages, so the reported numbers come from
                // copy_tree later.
                extract(zf, "files/legacy_radiology/uploads", uploads_stage, "skipped"_a = left_out);
                extract(zf, "files/legacy_radiology/storage", storage_stage, "skipped"_a = left_out);
                for (py::handle name : left_out) warnings.append(joined_text({sup::text(kSkippedMember), name}));
            });
            // One journalled transaction over the three live folders: a
            // failure part-way puts every replaced file back.
            py::set places = radiology_file_places(session);
            // Filtering must sit between extraction and the transaction, because copy_tree is
            // given the whole stage folder. The imaging stage is not filtered; its live folder is
            // replaced as a whole.
            keep_radiology_files_only(uploads_stage, G("_UPLOADS_ROOT"), "files/legacy_radiology/uploads/", places,
                                      warnings);
            keep_radiology_files_only(storage_stage, G("_STORAGE_ROOT"), "files/legacy_radiology/storage/", places,
                                      warnings);
            py::object uploads_count, storage_count;
            sup::with_scope(G("RestoreFileTransaction")(), [&](py::handle tx) {
                // Clearing must precede the copy, or it would remove the files just placed. Only
                // the imaging folder is cleared, so files there that the archive lacks disappear,
                // whereas uploads and storage hold other data and are only added to or
                // overwritten.
                tx.attr("clear")(G("_IMAGING_STORAGE_ROOT"));
                tx.attr("copy_tree")(imaging_stage, G("_IMAGING_STORAGE_ROOT"));
                uploads_count = tx.attr("copy_tree")(uploads_stage, G("_UPLOADS_ROOT"));
                storage_count = tx.attr("copy_tree")(storage_stage, G("_STORAGE_ROOT"));
                // Commit comes after the last copy, so that an error in any of the three folders
                // leaves the scope with the transaction uncommitted.
                tx.attr("commit")();
            });
            restored = py::dict("imaging_storage"_a = imaging_count, "legacy_radiology_uploads"_a = uploads_count,
                                "legacy_radiology_storage"_a = storage_count);
        } catch (py::error_already_set &e) {
            // Errors during this removal are ignored so that they cannot replace the one being
            // handled. The next two calls may raise a more specific error, a full disk being
            // considered first; if neither does, the original is thrown again.
            st.shutil.attr("rmtree")(work, "ignore_errors"_a = true);
            raise_if_disk_full(e, work);
            raise_if_rollback_stopped(e);
            throw;
        }
        st.shutil.attr("rmtree")(work, "ignore_errors"_a = true);
        // Stored only once the files are in place, so a failed restore leaves the earlier time
        // unchanged.
        G("set_setting")(session, "system.imaging_backup.last_restore_at", sup::iso_datetime(now_utc()));
        py::dict doc("ok"_a = true, "restored"_a = restored, "source"_a = sup::to_str(source), "warnings"_a = warnings);
        // The files have changed under any cached data, so the caches are dropped before the
        // restore is logged and reported as done.
        G("invalidate_restored_data_caches")();
        G("log_runtime_event")("imaging_backup_restored", **sup::to_dict(doc));
        return doc;
    });
}

}  // namespace

void register_imaging(py::module_ &m) {
    // The default of 20 in this signature matches the fallback used for None and 0 inside the
    // function; the two should change together.
    sup::def(m, "list_imaging_backup_files(session=None, limit=20)", &list_imaging_backup_files,
             "Returns the imaging archives in the managed folder, newest first, at most `limit`, as\n"
             "list_total_backup_files gives them. Raises ValueError or TypeError for a limit int()\n"
             "refuses.");
    // Gives the resolved path of the archive. A name that is found nowhere raises
    // FileNotFoundError, and no name at all raises ValueError.
    sup::def(m, "_resolve_imaging_backup_archive(session, backup_ref=None, filename=None)",
             &resolve_imaging_backup_archive);
    sup::def(m, "create_imaging_backup_file(session)", &create_imaging_backup_file,
             "Archives the radiology files now, under the backup/restore lock: the imaging folder and\n"
             "this clinic's radiology attachments kept elsewhere, with a manifest, copied verified to\n"
             "the managed folder and old copies pruned. Returns {'ok': True, 'kind': 'imaging-zip',\n"
             "'path', 'name', 'backup_id', 'size', ...}. Raises BackupRestoreBusyError while another\n"
             "backup or restore runs, RuntimeError (Arabic message) when no destination took a copy,\n"
             "and BackupStorageError.");
    sup::def(m, "restore_imaging_backup_file(session, archive_path, actor_id=None)", &restore_imaging_backup_file,
             "Puts an imaging archive's files back, under the backup/restore lock: a verified copy\n"
             "checked and extracted in a working folder, then placed through one journalled file\n"
             "transaction (a failure puts the live folders back; a kill is undone at the next start);\n"
             "only this clinic's radiology attachments are written outside the imaging folder. Returns\n"
             "{'ok': True, 'restored', 'source', 'warnings'}. Raises BackupRestoreBusyError,\n"
             "FileNotFoundError and ValueError (Arabic messages) for a missing file, no ZIP, no or a bad\n"
             "manifest, the wrong kind or no files, and OSError (Arabic message) for a full disk.");
}

}  // namespace strongroom
