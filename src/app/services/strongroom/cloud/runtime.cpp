// Where the server runs and what a cloud path means there.
//
// The runtime kind is decided afresh at every call: "windows_package" when
// the operating-system family is "nt", else "docker" when the container
// marker file exists or the control-group file of process 1 names a
// container engine, else "linux". The family, the two evidence files and the
// fixed mount points are module values (`_CLOUD_SYNC_OS_NAME`,
// `_CLOUD_SYNC_CONTAINER_MARKER_FILE`, `_CLOUD_SYNC_CGROUP_FILE`,
// `_CLOUD_SYNC_HOST_MOUNT_ROOTS`, `_CLOUD_SYNC_ONEDRIVE_MOUNT`), read at call
// time.
//
// A configured cloud folder is usually a Windows drive path. Outside Windows
// it is mapped onto every folder where the host's drive may be mounted: the
// exact OneDrive mount when the host's OneDrive root is declared, the
// folder of a per-drive variable, the parent of the mounted C:/Users folder,
// then the fixed mount roots followed by the drive letter. The list is only
// built here; which candidate is usable is decided by the target search.
//
// The log filter hides path-guard errors (the two fixed sentences below)
// raised under another runtime, and those of a destination that a newer
// entry shows synchronised successfully.
#include "cloud.hpp"

#include <sup/settings.hpp>

