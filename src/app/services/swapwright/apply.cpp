// The staged tree proved against the manifest before any service stops, and
// the live tree changed one managed file at a time after they have stopped.
// Sizes are compared before digests, so a truncated or padded file is never
// hashed. Each managed file becomes a verified copy under a temporary name in
// its target's own folder ("<name>.<random>.upgrade.tmp", made exclusively),
// renamed over the target in one step; the temporary file never outlives its
// call, and those of killed calls are removed by the next one. The protected
// folders are judged where each path really leads, links in its folders
// followed. Obsolete files are removed last; folders are never removed. Nothing
// is undone on failure: the rollback to the safety snapshot puts the whole
// program tree back.
#include "swapwright.hpp"

#include <sup/fileops.hpp>
#include <sup/strictpaths.hpp>

namespace swapwright {

namespace {

using namespace pybind11::literals;
namespace fileops = sup::fileops;
namespace strict = sup::strictpaths;

bool is_file(py::handle p) { return sup::truthy(sup::call_method(p, "is_file")); }
bool exists(py::handle p) { return sup::truthy(sup::call_method(p, "exists")); }
bool within(py::handle path, py::handle root) { return sup::truthy(G("_is_within")(path, root)); }
py::object resolve(py::handle p, bool strict_) { return p.attr("resolve")("strict"_a = strict_); }

// size first, then the digest: whether `path` holds exactly the entry's bytes
bool matches_entry(py::handle path, py::handle entry) {
    if (sup::not_equals(py::int_(fileops::file_size(os_path(path))), sup::getattr(entry, "size"))) return false;
    return sup::equals(G("_sha256")(path), sup::getattr(entry, "sha256"));
}

py::object validate_staged_files(py::handle manifest, py::handle staged_root) {
    for (py::handle entry : sup::getattr(manifest, "files")) {
        py::object relative = sup::getattr(entry, "path");
        py::object source = join(staged_root, relative);
        if (strict::is_link(source)) refuse("staged_symlink_not_allowed:", relative);
        py::object real;
        try {
            real = resolve(source, true);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            refuse.from("staged_file_missing:", relative, e);
        }
        if (!within(real, staged_root) || !is_file(real)) refuse("staged_file_invalid:", relative);
        if (!matches_entry(real, entry)) refuse("staged_file_integrity_failed:", relative);
    }
    return py::none();
}

py::object atomic_replace_file(py::handle source_arg, py::handle target_arg) {
    py::object source = as_path(source_arg), target = as_path(target_arg);
    py::object folder = sup::getattr(target, "parent");
    folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    py::str name = sup::to_str(sup::getattr(target, "name"));
    // the temporary files of copies killed before they ended
    py::str stem = name + py::str(".");
    for (py::handle entry : st.os.attr("listdir")(folder))
        if (sup::startswith(entry, stem) && sup::truthy(entry.attr("endswith")(".upgrade.tmp")))
            fileops::unlink_quietly(os_path(join(folder, entry)));
    py::tuple made = st.tempfile.attr("mkstemp")("prefix"_a = name + py::str("."), "suffix"_a = ".upgrade.tmp",
                                                 "dir"_a = folder);
    std::string temporary = os_path(made[1]);
    try {
        st.os.attr("close")(made[0]);
        fileops::copy_with_stat(os_path(source), temporary);
        if (fileops::file_size(temporary) != fileops::file_size(os_path(source)) ||
            sup::not_equals(G("_sha256")(made[1]), G("_sha256")(source)))
            refuse("replacement_copy_integrity_failed:", name);
        fileops::replace(temporary, os_path(target));
    } catch (...) {
        fileops::unlink_quietly(temporary);
        throw;
    }
    return py::none();
}

// Where a path really leads must lie in the program tree and outside its
// protected folders: a link in a parent component ("bin/old" -> "../uploads")
// would otherwise carry a write or a deletion into the clinic's files.
void check_real_place(py::handle real, py::handle program_root, py::handle relative, const char *escape) {
    if (!within(real, program_root)) refuse(escape, relative);
    py::str inside = sup::to_str(real.attr("relative_to")(program_root).attr("as_posix")());
    if (sup::str_eq(inside, ".")) refuse(escape, relative);
    if (sup::contains(G("PROTECTED_RELATIVE_ROOTS"), G("_top_level")(inside))) refuse("protected_path:", relative);
}

py::object apply_managed_files(py::handle manifest, py::handle staged_root, py::handle program_root) {
    long long replaced = 0, removed = 0;
    for (py::handle entry : sup::getattr(manifest, "files")) {
        py::object relative = sup::getattr(entry, "path");
        py::object source = resolve(join(staged_root, relative), true);
        py::object target = join(program_root, relative);
        if (exists(target) && strict::is_link(target)) refuse("live_symlink_not_allowed:", relative);
        if (!within(resolve(sup::getattr(target, "parent"), false), program_root))
            refuse("live_path_escape:", relative);
        // a folder of the target that is a dangling link: no folder can be
        // made there, and the link is no program file to replace
        for (py::object folder = sup::getattr(target, "parent"); sup::not_equals(folder, program_root);
             folder = sup::getattr(folder, "parent")) {
            if (sup::equals(folder, sup::getattr(folder, "parent"))) break;
            if (strict::is_link(folder) && !exists(folder)) refuse("live_symlink_not_allowed:", relative);
        }
        // a dangling link is no live file: it is replaced like a missing one
        // (where it pointed is never written), once its own folder is known
        // to be a program folder
        if (!exists(target) && strict::is_link(target)) {
            check_real_place(join(resolve(sup::getattr(target, "parent"), false), sup::getattr(target, "name")),
                             program_root, relative, "live_path_escape:");
            fileops::unlink_quietly(os_path(target));
        }
        check_real_place(resolve(target, false), program_root, relative, "live_path_escape:");
        G("_atomic_replace_file")(source, target);
        py::object live = resolve(target, true);
        if (!within(live, program_root)) refuse("live_path_escape:", relative);
        if (!matches_entry(live, entry)) refuse("live_file_integrity_failed:", relative);
        ++replaced;
    }
    for (py::handle relative : sup::getattr(manifest, "obsolete_files")) {
        py::object target = join(program_root, relative);
        if (!exists(target)) continue;
        if (strict::is_link(target) || !is_file(target)) refuse("obsolete_target_not_regular_file:", relative);
        py::object real = resolve(target, true);
        check_real_place(real, program_root, relative, "obsolete_path_escape:");
        sup::call_method(real, "unlink");
        ++removed;
    }
    return py::make_tuple(replaced, removed);
}

}  // namespace

void register_apply(py::module_ &m) {
    sup::def(m, "_validate_staged_files(manifest, staged_root)", &validate_staged_files);
    sup::def(m, "_atomic_replace_file(source, target)", &atomic_replace_file);
    sup::def(m, "_apply_managed_files(manifest, *, staged_root, program_root)", &apply_managed_files);
}

}  // namespace swapwright
