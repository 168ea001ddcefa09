// The snapshot's manifest: size and SHA-256 of every regular file below the
// root (a file named "snapshot-manifest.json" excepted at any depth), sorted
// by their "/"-joined relative paths after case folding, with the totals and
// the snapshot metadata at the top level. The verification checks every
// listed file against it and reads nothing else; it is the gate in front of
// every later use of a snapshot.
#include "liftguard.hpp"

#include <sup/fileops.hpp>

namespace liftguard {

namespace {

using namespace pybind11::literals;
namespace fileops = sup::fileops;

// Both the writer and the verifier find the manifest by this name, and the build leaves out files
// that bear it, so a changed name would make existing snapshots fail with "manifest_missing".
constexpr const char *kManifestName = "snapshot-manifest.json";

py::int_ size_of(py::handle path) { return py::int_(fileops::file_size(os_path(path))); }

// Has to run once everything else is in the folder, the metadata file included, because a file
// added afterwards would have no entry to be checked against.
py::object build_manifest(py::handle snapshot_root, py::handle metadata) {
    py::object root = as_path(snapshot_root);
    // (folded path, order met, relative path, name, path): sorting the tuples
    // by their first two members is the stable sort by the folded path
    py::list entries;
    Py_ssize_t met = 0;
    for (py::handle visit : walk_tree(root)) {
        py::tuple v = py::reinterpret_borrow<py::tuple>(visit);
        if (py::len(v) != 3) throw py::value_error("unexpected walk entry");
        py::object folder = as_path(v[0]);
        // Group 1 holds the subfolders and group 2 the other entries. Subfolders are gathered too
        // because the walk lists a link to a folder among them without entering it; the link check
        // below then sees it, while real folders drop out at the file test.
        for (int group = 1; group <= 2; ++group) {
            for (py::handle name : v[group]) {
                py::object path = folder.attr("__truediv__")(name);
                py::object rel = sup::call_method(path.attr("relative_to")(root), "as_posix");
                // The counter differs for each entry, so a comparison never gets as far as the
                // path objects: "B.txt" met as 4 and "b.txt" met as 7 both fold to "b.txt" and
                // stay in that order.
                entries.append(py::make_tuple(sup::call_method(rel, "casefold"), met++, rel, name, path));
            }
        }
    }
    if (PyList_Sort(entries.ptr()) != 0) throw py::error_already_set();
    py::list files;
    py::int_ total(0);
    for (py::handle e : entries) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(e);
        py::object path = entry[4];
        // Comes before the file test, which follows links and would take a link to a file for the
        // file itself.
        G("_reject_link")(path);
        if (!sup::truthy(sup::call_method(path, "is_file"))) continue;
        if (sup::str_eq(entry[3], kManifestName)) continue;
        py::int_ size = size_of(path);
        files.append(py::dict("path"_a = entry[2], "size"_a = size, "sha256"_a = G("_sha256")(path)));
        total = py::reinterpret_steal<py::int_>(sup::check(PyNumber_Add(total.ptr(), size.ptr())));
    }
    if (!py::len(files)) refuse("empty_snapshot");