namespace strongroom::cloud {

namespace {

const char *const kContainerMarkers[] = {"docker", "kubepods", "containerd"};

py::str slashed(py::handle value) {
    return sup::strip(sup::str_or_empty(value)).attr("replace")("\\", "/");
}

py::object windows_path_match(py::handle raw_value) { return st.drive_re.attr("match")(slashed(raw_value)); }

py::str normalized_windows_path(py::handle value) { return slashed(value).attr("rstrip")("/"); }

bool is_windows_runtime() { return sup::equals(G("_CLOUD_SYNC_OS_NAME"), py::str("nt")); }

bool is_docker_runtime() {
    if (is_windows_runtime()) return false;
    if (sup::truthy(path_of(G("_CLOUD_SYNC_CONTAINER_MARKER_FILE")).attr("exists")())) return true;
    py::str text;
    try {
        text = sup::lower(path_of(G("_CLOUD_SYNC_CGROUP_FILE")).attr("read_text")("encoding"_a = "utf-8", "errors"_a = "ignore"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
    for (const char *marker : kContainerMarkers)
        if (sup::contains(text, py::str(marker))) return true;
    return false;
}

py::str runtime_kind() {
    if (is_windows_runtime()) return py::str("windows_package");
    if (is_docker_runtime()) return py::str("docker");
    return py::str("linux");
}

py::str log_error_runtime(py::handle error) {
    py::str text = sup::str_or_empty(error);
    if (sup::contains(text, G("_CLOUD_SYNC_DOCKER_WINDOWS_PATH_ERROR"))) return py::str("docker");
    if (sup::contains(text, G("_CLOUD_SYNC_WINDOWS_PACKAGE_PATH_ERROR"))) return py::str("windows_package");
    return py::str("");
}

bool is_path_guard_error(py::handle error) { return sup::truthy(log_error_runtime(error)); }

py::list filter_log_entries(py::handle entries) {
    py::str current = runtime_kind();
    py::list kept;
    py::set resolved_destinations;
    for (py::handle entry : entries) {
        if (!is_mapping(entry)) continue;
        py::str destination = sup::str_or_empty(sup::mapping_get(entry, "destination_key"));
        if (!sup::truthy(destination)) destination = sup::str_or_empty(sup::mapping_get(entry, "destination"));
        py::str status = sup::lower(sup::str_or_empty(sup::mapping_get(entry, "status")));
        py::str guard = log_error_runtime(sup::mapping_get(entry, "error"));
        bool has_destination = sup::truthy(destination);
        if (sup::truthy(guard)) {
            if (!sup::equals(guard, current)) continue;  // raised under another runtime
            if (has_destination && sup::contains(resolved_destinations, destination)) continue;  // since synchronised
        }
        kept.append(entry);
        if (has_destination && sup::equals(status, py::str("success"))) resolved_destinations.add(destination);
    }
    return kept;
}

// ---- Docker host mounts ----

py::object exact_onedrive_mount_candidate(py::handle raw_value) {
    if (is_windows_runtime()) return py::none();
    bool on = sup::is_truth_word(env_text("QUORVEL_ONEDRIVE_ROOT_DETECTED"));
    py::str host_root = normalized_windows_path(env_text("QUORVEL_ONEDRIVE_HOST_DIR"));
    py::str target = normalized_windows_path(raw_value);
    if (!on || !sup::truthy(host_root) || !sup::truthy(target)) return py::none();
    py::str root_key = sup::lower(host_root), target_key = sup::lower(target);
    if (!sup::equals(target_key, root_key) && !sup::startswith(target_key, joined_text({root_key, py::str("/")})))
        return py::none();
    py::str relative = target[py::slice(py::len(host_root), PY_SSIZE_T_MAX, 1)].attr("lstrip")("/");
    py::str base = env_text("QUORVEL_ONEDRIVE_CONTAINER_DIR");
    py::object base_path = path_of(sup::truthy(base) ? py::object(base) : G("_CLOUD_SYNC_ONEDRIVE_MOUNT"));
    return sup::truthy(relative) ? base_path.attr("__truediv__")(relative) : base_path;
}

py::list host_mount_base_candidates_for_drive(py::handle drive_value) {
    py::str drive = sup::lower(sup::strip(sup::str_or_empty(drive_value)));
    py::list bases;
    if (!sup::truthy(drive)) return bases;
    py::str own = env_text(joined_text({py::str("QUORVEL_HOST_DRIVE_"), sup::upper(drive), py::str("_DIR")}));
    if (sup::truthy(own)) bases.append(path_of(own));
    if (sup::equals(drive, py::str("c"))) {
        py::str users = env_text("QUORVEL_HOST_USERS_DIR");
        if (sup::truthy(users)) {
            py::object p = path_of(users);
            bases.append(sup::equals(sup::lower(p.attr("name")), py::str("users")) ? p.attr("parent") : p);
        }
    }
    for (py::handle root : G("_CLOUD_SYNC_HOST_MOUNT_ROOTS")) bases.append(path_of(root).attr("__truediv__")(drive));
    return unique_paths(bases);
}

py::list candidate_paths_from_raw(py::handle raw_value) {
    py::str raw = sup::strip(sup::str_or_empty(raw_value));
    py::list out;
    if (!sup::truthy(raw)) return out;
    py::object match = windows_path_match(raw);
    if (match.is_none() || is_windows_runtime()) {
        out.append(path_of(raw));
        return out;
    }
    py::object exact = exact_onedrive_mount_candidate(raw);
    if (!exact.is_none()) out.append(exact);
    py::str remainder = py::str(match.attr("group")(2)).attr("lstrip")("/");
    for (py::handle base : host_mount_base_candidates_for_drive(sup::lower(match.attr("group")(1))))
        out.append(base.attr("__truediv__")(remainder));
    return unique_paths(out);
}

}  // namespace

void register_runtime(py::module_ &m) {
    st.drive_re.set(st.re.attr("compile")("^([A-Za-z]):/(.+)$"));
    m.attr("_CLOUD_SYNC_OS_NAME") = st.os.attr("name");
    m.attr("_CLOUD_SYNC_CONTAINER_MARKER_FILE") = "/.dockerenv";
    m.attr("_CLOUD_SYNC_CGROUP_FILE") = "/proc/1/cgroup";
    m.attr("_CLOUD_SYNC_HOST_MOUNT_ROOTS") = py::make_tuple("/host_mnt", "/run/desktop/mnt/host");
    m.attr("_CLOUD_SYNC_ONEDRIVE_MOUNT") = "/cloud_mnt/onedrive";

    sup::def(m, "_windows_path_match(raw_value)", &windows_path_match);
    sup::def(m, "_normalized_windows_path(value)", &normalized_windows_path);
    sup::def(m, "_cloud_sync_is_windows_runtime()", &is_windows_runtime);
    sup::def(m, "_cloud_sync_is_docker_runtime()", &is_docker_runtime);
    sup::def(m, "_cloud_sync_runtime_kind()", &runtime_kind);
    sup::def(m, "_cloud_sync_log_error_runtime(error)", &log_error_runtime);
    sup::def(m, "_is_cloud_sync_path_guard_error(error)", &is_path_guard_error);
    sup::def(m, "_filter_cloud_sync_log_entries_for_current_runtime(entries)", &filter_log_entries);
    sup::def(m, "_exact_onedrive_mount_candidate(raw_value)", &exact_onedrive_mount_candidate);
    sup::def(m, "_host_mount_base_candidates_for_drive(drive)", &host_mount_base_candidates_for_drive);
    sup::def(m, "_candidate_paths_from_raw(raw_value)", &candidate_paths_from_raw);
}

}  // namespace strongroom::cloud
