// One provider's sync: every source that passes its check is copied under
// its cloud name into the provider's target folder (stale partial copies
// swept first), then the folder's backup archives are listed once, newest
// first by modification time, and only when nothing went wrong the oldest
// beyond the keep limit are deleted, never one written by this call. Only
// copies named as this server's sync names them are listed, so that a
// user's file or another branch's copies in a shared folder stay. Errors
// of single steps are collected and reported, never raised; the result
// carries the counters, a status word and the first five errors.
#include "cloud.hpp"

namespace strongroom::cloud {

namespace {

const char *const kNoSources = "لا توجد نسخ احتياطية محلية صالحة للمزامنة. أنشئ نسخة احتياطية كاملة أو مجدولة أولاً.";
const char *const kListFailed = "تعذر قراءة سجل النسخ الموجود على المزامنة السحابية: ";
const char *const kDeleteFailed = "تعذر حذف النسخة السحابية القديمة ";

py::str named_error(py::handle name, py::handle detail) { return joined_text({name, py::str(": "), detail}); }

py::object sync_files_to_provider(py::handle provider, py::handle local_files, py::handle keep_count, py::handle trigger) {
    double start = monotonic();
    py::object key = provider[py::str("key")];
    py::object configured = sup::mapping_get(provider, "path");
    if (!sup::truthy(configured)) configured = sup::mapping_get(provider, "detected_path");
    if (!sup::truthy(configured)) configured = py::str("");
    py::object target = G("_provider_target_dir")(key, configured, "create"_a = true);
    py::list sources = new_list(local_files);
    Py_ssize_t requested = py::len(sources);
    if (target.is_none()) {
        return py::dict("ok"_a = false, "status"_a = "unavailable", "error"_a = G("_cloud_sync_unavailable_error")(configured),
                        "duration_ms"_a = elapsed_ms(start), "requested_count"_a = requested, "synced_count"_a = 0,
                        "ignored_count"_a = 0, "deleted_count"_a = 0, "target_dir"_a = "", "trigger"_a = trigger);
    }
    if (requested == 0) {
        return py::dict("ok"_a = false, "status"_a = "empty", "error"_a = sup::text(kNoSources),
                        "duration_ms"_a = elapsed_ms(start), "requested_count"_a = 0, "synced_count"_a = 0,
                        "ignored_count"_a = 0, "deleted_count"_a = 0, "target_dir"_a = sup::to_str(target),
                        "trigger"_a = trigger);
    }
    long long keep = std::max<long long>(
        1, sup::to_ll(sup::to_int(sup::truthy(keep_count) ? py::reinterpret_borrow<py::object>(keep_count) : py::object(py::int_(1)))));

    try {
        G("purge_orphaned_partials")(target);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        G("log_exception")("cloud_sync_partial_sweep_failed", e.value(), "target_dir"_a = sup::to_str(target));
    }

    py::set written;
    long long copied = 0, deleted = 0;
    py::list errors;
    py::object first_file = py::str("");
    for (py::handle source : sources) {
        py::object name = path_of(source).attr("name");
        py::tuple check = G("_validate_sync_source_file")(source);
        if (!sup::truthy(check[0])) {
            errors.append(named_error(name, check[1]));
            continue;
        }
        py::object cloud_name = G("_cloud_destination_filename")(source);
        written.add(cloud_name);
        if (!sup::truthy(first_file)) first_file = cloud_name;
        try {
            G("_copy_cloud_file_with_retry")(source, target.attr("__truediv__")(cloud_name));
            ++copied;
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            errors.append(named_error(name, error_text(e)));
        }
    }

    py::list listed;
    try {
        for (py::handle entry : target.attr("iterdir")())
            if (sup::truthy(G("_is_cloud_backup_candidate")(entry)) && is_own_cloud_copy(entry.attr("name")))
                listed.append(entry);
        listed = sorted_by(listed, mtime_key(), true);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        errors.append(joined_text({sup::text(kListFailed), error_text(e)}));
    }

    bool clean = copied == static_cast<long long>(requested) && py::len(errors) == 0;
    bool deferred = !clean;
    long long found = static_cast<long long>(py::len(listed));
    if (clean) {
        py::set kept = new_set(written);
        for (long long i = 0; i < std::min(found, keep); ++i) kept.add(listed[py::int_(i)].attr("name"));
        for (py::handle entry : listed) {
            py::object name = entry.attr("name");
            if (sup::contains(kept, name)) continue;
            try {
                G("safe_delete_file")(entry, "root_dir"_a = target);
                ++deleted;
            } catch (py::error_already_set &e) {
                if (!sup::is_ordinary(e)) throw;
                errors.append(joined_text({sup::text(kDeleteFailed), name, py::str(": "), error_text(e)}));
                deferred = true;
            }
        }
    }
    long long ignored = std::max<long long>(0, found - keep);
    py::int_ duration = elapsed_ms(start);
    bool ok = clean && py::len(errors) == 0;
    const char *status = ok ? "connected" : (copied > 0 ? "partial" : "failed");
    return py::dict("ok"_a = ok, "status"_a = status, "error"_a = join(" | ", errors[py::slice(0, 5, 1)]),
                    "duration_ms"_a = duration, "requested_count"_a = requested, "synced_count"_a = copied,
                    "ignored_count"_a = ignored, "deleted_count"_a = deleted, "retention_deferred"_a = deferred,
                    "target_dir"_a = sup::to_str(target), "first_file"_a = first_file, "trigger"_a = trigger);
}

}  // namespace

void register_provider(py::module_ &m) {
    sup::def(m, "_sync_files_to_provider(*, provider, local_files, keep_count, trigger)", &sync_files_to_provider);
}

}  // namespace strongroom::cloud
