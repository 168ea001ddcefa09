// The total archive and the on-demand total backup.
//
// Archive layout (DEFLATE level 6, "/" in member names), in writing order:
//   data/<section>.json   one per total section, then one per cloud extension section
//   manifest.json         kind, identity, versions, sections with digests and row counts, roots, destinations
//   data/index.json       {"sections": [the total sections in order]}
//   files/uploads/...     the uploads folder, less the radiology files
//   files/storage/...     the storage folder, less backups, runtime folders, the imaging
//                         folder (unless imaging is included) and the hub connection file
//
// The database is read once, from the read-only snapshot session. Each section
// document is streamed into its member table by table and row by row, hashed
// as it is written, so memory does not grow with the largest table; its bytes
// are those of the whole document dumped with an indentation of 2. The
// temporary archive is owner-only and is removed on every failure.
#include "archives.hpp"

#include <cmath>

namespace strongroom {

namespace {

const char *const kNoDestination = "لم يتم تحديد أي مسار صالح لحفظ النسخة الاحتياطية";
const char *const kNoReadyTotal = "تعذر تجهيز مجلد النسخة الاحتياطية الكاملة";
const char *const kNoCopyTotal = "تعذر حفظ النسخة الاحتياطية الكاملة في أي مسار من المسارات المحددة";
const char *const kManagedLabel = "داخل البرنامج";
constexpr Py_ssize_t kFlushBytes = 1 << 20;
constexpr int kYieldPer = 2000;

py::str dumps(py::handle value) { return st.dumps.get()(value, "ensure_ascii"_a = false); }
py::str dumps_indented(py::handle value) { return st.dumps.get()(value, "ensure_ascii"_a = false, "indent"_a = 2); }

// A ZIP member written as a stream of text pieces, hashed as it goes.
struct Member {
    py::object stream, digest;
    py::list pending;
    Py_ssize_t pending_size = 0;

