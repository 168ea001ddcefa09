// Provider target folders and provider states.
//
// A provider's copies live in the "Quorvel Backups" sub-folder of its folder
// (a candidate already named so, in any letter case, is the target itself).
// The target search walks the candidates in order: with creation on, the
// sub-folder is made directly inside an existing folder, never a missing
// provider folder; an error on one candidate skips it. With creation on and
// several candidates, a first pass takes only a folder that passes the write
// probe, and a second pass any usable one. A configured path never falls
// back to detection; without one, detection comes first and the host-user
// scan last. A custom folder has nothing to detect, so without a configured
// path it has no target.
#include "cloud.hpp"

namespace strongroom::cloud {

namespace {

const char *const kUnreachable = "تعذر الوصول إلى المسار المحدد";
const char *const kWindowsPackage =
    "تعذر الوصول إلى مسار ويندوز في النسخة المغلفة. تأكد أن OneDrive/Google Drive مثبت ومفتوح وأن خدمة Quorvel تملك "
    "صلاحية الكتابة داخل هذا المجلد.";
const char *const kDocker =
    "تعذر الوصول إلى مسار ويندوز من داخل Docker. تم منع النجاح الوهمي: تأكد أن المسار مركّب داخل الحاوية على /host_mnt "
    "أو استخدم مجلدًا مُتاحًا للحاوية.";
const char *const kOtherRuntime =
    "مسار ويندوز غير متاح في هذه البيئة. استخدم مسارًا محليًا صالحًا أو مجلدًا مركّبًا يمكن للبرنامج الوصول إليه.";

// The name is compared after resolving, so a link to the backup folder is recognised.
// "/host_mnt/d/Sync" gives "/host_mnt/d/Sync/Quorvel Backups", while "/host_mnt/d/quorvel backups"
// is returned unchanged.
py::object target_of(py::handle candidate) {
    py::object p = path_of(candidate);
    try {
        p = p.attr("resolve")();
    } catch (py::error_already_set &e) {
        // When resolving fails, the path goes on as given, and the folder tests of the caller
        // decide whether it is usable.
        if (!sup::is_ordinary(e)) throw;
    }
    py::object dirname = G("_CLOUD_SYNC_ROOT_DIRNAME");
    if (sup::equals(sup::lower(p.attr("name")), sup::lower(dirname))) return p;
    return p.attr("__truediv__")(dirname);
}

bool writable(py::handle folder) { return sup::truthy(G("is_directory_writable")(folder)); }

// Returns the resolved folder of the first candidate that passes, or None when none does, so the
// order of the candidates is their priority.
py::object first_available_provider_target_raw(py::handle candidates, py::handle create_flag, py::handle writable_flag) {
    bool create = sup::truthy(create_flag), require_writable = sup::truthy(writable_flag);
    for (py::handle candidate : candidates) {
        py::object target = target_of(candidate);
        try {
            py::object parent = target.attr("parent");
            // The parent is tested first because it is the provider's own folder: if it is
            // missing, nothing is made, as an absent folder may mean that the drive is not
            // mounted.
            if (create && sup::truthy(parent.attr("is_dir")())) {
                // An existing sub-folder is accepted by exist_ok. A plain file with that name
                // raises, which moves the search to the next candidate.
                target.attr("mkdir")("exist_ok"_a = true);
                if (require_writable && !writable(target)) continue;
                return target.attr("resolve")();
            }
            // With creation off the sub-folder itself must exist already; a provider folder
            // without it does not count as a target.
            if (sup::truthy(target.attr("is_dir")())) {
                if (require_writable && !writable(target)) continue;
                return target.attr("resolve")();
            }
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
    }
    return py::none();
}

// The candidates may be walked twice, so they must be a sized collection and not a one-time
// iterator. With A failing the write probe and B passing, B is returned although A comes first; if
// both fail, the second pass returns A.
py::object first_available_provider_target(py::handle candidates, py::handle create) {
    if (sup::truthy(create) && py::len(candidates) > 1) {
        py::object found = first_available_provider_target_raw(candidates, Py_True, Py_True);
        if (!found.is_none()) return found;
    }
    // No probe is asked for here, so a folder returned by this pass may still refuse writes and
    // the copy step has to cope with that. A single candidate comes straight to this pass.
    return first_available_provider_target_raw(candidates, create, Py_False);
}

// Returns None when no target is found. The steps are looked up through G by their registered
// names, so those names and their keyword arguments must stay in step with register_targets.
py::object provider_target_dir(py::handle provider_key, py::handle raw_path, py::handle create) {
    py::str raw = sup::strip(sup::str_or_empty(raw_path));
    bool configured = sup::truthy(raw);
    py::object candidates = configured ? G("_candidate_paths_from_raw")(raw) : G("_provider_detection_candidates")(provider_key);
    py::object found = G("_first_available_provider_target")(candidates, "create"_a = create);
    // A configured path ends here even when nothing was found; going on to detection could send
    // the copies to a folder the user did not choose.
    if (!found.is_none() || configured) return found;
    if (sup::equals(provider_key, py::str("custom"))) return py::none();
    // The host-user scan is reached only when there is no configured path and the detected
    // candidates gave nothing.
    return G("_first_available_provider_target")(G("_bounded_host_user_cloud_dirs")(provider_key), "create"_a = create);
}

// The form of the path is judged before the runtime. "D:\Sync" gets the message of the current
// runtime, while "D:\" alone gets the general one, because the drive pattern needs at least one
// character after the slash.
py::str cloud_sync_unavailable_error(py::handle raw_path) {
    py::str raw = sup::strip(sup::str_or_empty(raw_path));
    if (G("_windows_path_match")(raw).is_none()) return sup::text(kUnreachable);
    if (sup::truthy(G("_cloud_sync_is_windows_runtime")())) return sup::text(kWindowsPackage);
    if (sup::truthy(G("_cloud_sync_is_docker_runtime")())) return sup::text(kDocker);
    return sup::text(kOtherRuntime);
}

py::str path_text(py::handle folder) { return folder.is_none() ? py::str("") : sup::to_str(folder); }

// A recorded status wins over everything else, even for a provider that is now disabled. Only
// without one is the word derived: disabled first, then unavailable or connected according to
// whether a target was found.
py::str status_word(py::handle recorded, bool enabled, py::handle effective) {
    py::object status = sup::mapping_get(recorded, "status");
    if (sup::truthy(status)) return sup::to_str(status);
    if (!enabled) return py::str("disabled");
    return py::str(effective.is_none() ? "unavailable" : "connected");
}

// Builds one row for each defined provider, in definition order, from the configuration, the
// recorded status and a fresh target search. Stored values of the wrong type are replaced by empty
// dicts, so a damaged row still gives a full list.
py::list cloud_sync_provider_states(py::handle session) {
    py::object config = G("_cloud_sync_provider_config")(session);
    py::object status = G("_cloud_sync_status_payload")(session);
    py::object statuses = sup::mapping_get(status, "providers");
    if (!is_mapping(statuses)) statuses = py::dict();
    py::list rows;
    for (auto item : py::reinterpret_borrow<py::dict>(G("_CLOUD_SYNC_PROVIDER_DEFS"))) {
        py::handle key = item.first;
        py::object cfg = sup::mapping_get(config, key);
        if (!is_mapping(cfg)) cfg = py::dict();
        py::str path = sup::strip(sup::str_or_empty(sup::mapping_get(cfg, "path")));
        bool configured = sup::truthy(path);
        // Both searches pass create as false, so listing the states never makes a folder. A
        // provider whose backup sub-folder does not exist yet therefore has an empty effective
        // path.
        py::object detected = configured ? py::none() : G("_provider_target_dir")(key, "", "create"_a = false);
        // With a configured path the detected path stays empty; otherwise detected and effective
        // are the same folder and the search runs once.
        py::object effective = configured ? G("_provider_target_dir")(key, path, "create"_a = false) : detected;
        py::object recorded = sup::mapping_get(statuses, key);
        if (!is_mapping(recorded)) recorded = py::dict();
        bool enabled = sup::truthy(sup::mapping_get(cfg, "enabled"));
        py::object last_result = sup::mapping_get(recorded, "last_result");
        // Missing values become empty text, zero or an empty dict, so the rows have the same keys
        // whether or not a sync was ever recorded.
        rows.append(py::dict("key"_a = key, "label"_a = sup::mapping_get(item.second, "label"), "enabled"_a = enabled,
                             "path"_a = path, "detected_path"_a = path_text(detected),
                             "effective_path"_a = path_text(effective),
                             "status"_a = status_word(recorded, enabled, effective),
                             "last_sync_at"_a = sup::str_or_empty(sup::mapping_get(recorded, "last_sync_at")),
                             "last_error"_a = sup::str_or_empty(sup::mapping_get(recorded, "last_error")),
                             "last_duration_ms"_a = sup::int_or_zero(sup::mapping_get(recorded, "last_duration_ms")),
                             "last_file"_a = sup::str_or_empty(sup::mapping_get(recorded, "last_file")),
                             "last_result"_a = is_mapping(last_result) ? last_result : py::object(py::dict())));
    }
    return rows;
}

}  // namespace

void register_targets(py::module_ &m) {
    // The C++ functions have no default arguments, so leaving out create works only for calls made
    // through these signatures.
    sup::def(m, "_first_available_provider_target(candidates, *, create=False)", &first_available_provider_target);
    sup::def(m, "_first_available_provider_target_raw(candidates, *, create, require_writable)",
             &first_available_provider_target_raw);
    sup::def(m, "_provider_target_dir(provider_key, raw_path, *, create=False)", &provider_target_dir);
    sup::def(m, "_cloud_sync_unavailable_error(raw_path)", &cloud_sync_unavailable_error);
    sup::def(m, "_cloud_sync_provider_states(session)", &cloud_sync_provider_states);
}

}  // namespace strongroom::cloud
