// The process flags of attachment sync, their settings readers, the
// configuration call the host makes at start-up, and this server's identity.
#include "internal.hpp"

#include <sup/settings.hpp>
#include <shared/sync/syncruntime.hpp>

namespace filmrelay {

namespace {

// str(row.value or default), str(default) without a row
py::str setting_text(py::handle session, py::handle key, py::handle dflt) {
    return branchsync::setting_text(session, G("SystemSetting"), key, dflt);
}

bool setting_bool(py::handle session, py::handle key, bool dflt) {
    // The default takes the same route as a stored value: true becomes "1" and false "0", then the
    // word test decides. "enabled" is accepted in addition to the usual words.
    return sup::is_truth_word(setting_text(session, key, py::str(dflt ? "1" : "0")), {"enabled"});
}

py::object setting_text_fn(py::handle session, py::handle key, py::handle dflt) {
    return setting_text(session, key, dflt);
}

py::object setting_bool_fn(py::handle session, py::handle key, py::handle dflt) {
    return py::bool_(setting_bool(session, key, sup::truthy(dflt)));
}

// Existing folders are accepted, so running the configuration again does no harm; missing parents
// are made too.
void make_folder(py::handle folder) { path_of(folder).attr(n_mkdir.get())("parents"_a = true, "exist_ok"_a = true); }

// The folders come first because the backfill at the end copies objects and previews into them.
// All settings are read before the flags change, so a failed read leaves the former flags
// standing.
py::object configure_v17_runtime(py::handle session) {
    make_folder(G("V17_OBJECT_ROOT"));
    make_folder(G("V17_PREVIEW_ROOT"));

    bool metadata = setting_bool(session, py::str("enterprise.v17.attachment_metadata_sync.enabled"), true);
    bool content_addressed = setting_bool(session, py::str("enterprise.v17.content_addressed_storage.enabled"), true);
    bool thumbnails = setting_bool(session, py::str("enterprise.v17.thumbnail_first.enabled"), true);
    // Binary transfer is a constant here and has no setting, while the other three features count
    // as on when their setting has no row.
    py::dict loaded("configured"_a = true, "metadata_sync_enabled"_a = metadata, "binary_transfer_enabled"_a = false,
                    "content_addressed_storage_enabled"_a = content_addressed,
                    "thumbnail_first_enabled"_a = thumbnails);
    // one update: readers see each flag before or after it
    py::dict flags = runtime_flags();
    // Changes the existing dict in place, so code that already holds it sees the new flags.
    if (PyDict_Update(flags.ptr(), loaded.ptr()) < 0) throw py::error_already_set();

    py::dict backfill = backfill_existing_attachment_metadata(session, py::int_(25));
    py::dict out;
    // The flags are read back from the shared dict in a fixed order. The backfill's keys have a
    // prefix of their own, so adding them overwrites none of the flags.
    for (const char *key : {"configured", "metadata_sync_enabled", "binary_transfer_enabled",
                            "content_addressed_storage_enabled", "thumbnail_first_enabled"})
        out[key] = sup::mapping_get(flags, key);
    for (auto item : backfill) out[item.first] = item.second;
    return out;
}

// Hands out a copy, so a caller that edits the result does not change the process's flags.
py::object v17_runtime_flags() { return sup::steal(PyDict_Copy(runtime_flags().ptr())); }

py::object role_identity_fn() {
    Identity id = role_identity();
    return py::make_tuple(id.role, id.local_code, py::bool_(id.is_main));
}

}  // namespace

// Returns the module's own dict, not a copy. The type is checked because callers pass it straight
// to PyDict functions and the cast below does not check.
py::dict runtime_flags() {
    py::object flags = G("_RUNTIME_FLAGS");
    if (!PyDict_Check(flags.ptr())) throw py::type_error("_RUNTIME_FLAGS must be a dict");
    return py::reinterpret_borrow<py::dict>(flags);
}

py::object now() { return sup::steal(PyObject_CallNoArgs(G("utc_now_naive").ptr())); }

py::object normalize_branch_code(py::handle value) { return G("normalize_branch_code")(value); }

// Asks the host anew at each call, so a changed role or branch code takes effect without a
// restart.
Identity role_identity() {
    py::handle desk = st.outpostdesk.get();
    py::object state = desk.attr(n_role_state.get())();
    py::object role = sup::upper(sup::str_or_empty(sup::mapping_get(state, n_role)));
    // Without a role the server counts as standalone. The role must be settled before is_main is
    // worked out, and is_main before the fallback code is chosen.
    if (!sup::truthy(role)) role = desk.attr(n_ROLE_STANDALONE.get());
    bool is_main = sup::equals(role, desk.attr(n_ROLE_MAIN.get()));
    py::object local = normalize_branch_code(sup::mapping_get(state, n_branch_code));
    // The local code is never empty: with no branch code the main server is "MAIN" and any other
    // is "LOCAL". Preparation relies on this when it fills in a missing owner.
    if (!sup::truthy(local)) local = py::str(is_main ? "MAIN" : "LOCAL");
    return {role, local, is_main};
}

void register_runtime(py::module_ &m) {
    sup::def(m, "_setting_text(session, key, default='')", &setting_text_fn);
    sup::def(m, "_setting_bool(session, key, default=False)", &setting_bool_fn);
    sup::def(m, "configure_v17_runtime(session)", &configure_v17_runtime,
             "Makes the attachment object and preview folders, reads the attachment-sync feature flags\n"
             "from the system settings into this process's flags (binary transfer stays off) and runs\n"
             "one backfill batch. Returns the flags (configured, metadata_sync_enabled,\n"
             "binary_transfer_enabled, content_addressed_storage_enabled, thumbnail_first_enabled)\n"
             "with the backfill counts. Raises OSError for a folder that cannot be made, and the\n"
             "database's errors.");
    sup::def(m, "v17_runtime_flags()", &v17_runtime_flags,
             "Returns a copy of this process's attachment-sync flags. Raises nothing.");
    sup::def(m, "_role_identity()", &role_identity_fn);
}

}  // namespace filmrelay
