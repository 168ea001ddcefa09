// The backup module's door: the state kept from the load (internal.hpp), the
// imports and constants set at load, and the registration of the four wings'
// files in the module's order: archives/ (the catalogue, rows, names,
// destinations and the total archive), imaging/ (imaging archives and the
// automatic cycle), restore/ (the restore engine and the archive reader) and
// cloud/ (the cloud backup sync).
#include "internal.hpp"
#include "archives/archives.hpp"
#include "cloud/cloud.hpp"
#include "imaging/imaging.hpp"
#include "restore/restore.hpp"

namespace strongroom {

sup::Globals G;
State st;

}  // namespace strongroom

using namespace strongroom;

SUP_MODULE(strongroom, "Backup catalogue, payloads, archives and their destinations.") {
    G.bind(m);
    st.utc.set(st.datetime_module.attr("timezone").attr("utc"));
    st.fromtimestamp.set(st.datetime.attr("fromtimestamp"));

    // Providers; the module cannot load without each name. The catalogue's
    // models are bound from app.models by register_catalogue.
    sup::bind_names(m, st.app_gatekit,
                    "engine get_setting set_setting preserve_auth_session_user snapshot_auth_session_user "
                    "utc_now_naive _clinic_timezone_name");
    sup::bind_names(m, st.cache, "background_task_lock invalidate_restored_data_caches");
    sup::bind_names(m, st.logging_utils, "log_exception log_runtime_event");
    sup::bind_names(m, st.security, "hash_password");
    sup::bind_names(m, st.settings, "settings");
    sup::bind_names(m, st.prescription_catalog_defaults, "ensure_default_aftercare_templates");
    sup::bind_names(m, st.runtime_paths, "UPLOADS_ROOT STORAGE_ROOT IMAGING_INBOX_ROOT BACKUPS_ROOT");
    sup::bind_names(m, st.rewindjournal, "RestoreFileTransaction");
    sup::bind_names(m, st.handsetrebind,
                    "MOBILE_IDENTITY_SCOPE MOBILE_INSTALLATION_IDENTITY_SETTING_KEYS mobile_restore_decision "
                    "isolate_foreign_mobile_restore_tables");
    sup::bind_names(m, st.vaultshelf,
                    "BackupStorageError atomic_copy_verified atomic_write_text ensure_writable_directory "
                    "is_directory_writable purge_orphaned_partials file_sha256 safe_delete_file "
                    "validate_backup_archive");
    m.attr("skyparcels") = st.skyparcels.obj();
    sup::bind_names(m, st.sqlmodel, "Session select delete");
    sup::bind_names(m, st.sqlalchemy, "text");

    // Storage roots, resolved once.
    m.attr("_UPLOADS_ROOT") = resolved(m.attr("UPLOADS_ROOT"));
    py::object storage = resolved(m.attr("STORAGE_ROOT"));
    m.attr("_STORAGE_ROOT") = storage;
    m.attr("_IMAGING_INBOX_ROOT") = resolved(m.attr("IMAGING_INBOX_ROOT"));
    m.attr("_IMAGING_STORAGE_ROOT") = (storage.attr("__truediv__")("imaging")).attr("resolve")();
    m.attr("_MANAGED_BACKUP_ROOT") = resolved(m.attr("BACKUPS_ROOT"));
    auto under = [&](std::initializer_list<const char *> parts) {
        py::object p = storage;
        for (const char *part : parts) p = p.attr("__truediv__")(part);
        return p.attr("resolve")();
    };
    m.attr("_RUNTIME_STORAGE_EXCLUDE_ROOTS") = py::make_tuple(
        under({"logs"}), under({".locks"}), under({"cloud_sync_test"}), under({"enterprise_attachments", "objects"}),
        under({"enterprise_attachments", "previews"}), under({"enterprise_attachments", "transfers"}),
        under({"enterprise_attachments", "quarantine"}), under({"enterprise", "sync_epoch_v19.json"}));
    // What the total archive leaves out of the storage folder: the runtime
    // folders, but not the attachment store's objects and previews, which
    // hold the bytes of uploaded attachments.
    m.attr("_ARCHIVE_STORAGE_EXCLUDE_ROOTS") = py::make_tuple(
        under({"logs"}), under({".locks"}), under({"cloud_sync_test"}), under({"enterprise_attachments", "transfers"}),
        under({"enterprise_attachments", "quarantine"}), under({"enterprise", "sync_epoch_v19.json"}));
    m.attr("_ENTERPRISE_HUB_CONNECTION") = under({"enterprise", "hub_connection.json"});
    m.attr("_ENTERPRISE_SYNC_EPOCH_STATE") = under({"enterprise", "sync_epoch_v19.json"});

    m.attr("_BACKUP_RESTORE_LOCK_NAME") = "backup-restore-global";
    m.attr("_BACKUP_RESTORE_LOCK_TTL_SECONDS") = 7200;

    // Cloud backup copies.
    m.attr("_CLOUD_SYNC_LOCK_NAME") = "backup-cloud-sync";
    m.attr("_CLOUD_SYNC_ROOT_DIRNAME") = "Quorvel Backups";
    m.attr("_CLOUD_SYNC_LOG_LIMIT") = 100;
    m.attr("_CLOUD_SYNC_SETTING_PREFIX") = "system.backup.cloud_sync.";
    m.attr("_CLOUD_SYNC_PROVIDER_DEFS") =
        py::dict("onedrive"_a = py::dict("label"_a = "OneDrive"), "google_drive"_a = py::dict("label"_a = "Google Drive"),
                 "custom"_a = py::dict("label"_a = sup::text("مجلد مخصص")));
    m.attr("_CLOUD_SYNC_HOST_MOUNT_HINT") =
        "Windows cloud paths must be mounted inside Docker. Use /host_mnt/<drive>/... or configure "
        "QUORVEL_HOST_USERS_DIR for C:/Users.";
    m.attr("_CLOUD_SYNC_DOCKER_WINDOWS_PATH_ERROR") = sup::text("تعذر الوصول إلى مسار ويندوز من داخل Docker");
    m.attr("_CLOUD_SYNC_WINDOWS_PACKAGE_PATH_ERROR") = sup::text("تعذر الوصول إلى مسار ويندوز في النسخة المغلفة");
    {
        py::object timeout = env_number("QUORVEL_CLOUD_DISCOVERY_TIMEOUT_SECONDS", py::float_(3.0), false);
        if (!sup::compare_bool(timeout, py::float_(0.5), Py_GT)) timeout = py::float_(0.5);
        m.attr("_CLOUD_DISCOVERY_TIMEOUT_SECONDS") = timeout;
        py::object cache = env_number("QUORVEL_CLOUD_DISCOVERY_CACHE_SECONDS", py::int_(120), true);
        if (!sup::compare_bool(cache, py::int_(30), Py_GT)) cache = py::int_(30);
        m.attr("_CLOUD_DISCOVERY_CACHE_SECONDS") = cache;
    }
    m.attr("_CLOUD_DISCOVERY_CACHE") = py::dict();
    m.attr("_CLOUD_DISCOVERY_INFLIGHT") = py::dict();
    m.attr("_CLOUD_DISCOVERY_LOCK") = st.threading.attr("RLock")();

    register_catalogue(m);
    register_naming(m);
    register_lock(m);
    register_rows(m);
    register_settings_sections(m);
    register_rowprep(m);
    register_snapshot(m);
    register_payloads(m);
    register_locations(m);
    register_destinations(m);
    register_zipper(m);
    register_sections(m);
    register_archive(m);
    register_reader(m);
    register_imaging(m);
    register_cycle(m);

    // The restore engine.
    register_extraction(m);
    register_normalize(m);
    register_dependencies(m);
    register_total_restore(m);
    register_file_restore(m);
    register_partial_restore(m);
    register_recovery(m);
    // Cloud backup sync.
    cloud::register_common();
    cloud::register_runtime(m);
    cloud::register_discovery(m);
    cloud::register_targets(m);
    cloud::register_settings(m);
    cloud::register_sources(m);
    cloud::register_copy(m);
    cloud::register_provider(m);
    cloud::register_runs(m);
    cloud::register_restore(m);
}
