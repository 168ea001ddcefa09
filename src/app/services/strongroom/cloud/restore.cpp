// The copies found in the cloud folders: the listing, the download check and
// the restore of the whole clinic from one copy.
//
// A cloud backup reference is a provider key, a colon and a file name. It is
// resolved only inside the enabled provider's target folder, on the resolved
// path, so ".." and links leading out of the folder are refused as not
// found. The restore verifies and restores a copy staged in a temporary
// folder, never the file in the cloud folder; this server's own cloud-sync
// settings are written in the restore's own transaction (and once more
// afterwards, for a restore that did not carry them).
#include "cloud.hpp"

namespace strongroom::cloud {

namespace {

const char *const kNotEnabled = "فعّل المزامنة السحابية أولاً للوصول إلى النسخ الموجودة على الحساب";
const char *const kBadRef = "مرجع النسخة السحابية غير صالح";
const char *const kProviderOff = "وجهة المزامنة السحابية المحددة غير مفعلة";
const char *const kNoFolder = "تعذر الوصول إلى مجلد المزامنة السحابية المحدد";
const char *const kBadName = "اسم ملف النسخة السحابية غير صالح";
const char *const kNotFound = "ملف النسخة السحابية المحدد غير موجود";

py::object provider_dir(py::handle key, py::handle cfg) {
    return G("_provider_target_dir")(key, sup::str_or_empty(sup::mapping_get(cfg, "path")), "create"_a = false);
}

py::object config_of(py::handle config, py::handle key) {
    py::object cfg = sup::mapping_get(config, key);
    return is_mapping(cfg) ? cfg : py::object(py::dict());
}

py::object cloud_row(py::handle key, py::handle label, py::handle entry) {
    py::object stat = entry.attr("stat")();
    py::object meta = G("_backup_filename_metadata")(entry);
    py::object name = entry.attr("name");
    py::dict row("ref"_a = joined_text({key, py::str(":"), name}), "provider_key"_a = key, "provider_label"_a = label,
                 "name"_a = name, "size"_a = stat.attr("st_size"),
                 "modified_at"_a = sup::iso_datetime(st.fromtimestamp.get()(stat.attr("st_mtime"))),
                 "backup_kind"_a = "cloud-full");
    row.attr("update")(meta);
    return row;
}

py::object sort_key(py::handle row) {
    return py::make_tuple(sup::str_or_empty(sup::mapping_get(row, "display_date")),
                          sup::str_or_empty(sup::mapping_get(row, "display_time")),
                          sup::str_or_empty(sup::mapping_get(row, "modified_at")));
}

py::object list_cloud_backup_files(py::handle session, py::handle limit) {
    long long n = sup::to_ll(sup::int_or_zero(limit));
    if (n == 0) n = 100;
    n = std::max<long long>(1, std::min<long long>(n, 500));
    py::list rows;
    if (!sup::truthy(G("_cloud_sync_enabled")(session))) return rows;
    py::object config = G("_cloud_sync_provider_config")(session);
    for (auto item : py::reinterpret_borrow<py::dict>(G("_CLOUD_SYNC_PROVIDER_DEFS"))) {
        py::object cfg = config_of(config, item.first);
        if (!sup::truthy(sup::mapping_get(cfg, "enabled"))) continue;
        py::object folder = provider_dir(item.first, cfg);
        if (folder.is_none() || !sup::truthy(path_of(folder).attr("is_dir")())) continue;
        py::list entries;
        try {
            for (py::handle entry : path_of(folder).attr("iterdir")())
                if (sup::truthy(G("_is_cloud_backup_candidate")(entry))) entries.append(entry);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            continue;
        }
        py::object label = sup::mapping_get(item.second, "label");
        for (py::handle entry : entries) {
            try {
                rows.append(cloud_row(item.first, label, entry));
            } catch (py::error_already_set &e) {
                if (!sup::is_ordinary(e)) throw;
            }
        }
    }
    py::list ordered = sorted_by(rows, py::cpp_function(&sort_key), true);
    return ordered[py::slice(0, static_cast<Py_ssize_t>(n), 1)];
}

py::tuple resolve_cloud_backup_archive(py::handle session, py::handle backup_ref) {
    if (!sup::truthy(G("_cloud_sync_enabled")(session))) sup::raise_value_error(kNotEnabled);
    py::tuple ref = G("_parse_total_backup_reference")(backup_ref);
    py::object key = ref[0], name = ref[1];
    py::dict defs = G("_CLOUD_SYNC_PROVIDER_DEFS");
    if (!sup::truthy(key) || !sup::truthy(name) || !sup::contains(defs, key)) sup::raise_value_error(kBadRef);
    py::object cfg = config_of(G("_cloud_sync_provider_config")(session), key);
    if (!sup::truthy(sup::mapping_get(cfg, "enabled"))) sup::raise_value_error(kProviderOff);
    py::object folder = provider_dir(key, cfg);
    if (folder.is_none()) sup::raise(PyExc_FileNotFoundError, std::string_view(kNoFolder));
    py::object root = resolved(folder);
    if (!sup::equals(path_of(name).attr("name"), name)) sup::raise_value_error(kBadName);
    py::object archive = resolved(root.attr("__truediv__")(name));
    if (!is_inside(archive, root) || !sup::truthy(archive.attr("is_file")()) ||
        !sup::truthy(G("_is_cloud_backup_candidate")(archive)))
        sup::raise(PyExc_FileNotFoundError, std::string_view(kNotFound));
    return py::make_tuple(archive, key, sup::mapping_get(defs[key], "label"));
}

py::tuple validate_cloud_backup_for_download(py::handle session, py::handle backup_ref) {
    py::tuple found = G("_resolve_cloud_backup_archive")(session, backup_ref);
    G("_read_total_backup_archive_with_manifest")(found[0]);
    return found;
}

py::object restore_cloud_backup_file(py::handle session, py::handle backup_ref, py::handle actor_id) {
    py::tuple found = G("_resolve_cloud_backup_archive")(session, backup_ref);
    py::object archive = found[0], key = found[1], label = found[2];
    py::object snapshot = G("_snapshot_cloud_sync_settings")(session);
    auto restore_from = [&](py::handle folder) -> py::object {
        py::object staged = path_of(folder).attr("__truediv__")(archive.attr("name"));
        G("atomic_copy_verified")(archive, staged, "attempts"_a = 3, "validate_zip"_a = true);
        G("_read_total_backup_archive_with_manifest")(staged);
        // the restore writes the snapshot in its own transaction
        py::object carry = carry_cloud_sync_settings(snapshot);
        try {
            py::object restored = G("restore_total_backup_file")(session, staged, "actor_id"_a = actor_id);
            end_cloud_sync_carry(carry);
            return restored;
        } catch (...) {
            end_cloud_sync_carry(carry);
            throw;
        }
    };
    py::object result;
    {
        WorkFolderHold in_use("quorvel_cloud_restore_download_");
        try {
            result = restore_from(in_use.folder);
        } catch (...) {
            st.shutil.attr("rmtree")(in_use.folder, "ignore_errors"_a = true);
            throw;
        }
        st.shutil.attr("rmtree")(in_use.folder, "ignore_errors"_a = true);
    }
    G("_replace_cloud_sync_settings")(session, snapshot);
    result[py::str("cloud_restore")] =
        py::dict("provider_key"_a = key, "provider_label"_a = label, "source_name"_a = archive.attr("name"),
                 "staged_and_verified"_a = true, "cloud_settings_preserved"_a = true);
    G("log_runtime_event")("cloud_backup_restored", "backup_ref"_a = backup_ref, "provider"_a = key,
                           "source_name"_a = archive.attr("name"));
    return result;
}

}  // namespace

void register_restore(py::module_ &m) {
    sup::def(m, "list_cloud_backup_files(session, *, limit=100)", &list_cloud_backup_files,
             "Returns the backup copies in the enabled cloud providers' folders, newest first, at most\n"
             "`limit` (1 to 500): ref ('<provider>:<name>'), provider, name, size, modified_at and\n"
             "backup_kind 'cloud-full'; [] while cloud sync is off. Raises ValueError or TypeError for a\n"
             "limit int() refuses.");
    sup::def(m, "_resolve_cloud_backup_archive(session, backup_ref)", &resolve_cloud_backup_archive);
    sup::def(m, "validate_cloud_backup_for_download(session, backup_ref)", &validate_cloud_backup_for_download,
             "Checks a cloud backup reference for a download: cloud sync on, a known enabled provider,\n"
             "a plain file name found inside that provider's folder (no '..' or link leading out).\n"
             "The copy is then read and verified as a backup archive. Returns (path, provider key,\n"
             "provider label). Raises ValueError (Arabic message) for sync\n"
             "off, a bad reference, a disabled provider or a bad name, and FileNotFoundError (Arabic\n"
             "message) for a missing folder or file, and the archive reader's refusals.");
    sup::def(m, "restore_cloud_backup_file(session, backup_ref, actor_id=None)", &restore_cloud_backup_file,
             "Restores the whole clinic from a cloud copy: the copy is staged and verified in a\n"
             "temporary folder, restored with restore_total_backup_file, and this server's own\n"
             "cloud-sync settings are kept. Returns the restore's result with 'cloud_restore' (provider,\n"
             "source name, staged_and_verified). Raises what validate_cloud_backup_for_download and\n"
             "restore_total_backup_file raise.");
}

}  // namespace strongroom::cloud
