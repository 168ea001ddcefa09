// File safety and verified copies: every file-system step of the snapshot
// goes through these functions. Digests stream in 1 MiB reads; links are
// refused wherever a file is copied or verified; what the snapshot writes is
// made owner-only, a refused permission change being ignored.
//
// The tree copy walks the source top-down without following links. In each
// folder it first refuses a link among the subfolders, then reproduces the
// folder owner-only, then copies the other entries in code-point order of
// their names, each one a verified copy of a regular file; anything else (a
// link, a named pipe, a socket, a device) stops the copy. A folder whose
// entries cannot be listed stops it too, so a copy is never silently short.
#include "liftguard.hpp"

#include <sup/fileops.hpp>
#include <sup/raise_from.hpp>
#include <sup/strictpaths.hpp>

namespace liftguard {

namespace {

using namespace pybind11::literals;
namespace fileops = sup::fileops;
namespace strict = sup::strictpaths;

constexpr int kOwnerDirMode = 0700;   // S_IRWXU
constexpr int kOwnerFileMode = 0600;  // S_IRUSR | S_IWUSR

py::object sha256(py::handle path) { return py::str(fileops::sha256_file(os_path(path), fileops::kChunk)); }

py::object resolved(py::handle path, py::handle must_exist) {
    return strict::resolved(path, sup::truthy(must_exist), refuse.type());
}

py::object is_within(py::handle path, py::handle root) { return py::bool_(strict::is_within(path, root)); }

void reject_link(py::handle path) { strict::reject_link(path, refuse.type()); }

void ignore_os_error(const py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) throw;
}

void secure_dir(py::handle path) {
    py::object p = as_path(path);
    p.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    try {
        p.attr("chmod")(kOwnerDirMode);
    } catch (py::error_already_set &e) {
        ignore_os_error(e);
    }
}

void secure_file(py::handle path) {
    try {
        st.os.attr("chmod")(path, kOwnerFileMode);
    } catch (py::error_already_set &e) {
        ignore_os_error(e);
    }
}

bool is_file(py::handle p) { return sup::truthy(sup::call_method(p, "is_file")); }
bool is_dir(py::handle p) { return sup::truthy(sup::call_method(p, "is_dir")); }

py::object copy_file_verified(py::handle source_arg, py::handle target_arg) {
    py::object source = as_path(source_arg), target = as_path(target_arg);
    G("_reject_link")(source);
    if (!is_file(source)) refuse("not_a_file:", source);
    sup::getattr(target, "parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    fileops::copy_with_stat(os_path(source), os_path(target));
    G("_secure_file")(target);
    py::object source_digest = G("_sha256")(source);
    py::object target_digest = G("_sha256")(target);
    if (sup::not_equals(source_digest, target_digest) ||
        fileops::file_size(os_path(source)) != fileops::file_size(os_path(target)))
        refuse("copy_integrity_failed:", source);
    return py::make_tuple(target_digest, fileops::file_size(os_path(target)));
}

// onerror of the walk: the folder that could not be listed.
void walk_failed(py::handle error) {
    sup::raise_from(refuse.type()(py::str("path_stat_failed:") + sup::to_str(sup::getattr(error, "filename"))), error);
}

void copy_tree_verified(py::handle source_arg, py::handle target_arg) {
    py::object source = as_path(source_arg), target = as_path(target_arg);
    G("_reject_link")(source);
    if (!is_dir(source)) refuse("not_a_directory:", source);
    if (sup::truthy(st.os.attr("path").attr("lexists")(target))) refuse("target_exists:", target);
    G("_secure_dir")(target);
    for (py::handle visit : walk_tree(source)) {
        py::tuple v = py::reinterpret_borrow<py::tuple>(visit);
        if (py::len(v) != 3) throw py::value_error("unexpected walk entry");
        py::object folder = as_path(v[0]);
        G("_reject_link")(folder);
        for (py::handle name : v[1]) G("_reject_link")(folder.attr("__truediv__")(name));
        py::object destination = target.attr("__truediv__")(folder.attr("relative_to")(source));
        G("_secure_dir")(destination);
        py::list others = sup::steal(PySequence_List(v[2].ptr()));
        if (PyList_Sort(others.ptr()) != 0) throw py::error_already_set();
        for (py::handle name : others) {
            py::object entry = folder.attr("__truediv__")(name);
            G("_reject_link")(entry);
            if (!is_file(entry)) refuse("unsupported_program_entry:", entry);
            G("_copy_file_verified")(entry, destination.attr("__truediv__")(name));
        }
    }
}

}  // namespace

py::object walk_tree(py::handle top) {
    return st.os.attr("walk")(top, "topdown"_a = true, "onerror"_a = st.walk_failed_fn.get(), "followlinks"_a = false);
}

void register_files(py::module_ &m) {
    st.walk_failed_fn.set(sup::function(m, "_walk_failed(error)", &walk_failed));
    sup::def(m, "_sha256(path)", &sha256);
    sup::def(m, "_resolved(path, must_exist=True)", &resolved);
    sup::def(m, "_is_within(path, root)", &is_within);
    sup::def(m, "_reject_link(path)", &reject_link);
    sup::def(m, "_secure_dir(path)", &secure_dir);
    sup::def(m, "_secure_file(path)", &secure_file);
    sup::def(m, "_copy_file_verified(source, target)", &copy_file_verified);
    sup::def(m, "_copy_tree_verified(source, target)", &copy_tree_verified);
}

}  // namespace liftguard
