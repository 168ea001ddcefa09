// Backup folders and destinations, and the read side over them: listings,
// deletion, backup references and the resolvers of a total or automatic
// archive. There is one destination, "managed": the host's backups folder.
#include "archives.hpp"

namespace strongroom {

namespace {

// Arabic texts for the label and the errors raised below. The "not chosen" and "outside root"
// texts go with ValueError, the "missing" and "not found" texts with FileNotFoundError, so a
// caller can tell a bad request from an absent file.
const char *const kManagedLabel = "داخل البرنامج";
const char *const kMissingFile = "ملف النسخة الاحتياطية غير موجود";
const char *const kOutsideRoot = "مسار ملف النسخة الاحتياطية غير صالح";
const char *const kTotalNotFound = "ملف النسخة الاحتياطية الكاملة المحدد غير موجود";
const char *const kTotalNotChosen = "اختر ملف النسخة الاحتياطية الكاملة أولاً";
const char *const kAutoNotFound = "ملف النسخة المجدولة المحدد غير موجود";
const char *const kAutoNotChosen = "اختر ملف النسخة المجدولة أولاً";

// The resolved form of the managed root, used for building folders and for the inside-the-folder
// check in delete_backup_file; default_backup_base_dir hands out the value as it is configured.
py::object root() { return resolved(G("_MANAGED_BACKUP_ROOT")); }
// Only joins the path: it neither creates the folder nor checks that it exists.
py::object sub(py::handle folder, const char *name) { return folder.attr("__truediv__")(name); }

py::object default_backup_base_dir() { return G("_MANAGED_BACKUP_ROOT"); }
// The argument is ignored here and in the functions down to imaging_backup_dir, since there is one
// managed root. The parameters stay because the registered signatures accept a session, a raw
// value or a destination key.
py::object resolve_backup_base_dir(py::handle) { return root(); }
py::object configured_backup_base_dir(py::handle) { return root(); }
py::object configured_backup_base_dirs(py::handle) {
    py::list out;
    out.append(root());
    return out;
}
// The names "total" and "scheduled" are repeated in backup_destination_runtime_specs, and with
// "imaging" in prepare_backup_runtime. They have to change together, or archives would be written
// to one folder and looked for in another.
py::object total_backup_dir(py::handle, py::handle) { return sub(root(), "total"); }
py::object auto_backup_dir(py::handle, py::handle) { return sub(root(), "scheduled"); }
py::object imaging_backup_dir(py::handle) { return sub(root(), "imaging"); }

// Returns a list so that callers can loop over destinations. "configured_value" is a fixed text
// and is not derived from the actual root, so use "base_dir" for file access.
py::object configured_backup_destinations(py::handle) {
    py::dict record("key"_a = "managed", "label"_a = sup::text(kManagedLabel), "base_dir"_a = root(),
                    "configured_value"_a = "storage/backups", "enabled"_a = true, "is_default"_a = true);
    py::list out;
    out.append(record);
    return out;
}

// Turns the configured records into the form used by the listings and resolvers, adding the
// resolved "auto_dir" and "total_dir" that they read by key.
py::object backup_destination_runtime_specs(py::handle session) {
    py::list out;
    for (py::handle record : G("_configured_backup_destinations")(session)) {
        py::object base = record.attr("get")("base_dir");
        // A record is skipped unless "enabled" equals True and "base_dir" is a path object. A
        // missing flag or a base given as plain text therefore drops the destination without an
        // error.
        if (!sup::compare_bool(record.attr("get")("enabled"), Py_True, Py_EQ) || !py::isinstance(base, st.PurePath.get()))
            continue;
        py::dict dest = sup::to_dict(record);
        py::object base_dir = base.attr("resolve")();
        dest["base_dir"] = base_dir;
        dest["auto_dir"] = sub(base_dir, "scheduled").attr("resolve")();
        dest["total_dir"] = sub(base_dir, "total").attr("resolve")();
        out.append(dest);
    }
    return out;
}

// Works in two passes: the four folders are ensured first, and partial files are purged only once
// all of them have passed. There is no catch, so the first folder that cannot be prepared ends the
// call before anything is purged.
py::object prepare_backup_runtime() {
    py::object base = root();
    py::dict directories;
    std::pair<const char *, py::object> folders[] = {
        {"base", base}, {"total", sub(base, "total")}, {"scheduled", sub(base, "scheduled")}, {"imaging", sub(base, "imaging")}};
    py::object ensure = G("ensure_writable_directory");
    // Stores the path that the ensure call returned, as text; the second pass purges exactly these
    // paths.
    for (auto &[key, folder] : folders)
        directories[key] = sup::to_str(ensure(folder, "purpose"_a = joined_text({sup::text("مجلد "), py::str(key)})));
    long removed = 0;
    py::object purge = G("purge_orphaned_partials");
    for (auto item : directories) removed += sup::to_ll(purge(item.second));
    return py::dict("ok"_a = true, "directories"_a = directories, "orphaned_partials_removed"_a = py::int_(removed));
}

// Accepts a regular file by its suffix or, failing that, by a word in its name. Both are
// lower-cased first, so "X.ZIP" is looked up as ".zip", and "Backup-1.dat" passes on its name
// whatever its suffix. pathlib's suffix is just the last part: ".gz" for "a.tar.gz".
bool looks_like_backup_archive(py::handle path) {
    py::object p = path_of(path);
    if (!sup::truthy(p.attr("is_file")())) return false;
    if (sup::contains(G("_CLOUD_BACKUP_SUFFIXES"), sup::lower(p.attr("suffix")))) return true;
    py::str name = sup::lower(p.attr("name"));
    return sup::contains(name, py::str("backup")) || sup::contains(name, py::str("quorvel"));
}

// A copy still being written: "." + name + "." + random + ".part".
bool is_partial_copy(py::handle path) {
    py::str name = path_of(path).attr("name");
    return sup::startswith(name, py::str(".")) && sup::truthy(name.attr("endswith")(".part"));
}

// Returns the paths of the archives directly inside one folder, newest first; subfolders are not
// entered. A folder that does not exist yet gives an empty list.
py::object list_backup_archive_files(py::handle target_dir) {
    py::object folder = path_of(target_dir);
    py::list kept;
    if (!sup::truthy(folder.attr("exists")())) return kept;
    for (py::handle entry : folder.attr("iterdir")()) {
        try {
            // The partial test is needed because an unfinished copy such as
            // ".backup-1.zip.ab12.part" carries the word "backup" in its name and would otherwise
            // be listed as a finished archive.
            if (is_partial_copy(entry) || !looks_like_backup_archive(entry)) continue;
            // the modification time is read once; a file gone meanwhile is left out
            kept.append(py::make_tuple(entry.attr("stat")().attr("st_mtime"), entry));
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
    }
    // Sorting uses the time alone. Python's sort stays stable with reverse, so files with equal
    // times keep the order in which the folder gave them.
    kept.attr("sort")("key"_a = st.operator_module.attr("itemgetter")(0), "reverse"_a = true);
    py::list out;
    for (py::handle pair : kept) out.append(pair[py::int_(1)]);
    return out;
}

// Describes one archive for the listings. An ordinary error, such as the file vanishing before
// stat(), gives None, which listing leaves out, so one bad file does not break the whole list.
py::object backup_file_item(py::handle path, py::handle dest, py::handle backup_kind) {
    try {
        py::object p = path_of(path);
        py::object stat = p.attr("stat")();
        py::object name = p.attr("name");
        // "ref" joins the key and the file name, as in "managed:a.zip", which is the form that
        // parse_total_backup_reference takes apart again.
        py::dict item("ref"_a = joined_text({dest["key"], py::str(":"), name}), "name"_a = name, "path"_a = sup::to_str(p),
                      "size"_a = stat.attr("st_size"),
                      "modified_at"_a = sup::iso_datetime(st.fromtimestamp.get()(stat.attr("st_mtime"))),
                      "destination_key"_a = dest["key"], "destination_label"_a = dest["label"],
                      "base_dir"_a = sup::to_str(dest["base_dir"]), "backup_kind"_a = backup_kind);
        // The metadata is written last, so a key it shares with the item replaces the value above.
        // It must really be a dict, because reinterpret_borrow does not check the type.
        for (auto meta : py::reinterpret_borrow<py::dict>(G("_backup_filename_metadata")(p))) item[meta.first] = meta.second;
        return item;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
}

// Shared by the total and automatic listings: folder_key picks the spec entry to read and kind
// labels the items. Files from every destination are gathered before sorting and cutting, so the
// limit covers the merged list and not each folder.
py::object listing(py::handle session, py::handle limit, const char *folder_key, const char *kind) {
    py::list items;
    for (py::handle dest : G("_backup_destination_runtime_specs")(session)) {
        py::object folder = dest[folder_key];
        if (!sup::truthy(path_of(folder).attr("exists")())) continue;
        for (py::handle file : list_backup_archive_files(folder)) {
            py::object item = backup_file_item(file, dest, py::str(kind));
            if (!item.is_none()) items.append(item);
        }
    }
    // The folder lists are already sorted, but only within one destination; this second sort, on
    // the "modified_at" values, orders the merged list.
    items.attr("sort")("key"_a = st.operator_module.attr("itemgetter")("modified_at"), "reverse"_a = true);
    // None and 0 both mean the default of 20, a negative limit becomes 1, and 5 stays 5. The upper
    // bound keeps the number within what a Python slice index can hold.
    long long n = (limit.is_none() || !sup::truthy(limit)) ? 20 : sup::to_ll(sup::to_int(limit));
    if (n < 1) n = 1;
    return items[py::slice(0, static_cast<Py_ssize_t>(std::min<long long>(n, PY_SSIZE_T_MAX)), 1)];
}

py::object list_total_backup_files(py::handle session, py::handle limit) {
    return listing(session, limit, "total_dir", "manual-full");
}
py::object list_auto_backup_files(py::handle session, py::handle limit) {
    return listing(session, limit, "auto_dir", "scheduled-full");
}

// Deletes one archive. Without a root folder the file must lie inside the
// managed backups folder, so a caller's path cannot reach other files.
py::object delete_backup_file(py::handle archive_path, py::handle root_dir) {
    // Resolving comes before the checks so that ".." parts and symlinks are gone when the location
    // is compared: "total/../../x.zip" under the root is judged by where it really points.
    py::object path = path_of(archive_path).attr("expanduser")().attr("resolve")();
    // Existence is tested before location, so a path that is both missing and outside the folder
    // is reported as missing.
    if (!sup::truthy(path.attr("is_file")())) sup::raise(PyExc_FileNotFoundError, std::string_view(kMissingFile));
    py::object limit = root_dir.is_none() ? root() : path_of(root_dir).attr("expanduser")().attr("resolve")();
    if (!is_inside(path, limit)) sup::raise_value_error(kOutsideRoot);
    // The size has to be read before the deletion, as stat() would fail afterwards.
    py::object size = path.attr("stat")().attr("st_size");
    // The deletion gets the same resolved limit that was just checked, so both steps work with one
    // root.
    G("safe_delete_file")(path, "root_dir"_a = limit);
    return py::dict("ok"_a = true, "deleted"_a = true, "name"_a = path.attr("name"), "path"_a = sup::to_str(path),
                    "size"_a = size);
}

// Returns (key, name), with "" for a part that is absent. " Managed:total/a.zip " gives
// ("managed", "a.zip"), "a.zip" gives ("", "a.zip"), and "managed:" gives ("managed", ""). Only
// the last path component is kept, so folders in a reference have no effect.
py::object parse_total_backup_reference(py::handle value) {
    py::str text = sup::stripped_str_or_empty(value);
    if (!sup::truthy(text)) return py::make_tuple("", "");
    if (!sup::contains(text, py::str(":"))) return py::make_tuple("", path_of(text).attr("name"));
    // Splits at the first colon only, so a later colon remains part of the file name.
    py::list parts = text.attr("split")(":", 1);
    return py::make_tuple(sup::lower(sup::strip(parts[0])), path_of(parts[1]).attr("name"));
}

// Reduces a requested file name to its last path component, as is done for references; None
// becomes "", which the resolvers read as "no name given".
py::object requested_name(py::handle filename) {
    if (filename.is_none()) return py::str("");
    return path_of(sup::strip(sup::to_str(filename))).attr("name");
}

// folder / name, resolved, when it exists inside the folder; else None.
py::object candidate_in(py::handle folder_value, py::handle name) {
    // Both sides are resolved before the comparison, so a name like ".." or a symlink leading out
    // of the folder yields None even though its target exists. The callers pass only non-empty
    // names, since an empty one would stand for the folder itself.
    py::object folder = resolved(folder_value);
    py::object candidate = folder.attr("__truediv__")(name).attr("resolve")();
    if (sup::truthy(candidate.attr("exists")()) && is_inside(candidate, folder)) return candidate;
    return py::none();
}

// A reference with both key and name takes precedence over filename. A reference without a key is
// not used here, so "a.zip" as backup_ref with no filename ends in the "not chosen" error;
// resolve_auto_backup_archive does accept such a reference.
py::object resolve_total_backup_archive(py::handle session, py::handle backup_ref, py::handle filename) {
    py::tuple ref = parse_total_backup_reference(backup_ref);
    py::object key = ref[0], ref_name = ref[1];
    py::object requested = requested_name(filename);
    py::object specs = G("_backup_destination_runtime_specs")(session);
    if (sup::truthy(key) && sup::truthy(ref_name)) {
        for (py::handle dest : specs) {
            // The key from the reference was lower-cased while parsing, so a destination's key
            // must itself be lower case to match.
            if (!sup::compare_bool(dest["key"], key, Py_EQ)) continue;
            py::object found = candidate_in(dest["total_dir"], ref_name);
            if (!found.is_none()) return found;
        }
        // A complete reference that matches nothing is an error even when a filename was given
        // too, so the caller never gets a different archive from the one referenced.
        sup::raise(PyExc_FileNotFoundError, std::string_view(kTotalNotFound));
    }
    if (sup::truthy(requested)) {
        for (py::handle dest : specs) {
            py::object found = candidate_in(dest["total_dir"], requested);
            if (!found.is_none()) return found;
        }
        sup::raise(PyExc_FileNotFoundError, std::string_view(kTotalNotFound));
    }
    sup::raise_value_error(kTotalNotChosen);
}

// Takes filename before backup_ref, the reverse of the total resolver. Both are plain handles, so
// swapped arguments would still compile; pass them by name from Python.
py::object resolve_auto_backup_archive(py::handle session, py::handle filename, py::handle backup_ref) {
    py::tuple ref = parse_total_backup_reference(backup_ref);
    py::object key = ref[0], ref_name = ref[1];
    py::object requested = requested_name(filename);
    py::object specs = G("_backup_destination_runtime_specs")(session);
    // The name from the reference is tried first and filename second, so here filename is a real
    // fallback. The list holds borrowed handles, which stay valid because ref_name and requested
    // live until the function returns.
    for (py::handle name : {ref_name, requested}) {
        if (!sup::truthy(name)) continue;
        for (py::handle dest : specs) {
            // The key restricts both names: with backup_ref "managed:" and filename "a.zip", only
            // the managed destination is searched for a.zip. Without a key every destination is
            // searched.
            if (sup::truthy(key) && !sup::compare_bool(dest["key"], key, Py_EQ)) continue;
            py::object found = candidate_in(dest["auto_dir"], name);
            if (!found.is_none()) return found;
        }
    }
    // Reached only when nothing was found. With both names empty nothing was asked for, which is a
    // ValueError; otherwise a named file is absent.
    if (!sup::truthy(ref_name) && !sup::truthy(requested)) sup::raise_value_error(kAutoNotChosen);
    sup::raise(PyExc_FileNotFoundError, std::string_view(kAutoNotFound));
}

// Resolves first and reads second, so the reader receives only a path that candidate_in accepted
// inside a scheduled folder. Errors from either step pass through unchanged.
py::object load_auto_backup_payload_from_filename(py::handle session, py::handle filename, py::handle backup_ref) {
    py::object path = G("_resolve_auto_backup_archive")(session, "filename"_a = filename, "backup_ref"_a = backup_ref);
    return G("read_total_backup_archive")(path);
}

}  // namespace

// These names are also looked up through G(...) above, as with "_configured_backup_destinations"
// and "_resolve_auto_backup_archive", so a rename must cover both. The order of parameters in each
// signature must follow that of the C++ function.
void register_locations(py::module_ &m) {
    sup::def(m, "_default_backup_base_dir()", &default_backup_base_dir);
    sup::def(m, "_resolve_backup_base_dir(raw_value=None)", &resolve_backup_base_dir);
    sup::def(m, "_configured_backup_base_dir(session=None)", &configured_backup_base_dir);
    sup::def(m, "_configured_backup_base_dirs(session=None)", &configured_backup_base_dirs);
    sup::def(m, "_total_backup_dir(session=None, destination_key='managed')", &total_backup_dir);
    sup::def(m, "_auto_backup_dir(session=None, destination_key='managed')", &auto_backup_dir);
    sup::def(m, "_imaging_backup_dir(session=None)", &imaging_backup_dir);
    sup::def(m, "_configured_backup_destinations(session=None)", &configured_backup_destinations);
    sup::def(m, "_backup_destination_runtime_specs(session=None)", &backup_destination_runtime_specs);
    sup::def(m, "prepare_backup_runtime()", &prepare_backup_runtime,
             "Makes sure the managed backups folder and its total, scheduled and imaging folders exist\n"
             "and can be written, and removes old partial files interrupted copies left. Returns\n"
             "{'ok': True, 'directories', 'orphaned_partials_removed'}. Raises BackupStorageError\n"
             "(Arabic message) for a folder that cannot be written.");
    // The lambda wraps the C++ bool as a Python object, and the leading "+" turns it into a plain
    // function pointer like the other functions registered here.
    sup::def(m, "_looks_like_backup_archive(path)",
             +[](py::handle p) -> py::object { return py::bool_(looks_like_backup_archive(p)); });
    sup::def(m, "_list_backup_archive_files(target_dir)", &list_backup_archive_files);
    sup::def(m, "_backup_file_item(path, dest, backup_kind)", &backup_file_item);
    sup::def(m, "list_total_backup_files(session=None, *, limit=20)", &list_total_backup_files,
             "Returns the manual total backups in the managed folder, newest first, at most `limit`\n"
             "(at least 1): ref, name, path, size, modified_at, destination and backup_kind\n"
             "'manual-full'. Raises ValueError or TypeError for a limit int() refuses.");
    sup::def(m, "list_auto_backup_files(session=None, *, limit=20)", &list_auto_backup_files,
             "Returns the scheduled backups in the managed folder, newest first, at most `limit`, as\n"
             "list_total_backup_files gives them (backup_kind 'scheduled-full'). Raises ValueError or\n"
             "TypeError for a limit int() refuses.");
    sup::def(m, "delete_backup_file(archive_path, *, root_dir=None)", &delete_backup_file,
             "Deletes one backup archive, which must lie inside `root_dir` (the managed backups folder\n"
             "by default). Returns {'ok': True, 'deleted': True, 'name', 'path', 'size'}. Raises\n"
             "ValueError (Arabic message) for a path outside the folder, and safe_delete_file's\n"
             "FileNotFoundError and BackupStorageError.");
    sup::def(m, "_parse_total_backup_reference(value)", &parse_total_backup_reference);
    sup::def(m, "_resolve_total_backup_archive(session, backup_ref=None, filename=None)", &resolve_total_backup_archive);
    sup::def(m, "_resolve_auto_backup_archive(session, filename=None, backup_ref=None)", &resolve_auto_backup_archive);
    sup::def(m, "load_auto_backup_payload_from_filename(session, filename=None, backup_ref=None)",
             &load_auto_backup_payload_from_filename,
             "Reads a scheduled backup chosen by file name or backup reference (read_total_backup_archive).\n"
             "Returns its document. Raises ValueError (Arabic message) when none is chosen,\n"
             "FileNotFoundError (Arabic message) when it is not in the scheduled folder, and the\n"
             "archive reader's refusals.");
}

}  // namespace strongroom
