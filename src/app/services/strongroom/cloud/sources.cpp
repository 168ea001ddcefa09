// The local archives a sync run sends: the priority files first, in their
// order, then the newest total and automatic archives by modification time,
// cut to the count asked for; and the check of one source before its copy.
#include "cloud.hpp"

namespace strongroom::cloud {

namespace {

// The pattern covers the whole name and letter case counts: "quorvel_auto_backup_1.zip" fits, with
// the first star taking "auto_", while the same name ending in ".ZIP" does not.
const char *const kPattern = "quorvel_*backup_*.zip";
const char *const kMissing = "ملف النسخة الاحتياطية غير موجود";

py::str cloud_sync_file_pattern() { return py::str(kPattern); }

// int(keep_count or 1), at least 1
Py_ssize_t source_limit(py::handle keep_count) {
    long long n = sup::to_ll(sup::to_int(sup::truthy(keep_count) ? py::reinterpret_borrow<py::object>(keep_count)
                                                                  : py::object(py::int_(1))));
    // The upper bound keeps the cast to Py_ssize_t from overflowing. A count of 0 has already
    // become 1, and a negative one is raised to 1 here.
    return static_cast<Py_ssize_t>(std::max<long long>(1, std::min<long long>(n, PY_SSIZE_T_MAX)));
}

// Path(str(value or "")).resolve(), None when resolving fails.
py::object resolved_or_none(py::handle value) {
    try {
        return resolved(sup::str_or_empty(value));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
}

// Preferred files are not held to the limit while they are gathered; only the final slice cuts.
// With a limit of 3, two valid preferred files leave room for the newest listed archive, and four
// leave none and lose their last.
py::list latest_local_backup_files(py::handle session, py::handle keep_count, py::handle preferred_files) {
    Py_ssize_t limit = source_limit(keep_count);
    py::list chosen;
    py::set seen;
    py::list roots = destination_roots(session);
    if (sup::truthy(preferred_files)) {
        for (py::handle entry : preferred_files) {
            py::object p = resolved_or_none(entry);
            if (p.is_none()) continue;
            py::str key = sup::to_str(p);
            if (sup::contains(seen, key) || !sup::truthy(p.attr("is_file")()) || !is_sendable_archive(p, roots)) continue;
            seen.add(key);
            chosen.append(p);
        }
    }
    // Keyed by resolved path text, so an archive returned by both listers is kept once. Testing
    // seen as well keeps a preferred file from coming back a second time.
    py::dict listed;
    for (const char *lister : {"list_total_backup_files", "list_auto_backup_files"}) {
        for (py::handle row : G(lister)(session, "limit"_a = 200)) {
            py::object p = resolved_or_none(sup::mapping_get(row, "path"));
            if (p.is_none()) continue;
            py::str key = sup::to_str(p);
            // an archive-named link that leads out of the destinations is dropped
            if (!sup::truthy(p.attr("is_file")()) || sup::contains(seen, key) || sup::contains(listed, key) ||
                !is_sendable_archive(p, roots))
                continue;
            listed[key] = p;
        }
    }
    // Only the listed archives are sorted; the preferred ones before them keep the order the
    // caller gave.
    for (py::handle p : sorted_by(listed.attr("values")(), mtime_key(), true)) chosen.append(p);
    return chosen[py::slice(0, limit, 1)];
}

// Reports through a pair, success and message, so that an ordinary failure of one source reaches
// the caller as text instead of an exception. A missing file is answered before the archive is
// opened.
py::tuple validate_sync_source_file(py::handle path) {
    py::object p = path_of(path);
    if (!sup::truthy(p.attr("is_file")())) return py::make_tuple(false, sup::text(kMissing));
    try {
        // Only a .zip suffix, in any letter case, leads to the archive check; for another suffix
        // being a file is enough.
        if (sup::equals(sup::lower(p.attr("suffix")), py::str(".zip"))) G("validate_backup_archive")(p);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::make_tuple(false, error_text(e));
    }
    return py::make_tuple(true, "");
}

}  // namespace

// The roots are resolved because is_inside compares paths as they are written, and the archives
// tested against them are resolved too. A destination without a base_dir adds no root.
py::list destination_roots(py::handle session) {
    py::list roots;
    for (py::handle dest : G("_backup_destination_runtime_specs")(session)) {
        py::object base = sup::mapping_get(dest, "base_dir");
        if (!base.is_none()) roots.append(resolved(base));
    }
    return roots;
}

// Both arguments must be resolved already. For a link this means that the name and place of its
// target are judged, not those of the link. With no roots nothing can be sent.
bool is_sendable_archive(py::handle resolved_path, py::handle roots) {
    if (!sup::truthy(st.fnmatchcase.get()(resolved_path.attr("name"), kPattern))) return false;
    for (py::handle root : roots)
        if (is_inside(resolved_path, root)) return true;
    return false;
}

void register_sources(py::module_ &m) {
    sup::def(m, "_latest_local_backup_files(session, keep_count, *, preferred_files=None)", &latest_local_backup_files);
    sup::def(m, "_validate_sync_source_file(path)", &validate_sync_source_file);
    sup::def(m, "_cloud_sync_file_pattern()", &cloud_sync_file_pattern);
}

}  // namespace strongroom::cloud
