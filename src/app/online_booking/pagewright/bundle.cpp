// The worker bundle beside this module: its manifest, the single Worker
// module with the page assets inlined at the marker, and the metadata
// document of every upload. Nothing is cached: each call reads the files
// again, so a replaced bundle takes effect at once.
#include "internal.hpp"

namespace pagewright {

using namespace pybind11::literals;

namespace {

// A file of the bundle as UTF-8 text, CR LF and lone CR read as LF.
py::object read_text(py::handle relative) {
    // `relative` is resolved against BUNDLE_DIR, so the paths in the manifest are relative to that
    // directory too.
    py::object path = st.Path.call(G("BUNDLE_DIR")).attr("joinpath")(relative);
    return path.attr("read_text")("encoding"_a = "utf-8");
}

py::object bundle_manifest() { return sup::json_loads(read_text(py::str("version.json"))); }

// Splices the page assets into the program text as one JSON object from asset name to file
// content, put where the marker stands.
py::str build_worker_module() {
    py::object manifest = bundle_manifest();
    py::str program = read_text(manifest["main_module"]);
    py::object marker = G("PAGE_ASSETS_MARKER");
    // Without a marker the replace below would change nothing and the pages would be missing; with
    // two, the assets would be inlined twice.
    if (program.attr("count")(marker).cast<long long>() != 1) sup::raise_runtime_error("worker bundle marker missing");
    py::dict assets;
    py::object listed = manifest["page_assets"];
    // page_assets maps a name to a file path; the result keeps the names and puts each file's text
    // in place of its path.
    for (py::handle name : listed) assets[name] = read_text(listed[name]);
    py::str inlined = st.json_dumps.call(assets, "separators"_a = py::make_tuple(",", ":"), "ensure_ascii"_a = true);
    // "</script>" becomes "<\/script>". Both JSON and JavaScript read \/ as /, so the values stay
    // the same while the text no longer holds a closing tag.
    inlined = inlined.attr("replace")("</", "<\\/");
    return program.attr("replace")(marker, inlined);
}

py::dict plain_text(const char *name, py::handle text) {
    return py::dict("type"_a = "plain_text", "name"_a = name, "text"_a = text);
}

// Builds the metadata from a fresh manifest. The secrets and the migration are each decided on
// their own, so an upload may carry both, one or neither.
py::dict worker_metadata(py::handle main_branch, py::handle sitekey, py::handle turnstile_disabled,
                         py::handle secrets_map, py::handle migration_tag) {
    py::object manifest = bundle_manifest();
    py::object durable = manifest["durable_object"];
    py::list bindings;
    bindings.append(py::dict("type"_a = "durable_object_namespace", "name"_a = durable["binding"],
                             "class_name"_a = durable["class_name"]));
    // Both bindings get the same branch: the main one is also the default.
    bindings.append(plain_text("DEFAULT_BRANCH", main_branch));
    bindings.append(plain_text("MAIN_BRANCH", main_branch));
    bindings.append(plain_text("TURNSTILE_SITEKEY", sitekey));
    // A plain_text binding carries text, so the flag is sent as "1" or "0" and not as a JSON
    // boolean.
    bindings.append(plain_text("TURNSTILE_DISABLED", py::str(sup::truthy(turnstile_disabled) ? "1" : "0")));
    py::dict document("main_module"_a = manifest["main_module"], "compatibility_date"_a = manifest["compatibility_date"],
                      "bindings"_a = bindings, "observability"_a = py::dict("enabled"_a = false), "logpush"_a = false);
    // An empty map counts like None: the deployed secrets are kept and not overwritten with empty
    // ones.
    if (sup::truthy(secrets_map)) {
        // The manifest decides which secrets are sent: a listed name missing from the map is bound
        // to an empty text, and an extra key in the map is ignored.
        for (py::handle name : manifest["secrets"])
            bindings.append(py::dict("type"_a = "secret_text", "name"_a = name,
                                     "text"_a = secrets_map.attr("get")(name, "")));
    } else {
        // the optional members are added only when they apply
        document["keep_bindings"] = py::list(py::make_tuple("secret_text"));
    }
    // The migration is sent only when the tag differs from the manifest's. With a current tag of
    // "v2", "v2" sends none, "v1" sends it with old_tag "v1", and None sends it without old_tag.
    if (!sup::equals(migration_tag, durable["sqlite_migration_tag"])) {
        // Copied deeply because old_tag is added below; set on the shared constant, it would show
        // up in later uploads.
        py::object migration = st.deepcopy.call(G("SQLITE_MIGRATION"));
        if (PyUnicode_Check(migration_tag.ptr()) && sup::truthy(migration_tag)) migration["old_tag"] = migration_tag;
        document["migrations"] = migration;
    }
    return document;
}

}  // namespace

py::str bundled_worker_version() {
    // A manifest without the field gives an empty text, while an unreadable or malformed manifest
    // still raises.
    py::object version = sup::mapping_get(bundle_manifest(), "worker_version");
    return sup::str_or_empty(version);
}

void register_bundle(py::module_ &m) {
    sup::def(m, "bundle_manifest()", &bundle_manifest,
             "Returns the worker bundle's manifest (version.json beside this module), read afresh.\n"
             "Raises OSError when it cannot be read and ValueError when it is no JSON.");
    sup::def(m, "bundled_worker_version()", &bundled_worker_version,
             "Returns the version of the worker bundle beside this module ('' when the manifest names\n"
             "none). Raises what bundle_manifest raises.");
    sup::def(m, "build_worker_module()", &build_worker_module,
             "Returns the booking worker's single module text with the page assets inlined at its\n"
             "marker, read afresh from the bundle. Raises RuntimeError('worker bundle marker missing')\n"
             "unless the marker occurs once, and OSError.");
    sup::def(m, "worker_metadata(*, main_branch, sitekey, turnstile_disabled, secrets_map=None, migration_tag=None)",
             &worker_metadata,
             "Returns the metadata document of a worker upload: main module, compatibility date, the\n"
             "durable object and plain-text bindings (main branch, challenge site key, whether the\n"
             "challenge is off), the secrets of `secrets_map` (else the deployed ones kept) and the\n"
             "storage migration when `migration_tag` is not the current one. Raises what\n"
             "bundle_manifest raises.");
}

}  // namespace pagewright