    py::dict manifest("schema_version"_a = G("MANIFEST_SCHEMA_VERSION"), "created_at"_a = G("_utcnow")());
    // {..., **metadata, "files": ..., "file_count": ..., "total_bytes": ...}
    py::dict counted("files"_a = files, "file_count"_a = py::len(files), "total_bytes"_a = total);
    // Later merges win: metadata may replace the schema version or the time, but never the
    // computed list and totals.
    if (PyDict_Merge(manifest.ptr(), metadata.ptr(), 1) != 0 || PyDict_Merge(manifest.ptr(), counted.ptr(), 1) != 0)
        throw py::error_already_set();
    py::object manifest_path = join(root, kManifestName);
    G("_atomic_write_json")(manifest_path, manifest);
    G("_secure_file")(manifest_path);
    // The digest is taken from the written file, so it covers the exact bytes on disk.
    return py::make_tuple(manifest, G("_sha256")(manifest_path));
}

// int(value), a missing, null, empty or false value reading -1
py::object count_value(py::handle value) {
    // No file has size -1, so an absent count fails the later comparison, whereas a recorded 0
    // stays 0 and matches an empty file.
    if (value.is_none() || value.ptr() == Py_False || sup::str_eq(value, "")) return py::int_(-1);
    return sup::to_int(value);
}

bool unsafe_path(py::handle rel, py::handle seen) {
    // Either slash at the start is refused, since joining such a path could discard the root.
    if (!sup::truthy(rel) || sup::startswith(rel, py::str("/")) || sup::startswith(rel, py::str("\\"))) return true;
    py::list parts = rel.attr("replace")("\\", "/").attr("split")("/");
    // Whole parts are compared after backslashes become slashes: "a\..\b" is refused, "a..b" is
    // not.
    return sup::contains(parts, py::str("..")) || sup::contains(seen, rel);
}

// Entries are relative to the root, so the same manifest holds in the staging folder and again
// after the rename.
py::object verify_safety_snapshot(py::handle snapshot_root) {
    py::object root = G("_resolved")(snapshot_root);
    py::object manifest_path = join(root, kManifestName);
    if (!sup::truthy(sup::call_method(manifest_path, "is_file"))) refuse("manifest_missing");
    py::object manifest;
    try {
        manifest = sup::json_loads(manifest_path.attr("read_text")("encoding"_a = "utf-8"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        refuse.from("manifest_corrupt", e);
    }
    if (!PyDict_Check(manifest.ptr()) ||
        sup::not_equals(sup::mapping_get(manifest, "schema_version"), G("MANIFEST_SCHEMA_VERSION")))
        refuse("manifest_invalid_schema");
    py::object files = sup::mapping_get(manifest, "files");
    if (!PyList_Check(files.ptr()) || !py::len(files)) refuse("manifest_empty");

    py::set seen;
    py::int_ total(0);
    for (py::handle item : files) {
        if (!PyDict_Check(item.ptr())) refuse("manifest_invalid_entry");
        py::str rel = sup::str_none_as_empty(sup::mapping_get(item, "path"));
        if (unsafe_path(rel, seen)) refuse("manifest_unsafe_path");
        seen.add(rel);
        py::object candidate = root.attr("__truediv__")(rel);
        // Tested on the unresolved path, because resolving follows a link and leaves no trace of
        // it.
        G("_reject_link")(candidate);
        py::object target = candidate.attr("resolve")("strict"_a = true);
        if (!sup::truthy(G("_is_within")(target, root)) || !sup::truthy(sup::call_method(target, "is_file")))
            refuse("manifest_target_invalid");
        py::object expected = count_value(sup::mapping_get(item, "size"));
        // Size goes first, so a file of the wrong length is refused without being hashed.
        if (sup::not_equals(size_of(target), expected) ||
            sup::not_equals(G("_sha256")(target), sup::str_none_as_empty(sup::mapping_get(item, "sha256"))))
            refuse("snapshot_integrity_failed:", rel);
        total = py::reinterpret_steal<py::int_>(sup::check(PyNumber_Add(total.ptr(), expected.ptr())));
    }
    // With entries of 10, 0 and 32 bytes the manifest must say 3 files and 42 bytes; an entry
    // dropped from the list alone shows up here.
    if (sup::not_equals(py::int_(py::len(files)), count_value(sup::mapping_get(manifest, "file_count"))) ||
        sup::not_equals(total, count_value(sup::mapping_get(manifest, "total_bytes"))))
        refuse("manifest_totals_mismatch");
    return manifest;
}

}  // namespace

void register_manifest(py::module_ &m) {
    // The metadata is keyword-only, and the creation step looks both functions up by these names
    // at call time.
    sup::def(m, "_build_manifest(snapshot_root, *, metadata)", &build_manifest);
    sup::def(m, "verify_safety_snapshot(snapshot_root)", &verify_safety_snapshot,
             "Checks a safety snapshot against its manifest: every listed file exists inside the\n"
             "snapshot with its recorded size and SHA-256, paths are safe and unique, and the totals\n"
             "agree. Returns the manifest (dict).\n"
             "Raises SafetySnapshotError: 'manifest_missing', 'manifest_corrupt',\n"
             "'manifest_invalid_schema', 'manifest_empty', 'manifest_invalid_entry',\n"
             "'manifest_unsafe_path', 'manifest_target_invalid', 'snapshot_integrity_failed:<path>'\n"
             "or 'manifest_totals_mismatch'.");
}

}  // namespace liftguard