    Member(py::handle archive, py::handle name) {
        stream = archive.attr("open")(name, "w", "force_zip64"_a = true);
        digest = st.sha256.get()();
    }
    void put(py::handle text) {
        pending.append(text);
        pending_size += PyUnicode_GET_LENGTH(text.ptr());
        if (pending_size >= kFlushBytes) flush();
    }
    void put(const char *text) { put(py::str(text)); }
    void flush() {
        if (pending_size == 0 && py::len(pending) == 0) return;
        py::bytes data = py::str("").attr("join")(pending).attr("encode")("utf-8");
        digest.attr("update")(data);
        stream.attr("write")(data);
        pending = py::list();
        pending_size = 0;
    }
    py::object close() {
        flush();
        stream.attr("close")();
        return digest.attr("hexdigest")();
    }
};

// A row map's text as json.dumps(row, indent=2) gives it, indented for its
// place in a section document (a list item inside "tables"). Flat rows, the
// usual case, are written here; a row holding a list or a map goes through
// the JSON module.
py::str row_text(py::handle row) {
    static const char *const kOpen = "{\n        ";
    static const char *const kSep = ",\n        ";
    static const char *const kClose = "\n      }";
    if (PyDict_GET_SIZE(row.ptr()) == 0) return py::str("{}");
    py::list parts;
    parts.append(py::str(kOpen));
    bool first = true;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(row.ptr(), &pos, &key, &value)) {
        py::object text;
        if (value == Py_None) {
            text = py::str("null");
        } else if (value == Py_True) {
            text = py::str("true");
        } else if (value == Py_False) {
            text = py::str("false");
        } else if (PyUnicode_CheckExact(value)) {
            text = st.encode_string.get()(py::handle(value));
        } else if (PyLong_CheckExact(value)) {
            text = sup::steal(PyObject_Str(value));
        } else if (PyFloat_CheckExact(value)) {
            double d = PyFloat_AS_DOUBLE(value);
            if (std::isnan(d))
                text = py::str("NaN");
            else if (std::isinf(d))
                text = py::str(d > 0 ? "Infinity" : "-Infinity");
            else
                text = sup::steal(PyObject_Repr(value));
        } else {
            return dumps_indented(row).attr("replace")("\n", "\n      ");
        }
        if (!PyUnicode_CheckExact(key)) return dumps_indented(row).attr("replace")("\n", "\n      ");
        if (!first) parts.append(py::str(kSep));
        first = false;
        parts.append(st.encode_string.get()(py::handle(key)));
        parts.append(py::str(": "));
        parts.append(text);
    }
    parts.append(py::str(kClose));
    return py::str("").attr("join")(parts);
}

// True when a table can be read as plain column rows: its model's fields are
// its columns, in order, all of simple types, so each row map is the
// column values with date-times as isoformat text, as the model's JSON mode
// gives it.
bool plain_columns(py::handle model) {
    py::object table = sup::getattr_or_none(model, "__table__");
    py::object fields = sup::getattr_or_none(model, "__fields__");
    if (table.is_none() || fields.is_none() || py::hasattr(model, "model_dump")) return false;
    py::list names;
    for (py::handle column : table.attr("columns")) {
        names.append(column.attr("name"));
        py::object type = column.attr("type");
        if (py::isinstance(type, st.enum_type.get()) || !py::isinstance(type, st.plain_types.get())) return false;
        if (py::isinstance(type, st.numeric_type.get()) && !py::isinstance(type, st.float_type.get())) return false;
    }
    return sup::equals(names, new_list(fields));
}

// The rows a total section carries for one table, produced one at a time.
// `emit` gets each row map; the function returns the number of rows.
template <class Emit>
long stream_table(py::handle session, py::handle section, py::handle table_key, Emit &&emit) {
    py::object model = G("_BACKUP_MODELS")[table_key];
    bool network = sup::str_eq(section, "enterprise-network") && !sup::str_eq(table_key, "system_settings");
    bool settings = sup::str_eq(table_key, "system_settings");
    bool lab_expenses = sup::str_eq(section, "labs") && sup::str_eq(table_key, "expenses");
    bool branch = network && sup::str_eq(table_key, "branch_registry");
    py::object exclusions = G("_BACKUP_EXCLUDE").attr("get")(model);
    py::set strip = new_set(exclusions.is_none() ? py::set() : exclusions);
    bool plain = plain_columns(model);
    py::list names;
    py::object what = model;
    if (plain) {
        what = model.attr("__table__");
        for (py::handle column : what.attr("columns")) names.append(column.attr("name"));
    }
    py::object statement = G("select")(what).attr("execution_options")("yield_per"_a = kYieldPer);
    py::object result = session.attr("execute")(statement);
    py::object records = plain ? result : result.attr("scalars")();
    py::object setting_key_in_section = G("_setting_key_in_section");
    py::object is_lab = G("_is_lab_related_expense");
    py::object prefixes = G("_SECTION_SETTING_PREFIXES");
    bool core = sup::str_eq(section, "system-core");
    Py_ssize_t width = py::len(names);
    long count = 0;
    for (py::handle record : records) {
        if (settings) {
            py::str key = sup::stripped_str_or_empty(sup::getattr_or_none(record, "key"));
            if (!sup::truthy(key)) continue;
            bool claimed = false;
            if (core) {
                for (py::handle other : prefixes)
                    if (sup::truthy(setting_key_in_section(other, key))) { claimed = true; break; }
                if (claimed) continue;
            } else if (!sup::truthy(setting_key_in_section(section, key))) {
                continue;
            }
        } else if (lab_expenses && !sup::truthy(is_lab(record))) {
            continue;
        }
        py::dict row;
        if (plain) {
            py::tuple values = py::tuple(py::reinterpret_borrow<py::object>(record));
            if (py::len(values) != width) sup::raise_runtime_error("a row does not match its table's columns");
            for (Py_ssize_t i = 0; i < width; ++i) {
                py::handle name = PyList_GET_ITEM(names.ptr(), i);
                if (sup::contains(strip, name)) continue;
                py::object value = values[static_cast<size_t>(i)];
                if (sup::is_date(value) || py::isinstance(value, st.time_type.get())) value = value.attr("isoformat")();
                row[name] = value;
            }
        } else {
            row = serialize_record(record, strip);
        }
        if (branch) {
            row["pairing_code"] = "";
            row["pending_command"] = sanitize_enterprise_pending_command(row.attr("get")("pending_command"));
        }
        emit(row);
        ++count;
    }
    return count;
}

// Writes data/<section>.json; returns (digest, table counts).
std::pair<py::object, py::dict> write_section(py::handle archive, py::handle session, py::handle key,
                                              py::handle member_name) {
    Member member(archive, member_name);
    py::dict counts;
    try {
        member.put(joined_text({py::str("{\n  \"generated_at\": "), dumps(sup::iso_datetime(now_utc())), py::str(",\n  \"kind\": \"total-section\",\n  \"section\": "),
                        dumps(key), py::str(",\n  \"schema_version\": 2,\n  \"app_version\": "), dumps(app_version()),
                        py::str(",\n  \"tables\": ")}));
        py::object table_keys = G("_TOTAL_BACKUP_SECTIONS")[key];
        if (py::len(table_keys) == 0) {
            member.put("{}");
        } else {
            member.put("{\n");
            bool first_table = true;
            for (py::handle table_key : table_keys) {
                if (!first_table) member.put(",\n");
                first_table = false;
                member.put(joined_text({py::str("    "), dumps(table_key), py::str(": ")}));
                bool first_row = true;
                long n = stream_table(session, key, table_key, [&](py::handle row) {
                    member.put(first_row ? "[\n      " : ",\n      ");
                    first_row = false;
                    member.put(row_text(row));
                });
                member.put(n == 0 ? "[]" : "\n    ]");
                counts[table_key] = py::int_(n);
            }
            member.put("\n  }");
        }
        member.put("\n}");
    } catch (py::error_already_set &) {
        try {
            member.stream.attr("close")();
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
        throw;
    }
    return {member.close(), counts};
}

py::object enterprise_backup_identity() {
    try {
        py::dict state = sup::to_dict(st.outpostdesk.obj().attr("role_state")());
        auto or_default = [&](const char *key, const char *fallback) -> py::object {
            py::object v = state.attr("get")(key);
            return sup::truthy(v) ? v : py::object(py::str(fallback));
        };
        return py::dict("role_selected"_a = sup::truthy(state.attr("get")("role_selected")),
                        "role"_a = or_default("role", ""), "branch_code"_a = or_default("branch_code", ""),
                        "branch_name"_a = or_default("branch_name", ""),
                        "enterprise_suffix"_a = or_default("enterprise_suffix", "Enterprise V57"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::dict("role_selected"_a = false);
    }
}

py::object enterprise_backup_name_segment() {
    try {
        py::object segment = st.outpostdesk.obj().attr("backup_filename_branch_segment")();
        if (!sup::truthy(segment)) return py::str("");
        return joined_text({sup::to_str(segment), py::str("_")});
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::str("");
    }
}

py::object identity_text(py::handle identity, const char *key, py::object fallback) {
    py::object v = identity.attr("get")(key);
    return sup::truthy(v) ? py::object(sup::to_str(v)) : fallback;
}

// Owner-only temporary file; its path.
py::object new_temporary_archive() {
    py::tuple made = st.mkstemp.get()("prefix"_a = "quorvel_full_backup_", "suffix"_a = ".zip");
    hold_temporary_file(made[0]);
    return path_of(made[1]);
}

py::object create_full_backup_archive(py::handle session, py::handle filename, py::handle archive_kind,
                                      py::handle backup_identity, py::handle warnings) {
    py::object destinations = G("_backup_destination_runtime_specs")(session);
    if (!sup::truthy(destinations)) sup::raise_runtime_error(kNoDestination);
    py::object identity = sup::truthy(backup_identity) ? py::reinterpret_borrow<py::object>(backup_identity)
                                                       : py::object(py::dict());
    bool automatic = sup::str_eq(archive_kind, "quorvel-auto-backup");
    py::object temp_path = new_temporary_archive();
    py::object archive;
    try {
        archive = st.zipfile.attr("ZipFile")(temp_path, "w", st.zipfile.attr("ZIP_DEFLATED"), "compresslevel"_a = 6,
                                             "strict_timestamps"_a = false);
        py::dict manifest;
        py::list radiology;
        bool include_imaging = false;
        py::object extension_sections = py::none();
        py::dict stubs;  // section -> {"tables": {key: None}}, for the coverage check
        sup::with_scope(G("_consistent_backup_snapshot_session")(session), [&](py::handle snapshot) {
            include_imaging = sup::truthy(G("_backup_includes_imaging_files")(snapshot));
            if (!include_imaging) radiology = new_list(G("_radiology_attachment_file_paths")(snapshot));

            py::str generated_at = sup::iso_datetime(now_utc());
            py::object app = app_version();
            py::dict sections;
            py::dict security("branch_auth"_a = "sha256-hashes-preserved", "temporary_pairing_secrets"_a = "excluded",
                              "branch_link_token"_a = "excluded-and-target-preserved");
            py::dict roots("uploads"_a = sup::to_str(G("_UPLOADS_ROOT")), "storage"_a = sup::to_str(G("_STORAGE_ROOT")),
                           "imaging_storage"_a = sup::to_str(G("_IMAGING_STORAGE_ROOT")),
                           "imaging_inbox"_a = sup::to_str(G("_IMAGING_INBOX_ROOT")));
            py::list formats;
            formats.append(G("_MIGRATION_BACKUP_FORMAT"));
            py::object enterprise_identity = G("_enterprise_backup_identity")();
            py::list listed;
            for (py::handle dest : destinations)
                listed.append(py::dict("key"_a = dest["key"], "label"_a = dest["label"],
                                       "base_dir"_a = sup::to_str(dest["base_dir"])));
            manifest = py::dict(
                "generated_at"_a = generated_at,
                "generated_local_at"_a = identity_text(identity, "generated_local_at", py::str("")),
                "generated_timezone"_a = identity_text(identity, "generated_timezone", py::str("")),
                "backup_id"_a = identity_text(identity, "backup_id", py::str("")),
                "backup_type"_a = identity_text(identity, "backup_type", py::str(automatic ? "AUTO" : "MANUAL")),
                "filename_schema"_a = identity_text(identity, "filename_schema", py::str("legacy")),
                "suggested_filename"_a = identity_text(identity, "suggested_filename", sup::str_or_empty(filename)),
                "kind"_a = archive_kind, "schema_version"_a = 2, "app_version"_a = app,
                "mobile_identity_scope"_a = G("MOBILE_IDENTITY_SCOPE"), "enterprise_edition"_a = "V57",
                "enterprise_network_schema"_a = 9, "enterprise_network_security"_a = security,
                "sections"_a = sections, "filesystem_roots"_a = roots, "include_imaging_files"_a = include_imaging,
                "supported_import_formats"_a = formats, "enterprise_identity"_a = enterprise_identity,
                "backup_destinations"_a = listed);

            for (py::handle key : G("_TOTAL_BACKUP_SECTIONS")) {
                py::str member_name = joined_text({py::str("data/"), key, py::str(".json")});
                auto [digest, counts] = write_section(archive, snapshot, key, member_name);
                sections[key] = py::dict("path"_a = member_name, "sha256"_a = digest, "tables"_a = counts);
                py::dict stub_tables;
                for (auto table : counts) stub_tables[table.first] = py::none();
                stubs[key] = py::dict("tables"_a = stub_tables);
            }

            // the extension sections in a savepoint of the snapshot: a failure
            // rolls it back (one a failed flush deactivated too) and leaves
            // them out of the archive
            py::object savepoint = snapshot.attr("begin_nested")();
            try {
                extension_sections = G("skyparcels").attr("build_extension_sections")(snapshot, app_version());
                savepoint.attr("commit")();
            } catch (py::error_already_set &e) {
                try {
                    sup::roll_back_savepoint_or_session_for(snapshot, savepoint, e);
                } catch (py::error_already_set &again) {
                    if (!sup::is_ordinary(again)) throw;
                }
                if (!sup::is_ordinary(e)) throw;
                extension_sections = py::none();
                G("log_exception")("total_skyparcels_failed", e.value(), "archive_kind"_a = archive_kind);
            }
            G("skyparcels").attr("write_extension_sections")(archive, manifest, extension_sections);
        });
        G("_assert_full_backup_covers_partial_sections")(stubs);

        archive.attr("writestr")("manifest.json", dumps_indented(manifest).attr("encode")("utf-8"));
        py::list index;
        for (py::handle key : G("_TOTAL_BACKUP_SECTIONS")) index.append(key);
        archive.attr("writestr")("data/index.json", dumps_indented(py::dict("sections"_a = index)).attr("encode")("utf-8"));

        py::object zip_directory = G("_zip_directory");
        py::object uploads = zip_directory(archive, G("_UPLOADS_ROOT"), "files/uploads", "exclude_files"_a = radiology,
                                           "warnings"_a = warnings);
        py::list storage_roots = new_list(G("_configured_backup_base_dirs")(session));
        for (py::handle p : G("_ARCHIVE_STORAGE_EXCLUDE_ROOTS")) storage_roots.append(p);
        if (!include_imaging) storage_roots.append(G("_IMAGING_STORAGE_ROOT"));
        py::list storage_files;
        storage_files.append(temp_path);
        storage_files.append(G("_ENTERPRISE_HUB_CONNECTION"));
        for (py::handle p : radiology) storage_files.append(p);
        py::object storage = zip_directory(archive, G("_STORAGE_ROOT"), "files/storage", "exclude_roots"_a = storage_roots,
                                           "exclude_files"_a = storage_files, "warnings"_a = warnings);
        archive.attr("close")();
        archive = py::object();
        G("validate_backup_archive")(temp_path);

        bool extensions = !extension_sections.is_none();
        py::dict files("uploads"_a = uploads, "storage"_a = storage, "imaging_inbox"_a = 0,
                       "radiology_binaries_excluded"_a = py::int_(include_imaging ? 0 : py::len(radiology)),
                       "imaging_storage_included"_a = include_imaging,
                       "imaging_storage_mode"_a = include_imaging ? "included" : "metadata-only",
                       "cloud_sections_mode"_a = extensions ? "included-sealed" : "unavailable",
                       "runtime_logs_and_locks_mode"_a = "excluded",
                       "destination_write_mode"_a = "atomic-checksummed-and-verified",
                       "enterprise_branch_link_mode"_a = "excluded-and-target-preserved");
        py::dict table_counts;
        for (auto item : py::reinterpret_borrow<py::dict>(manifest["sections"]))
            table_counts[item.first] = item.second["tables"];
        return py::make_tuple(sup::to_str(temp_path), manifest, files, table_counts);
    } catch (py::error_already_set &) {
        if (archive) {
            try {
                archive.attr("close")();
            } catch (py::error_already_set &e) {
                if (!sup::is_ordinary(e)) throw;
            }
        }
        remove_quietly(temp_path);
        throw;
    }
}

py::object cloud_sync_enabled(py::handle session) {
    return setting_bool(G("get_setting")(session, "system.backup.cloud_sync.enabled", "0"), py::bool_(false));
}

}  // namespace

ManualBackupSlot prepare_manual_backup(py::handle session, const char *kind, const char *prefix,
                                       const char *no_destination, const char *no_ready) {
    py::object destinations = G("_backup_destination_runtime_specs")(session);
    if (!sup::truthy(destinations)) sup::raise_runtime_error(no_destination);
    py::tuple preflight = G("_preflight_backup_destinations")(destinations, kind);
    py::object ready = preflight[0];
    if (!sup::truthy(ready)) {
        py::str text = join(" | ", preflight[1]);
        sup::raise(G("BackupStorageError"), sup::truthy(text) ? text : sup::text(no_ready));
    }
    // both kinds keep as many files as the total backups do
    py::object keep = G("_configured_backup_keep_files")(session, "kind"_a = "total");
    std::string pattern = std::string(prefix) + "_*.zip";
    py::object prepared = G("_prepare_backup_slot_in_destinations")(ready, kind, keep, "pattern"_a = pattern);
    py::object segment = sup::to_str(G("_enterprise_backup_name_segment")()).attr("strip")("_");
    py::object identity = G("_new_backup_identity")(session, "prefix"_a = prefix, "backup_type"_a = "MANUAL",
                                                    "extension"_a = "zip", "extra_token"_a = segment);
    py::object filename = identity["suggested_filename"];
    return {ready, keep, prepared, identity, filename};
}

BackupCopies finish_manual_backup(py::handle temp, py::handle ready, const char *kind, py::handle keep,
                                  const char *prefix, py::handle filename, py::handle skipped) {
    BackupCopies out;
    try {
        out.results = G("_copy_file_to_destinations")(temp, ready, kind, filename);
    } catch (py::error_already_set &) {
        remove_quietly(temp);
        throw;
    }
    remove_quietly(temp);
    py::tuple summary = G("_destination_results_summary")(out.results);
    out.successes = summary[0];
    out.warnings = summary[1].attr("__add__")(skipped);
    if (!sup::truthy(out.successes)) return out;
    std::string pattern = std::string(prefix) + "_*.zip";
    out.removed = G("_purge_pattern_in_destinations")(ready, kind, keep, "pattern"_a = pattern);
    py::object primary = out.successes[py::int_(0)];
    out.path = sup::str_or_empty(primary.attr("get")("path"));
    py::object key = primary.attr("get")("key");
    out.destination_key = sup::truthy(key) ? key : py::object(py::str("managed"));
    py::object label = primary.attr("get")("label");
    out.destination_label = sup::truthy(label) ? label : py::object(sup::text(kManagedLabel));
    out.ref = joined_text({out.destination_key, py::str(":"), filename});
    return out;
}

void remove_quietly(py::handle path) {
    try {
        path_of(path).attr("unlink")("missing_ok"_a = true);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
}

namespace {

py::object create_total_backup_file(py::handle session) {
    return sup::with_scope(G("_backup_restore_global_lock")("create_total_backup"), [&](py::handle) -> py::object {
        recover_restore_leftovers(session);
        ManualBackupSlot slot = prepare_manual_backup(session, "total", "quorvel_total_backup", kNoDestination,
                                                      kNoReadyTotal);
        py::object ready = slot.ready, keep = slot.keep, prepared = slot.prepared;
        py::object identity = slot.identity, filename = slot.filename;
        py::list skipped;  // entries of the trees left out of the archive
        py::tuple written = G("_create_full_backup_archive")(session, "filename"_a = filename,
                                                             "archive_kind"_a = "quorvel-total-backup",
                                                             "backup_identity"_a = identity, "warnings"_a = skipped);
        BackupCopies copied = finish_manual_backup(written[0], ready, "total", keep, "quorvel_total_backup", filename,
                                                   skipped);
        if (!sup::truthy(copied.successes)) sup::raise_runtime_error(kNoCopyTotal);
        py::str generated_at = sup::iso_datetime(now_utc());
        py::str path_text = copied.path;
        py::object set_setting = G("set_setting");
        set_setting(session, "system.total_backup.last_run_at", generated_at);
        set_setting(session, "system.total_backup.last_file", path_text);
        set_setting(session, "system.last_manual_backup_at", generated_at);

        py::object size = sup::truthy(path_text) ? path_of(path_text).attr("stat")().attr("st_size") : py::object(py::int_(0));
        py::list copies;
        for (py::handle result : copied.results) {
            py::dict copy("key"_a = result.attr("get")("key"), "label"_a = result.attr("get")("label"),
                          "path"_a = result.attr("get")("path"), "ok"_a = sup::truthy(result.attr("get")("ok")));
            if (sup::contains(result, py::str("error"))) copy["error"] = result.attr("get")("error");
            copies.append(copy);
        }
        py::object cloud_sync;
        if (sup::truthy(G("_cloud_sync_enabled")(session))) {
            py::list preferred;
            preferred.append(path_text);
            cloud_sync = G("queue_cloud_backup_sync")("trigger"_a = "total-backup", "preferred_files"_a = preferred);
        } else {
            cloud_sync = py::dict("queued"_a = false);
        }
        py::dict doc("ok"_a = true, "kind"_a = "total-zip", "directory"_a = sup::to_str(path_of(path_text).attr("parent")),
                     "path"_a = path_text, "name"_a = filename, "backup_id"_a = identity["backup_id"],
                     "backup_type"_a = identity["backup_type"], "generated_local_at"_a = identity["generated_local_at"],
                     "generated_timezone"_a = identity["generated_timezone"],
                     "filename_schema"_a = identity["filename_schema"], "ref"_a = copied.ref,
                     "destination_key"_a = copied.destination_key, "destination_label"_a = copied.destination_label,
                     "size"_a = size, "generated_at"_a = generated_at, "files"_a = written[2],
                     "sections"_a = written[3], "keep_files"_a = keep, "prepared_removed"_a = prepared,
                     "removed"_a = copied.removed, "copies"_a = copies, "warnings"_a = copied.warnings,
                     "cloud_sync"_a = cloud_sync);
        G("log_runtime_event")("total_backup_created", **doc);
        return doc;
    });
}

}  // namespace

void register_archive(py::module_ &m) {
    st.dumps.set(st.json.attr("dumps"));
    st.close_fd.set(st.os.attr("close"));
    {
        // column types whose values the model layer's JSON mode gives as they
        // are (date-times as isoformat text)
        py::object types = st.sqlalchemy.attr("types");
        st.plain_types.set(py::make_tuple(types.attr("Integer"), types.attr("String"), types.attr("Boolean"),
                                         types.attr("DateTime"), types.attr("Date"), types.attr("Time"),
                                         types.attr("Float"), st.sqltypes.attr("AutoString")));
        st.enum_type.set(types.attr("Enum"));
        st.numeric_type.set(types.attr("Numeric"));
        st.float_type.set(types.attr("Float"));
    }
    sup::def(m, "_enterprise_backup_identity()", &enterprise_backup_identity);
    sup::def(m, "_enterprise_backup_name_segment()", &enterprise_backup_name_segment);
    sup::def(m, "_create_full_backup_archive(session, *, filename, archive_kind, backup_identity=None, warnings=None)",
             &create_full_backup_archive);
    sup::def(m, "_cloud_sync_enabled(session)", &cloud_sync_enabled);
    sup::def(m, "create_total_backup_file(session)", &create_total_backup_file,
             "Takes a total backup now, under the backup/restore lock: one ZIP of every total section\n"
             "(read from one snapshot), the cloud sections, the manifest with digests and row counts,\n"
             "the uploads and storage files, copied verified to the managed folder, old copies pruned\n"
             "by the keep count, and a cloud sync queued. Returns {'ok': True, 'kind': 'total-zip',\n"
             "'path', 'name', 'backup_id', 'size', 'files', 'sections', 'copies', 'warnings',\n"
             "'cloud_sync', ...}. Raises BackupRestoreBusyError while another backup or restore runs,\n"
             "RuntimeError (Arabic message) when no destination took a copy, and BackupStorageError.");
}

}  // namespace strongroom
