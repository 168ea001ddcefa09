// Attachment sync: files stay at the branch that owns them, in a
// content-addressed store with PNG previews; every attachment has a manifest
// that describes it to the other branches.
#include "internal.hpp"

namespace filmrelay {

State st;
sup::Globals G;


namespace {

const char *const CONTRACT_NAMES =
    "V17_ENGINE_VERSION V17_SCHEMA_VERSION attachment_payload_hash content_addressed_storage_key "
    "normalize_branch_code normalize_content_type normalize_operation normalize_sha256 revision_relation "
    "safe_display_filename safe_extension validate_manifest_payload validate_total_size";

}  // namespace

}  // namespace filmrelay

using namespace filmrelay;

// The store roots (STORAGE_ROOT_PATH, UPLOADS_ROOT_PATH, V17_OBJECT_ROOT,
// V17_PREVIEW_ROOT) are module attributes read at each use, so a process
// serving as two servers can give each its own store.
SUP_MODULE(filmrelay, "Attachment sync: content-addressed store, previews and manifests.") {
    st.module.set(py::reinterpret_borrow<py::object>(m));
    G.bind(m);

    // platform facilities
    for (const sup::Imported *mod : {&st.hashlib, &st.json, &st.os, &st.shutil, &st.tempfile, &st.uuid})
        m.attr(mod->module()) = mod->obj();
    m.attr("closing") = st.contextlib.attr("closing");
    m.attr("Path") = st.Path.obj();

    // SQLAlchemy, SQLModel and the host
    m.attr("sqlalchemy_event") = st.sqlalchemy.attr("event");
    m.attr("sqlalchemy_inspect") = st.sqlalchemy.attr("inspect");
    m.attr("OrmSession") = st.orm_session.obj();
    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.exc, "IntegrityError");
    sup::bind_names(m, st.attachment_sync_v17_contract, CONTRACT_NAMES);
    sup::bind_names(m, st.models, "Attachment AttachmentManifest Patient SyncConflict SyncOutbox SystemSetting User");
    sup::bind_names(m, st.runtime_paths, "STORAGE_ROOT_PATH UPLOADS_ROOT_PATH");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    m.attr("outpostdesk") = st.outpostdesk.obj();

    // constants; the roots need not exist yet
    py::object store = st.Path.call(m.attr("STORAGE_ROOT_PATH")) / py::str("enterprise_attachments");
    m.attr("V17_OBJECT_ROOT") = (store / py::str("objects")).attr(n_resolve.get())();
    m.attr("V17_PREVIEW_ROOT") = (store / py::str("previews")).attr(n_resolve.get())();
    m.attr("_RUNTIME_FLAGS") =
        py::dict("configured"_a = false, "metadata_sync_enabled"_a = false, "binary_transfer_enabled"_a = false,
                 "content_addressed_storage_enabled"_a = false, "thumbnail_first_enabled"_a = false);
    m.attr("_CAPTURED_SESSION_KEY") = "quorvel_v17_captured_attachment_objects";

    // functions, in their order
    register_runtime(m);
    register_store(m);
    register_manifests(m);
    register_preparation(m);
    register_ownership(m);
    register_capture(m);
    register_hooks(m);
    register_inbound(m);
    register_reads(m);
}
