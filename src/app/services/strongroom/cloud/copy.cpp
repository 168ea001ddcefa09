// The verified copy of one archive into a cloud folder, and the write test.
//
// Copy: the source is checked and its size and digest taken once. An
// identical valid copy already in place is left untouched. Otherwise each
// attempt tries the atomic verified copy (temporary file beside the target,
// checked, renamed over it); when that fails and nothing exists at the
// target, a direct copy into an exclusively created file is tried and
// verified, and removed again when it does not verify. A file that was at
// the target before is never written except by the atomic rename, so an
// earlier copy survives every failed attempt. Pauses between attempts grow
// by half a second; after the last attempt a permission error names the
// folder and the last cause.
//
// Write test: a 30-byte text file from the temporary folder is copied the
// same way into the provider's target folder, checked by size, and both
// files are removed again whatever happened.
#include "cloud.hpp"

#include <sup/fileops.hpp>
#include <sup/raise_from.hpp>

#include <fcntl.h>

namespace strongroom::cloud {

namespace {

const char *const kFolderPurpose = "مجلد المزامنة السحابية";
const char *const kDirectMismatch = "فشل التحقق من ملف المزامنة بعد النسخ المباشر";
const char *const kGaveUp =
    "تعذر حفظ نسخة احتياطية سليمة داخل مجلد المزامنة بعد عدة محاولات، مع الحفاظ على أي نسخة سابقة موجودة: ";
const char *const kTestMismatch = "تعذر التحقق من ملف اختبار المزامنة بعد النسخ";
const char *const kTestContent = "Quorvel cloud backup sync test";

py::object file_size(py::handle p) { return path_of(p).attr("stat")().attr("st_size"); }
py::object digest_of(py::handle p) { return G("file_sha256")(p); }

// Whether the file at `target` already is the verified copy.
bool identical_copy_in_place(py::handle target, py::handle size, py::handle digest) {
    try {
        if (!sup::truthy(target.attr("is_file")())) return false;
        if (!sup::equals(file_size(target), size) || !sup::equals(digest_of(target), digest)) return false;
        G("validate_backup_archive")(target);
        return true;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
}

// The direct copy of one attempt; true when the target is a verified copy.
// A failure other than finding the target taken becomes `last` and the file
// it created is removed.
bool direct_copy(py::handle source, py::handle target, py::handle size, py::handle digest, py::object &last) {
    std::string target_path = sup::fspath(target);
    try {
        sup::fileops::stream_copy_new(sup::fspath(source), target_path);
        if (!sup::equals(file_size(target), size) || !sup::equals(digest_of(target), digest))
            sup::raise(G("BackupStorageError"), std::string_view(kDirectMismatch));
        G("validate_backup_archive")(target);
        return true;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        if (e.matches(PyExc_FileExistsError)) return false;
        last = e.value();
        sup::fileops::unlink_quietly(target_path);
        return false;
    }
}

py::object copy_cloud_file_with_retry(py::handle source_path, py::handle target_path, py::handle attempts_value) {
    py::object source = resolved(source_path);
    py::object target = path_of(target_path).attr("resolve")("strict"_a = false);
    G("validate_backup_archive")(source);
    py::object size = file_size(source);
    py::object digest = digest_of(source);
    G("ensure_writable_directory")(target.attr("parent"), "purpose"_a = sup::text(kFolderPurpose));
    if (identical_copy_in_place(target, size, digest)) return py::none();

    long long attempts = std::max<long long>(1, sup::to_ll(sup::to_int(attempts_value)));
    py::object last = py::none();
    for (long long n = 0; n < attempts; ++n) {
        try {
            G("atomic_copy_verified")(source, target, "attempts"_a = 1, "validate_zip"_a = true);
            return py::none();
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            last = e.value();
        }
        if (!sup::truthy(target.attr("exists")()) && direct_copy(source, target, size, digest, last)) return py::none();
        if (n + 1 < attempts) pause(0.5 * static_cast<double>(n + 1));
    }
    py::str message = joined_text({sup::text(kGaveUp), target.attr("parent"), sup::text(". التفاصيل: "), last});
    sup::raise_from(py::reinterpret_borrow<py::object>(PyExc_PermissionError)(message), last);
}

py::object test_provider_sync(py::handle provider) {
    double start = monotonic();
    py::object key = provider[py::str("key")];
    py::object configured = sup::mapping_get(provider, "path");
    if (!sup::truthy(configured)) configured = sup::mapping_get(provider, "detected_path");
    if (!sup::truthy(configured)) configured = py::str("");
    py::object target_dir = G("_provider_target_dir")(key, configured, "create"_a = true);
    if (target_dir.is_none()) {
        return py::dict("ok"_a = false, "status"_a = "unavailable",
                        "error"_a = G("_cloud_sync_unavailable_error")(configured), "duration_ms"_a = elapsed_ms(start),
                        "requested_count"_a = 1, "synced_count"_a = 0, "ignored_count"_a = 0, "deleted_count"_a = 0,
                        "target_dir"_a = "", "first_file"_a = "", "trigger"_a = "test");
    }
    py::str name = joined_text({py::str("quorvel_sync_test_"), now_utc().attr("strftime")("%Y%m%d_%H%M%S"), py::str(".txt")});
    py::object target_file = path_of(target_dir).attr("__truediv__")(name);
    py::tuple made = st.tempfile.attr("mkstemp")("prefix"_a = "quorvel_cloud_sync_test_", "suffix"_a = ".txt");
    py::object local = made[1];
    try {
        sup::fileops::write_synced(sup::fspath(local), kTestContent, O_WRONLY | O_TRUNC, 0600);
    } catch (...) {
        st.os.attr("close")(made[0]);
        throw;
    }
    st.os.attr("close")(made[0]);

    auto cleanup = [&] {
        try {
            if (sup::truthy(target_file.attr("is_file")())) G("safe_delete_file")(target_file, "root_dir"_a = target_dir);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
        sup::fileops::unlink_quietly(sup::fspath(local));
    };
    bool ok = false;
    py::object error = py::str("");
    try {
        try {
            G("_copy_cloud_file_with_retry")(local, target_file, 3);
            ok = sup::truthy(target_file.attr("is_file")()) && sup::equals(file_size(target_file), file_size(local));
            if (!ok) error = sup::text(kTestMismatch);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            ok = false;
            error = error_text(e);
        }
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
    return py::dict("ok"_a = ok, "status"_a = ok ? "connected" : "failed", "error"_a = error,
                    "duration_ms"_a = elapsed_ms(start), "requested_count"_a = 1, "synced_count"_a = ok ? 1 : 0,
                    "ignored_count"_a = 0, "deleted_count"_a = 0, "target_dir"_a = sup::to_str(target_dir),
                    "first_file"_a = name, "trigger"_a = "test");
}

}  // namespace

void register_copy(py::module_ &m) {
    sup::def(m, "_copy_cloud_file_with_retry(source_path, target_path, attempts=6)", &copy_cloud_file_with_retry);
    sup::def(m, "_test_provider_sync(provider)", &test_provider_sync);
}

}  // namespace strongroom::cloud
