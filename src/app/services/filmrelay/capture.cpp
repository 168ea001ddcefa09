// Change capture: one change of a prepared attachment becomes one outbox event
// carrying its manifest, and the manifest row records the event. Within one
// transaction an attachment instance travels at most once per revision and
// operation, however often the session flushes; the marks live in the
// session's info until commit or rollback.
#include "internal.hpp"

#include <shared/sync/capture.hpp>
#include <sup/ids.hpp>
#include <sup/json.hpp>
#include <shared/sync/outboxrow.hpp>

namespace filmrelay {

namespace {

// content, size and patient: an attachment not prepared yet travels not
bool prepared(py::handle att) {
    return sup::truthy(sup::getattr(att, "content_sha256")) &&
           sup::greater(sup::int_or_zero(sup::getattr(att, "size_bytes")), py::int_(0)) &&
           sup::truthy(sup::getattr(att, n_patient_uid));
}

// True when the marker (instance, revision, operation) was new; it is then
// in the session's set.
bool mark_once(py::handle session, py::handle att, py::handle operation) {
    py::object marks = branchsync::capture::seen_set(session, n_captured_key);
    py::object marker = py::make_tuple(sup::steal(PyLong_FromVoidPtr(att.ptr())), revision_of(att), operation);
    int seen = PySequence_Contains(marks.ptr(), marker.ptr());
    if (seen < 0) throw py::error_already_set();
    if (seen) return false;
    marks.attr("add")(marker);
    return true;
}

py::object capture_fn(py::handle session, py::handle att, py::handle operation) {
    capture_attachment_event(session, att, operation);
    return py::none();
}

}  // namespace

bool capture_enabled(py::handle session) {
    py::object enabled =
        sup::steal(PyObject_CallMethod(runtime_flags().ptr(), "get", "sO", "metadata_sync_enabled", Py_True));
    if (!sup::truthy(enabled)) return false;
    return !branchsync::capture::suppressed(session, {n_suppressed_key.get(), n_apply_key.get()});
}

void capture_attachment_event(py::handle session, py::handle att, py::handle operation) {
    if (!capture_enabled(session)) return;
    if (!prepared(att)) return;
    if (!mark_once(session, att, operation)) return;

    py::object v = G("validate_manifest_payload")(manifest_from_attachment(att, operation));
    py::str event_uid = sup::text(sup::uuid4_text());
    branchsync::outbox::Event ev;
    ev.event_uid = event_uid;
    ev.branch_code = v["owner_branch_code"];
    ev.origin_branch_code = v["origin_branch_code"];
    ev.target_branch_code = py::str("");
    ev.sequence_no = st.outpostdesk.get().attr(n_next_sequence.get())(session);
    ev.entity = py::str("attachment_metadata");
    ev.entity_id = sup::getattr_or_none(att, n_id);
    ev.global_uid = v[n_attachment_uid.get()];
    ev.operation = v["operation"];
    ev.event_type = py::str("attachment.") + sup::to_str(ev.operation) + py::str(".v17");
    ev.payload = sup::json_sorted_text(v);
    ev.payload_hash = G("attachment_payload_hash")(v);
    ev.schema_version = G("V17_SCHEMA_VERSION");
    ev.base_revision = branchsync::capture::base_revision(revision_of(att));
    ev.engine_version = G("V17_ENGINE_VERSION");
    ev.shadow_only = py::bool_(false);
    ev.status = py::str("pending");
    py::object row = branchsync::outbox::build_row(G("SyncOutbox"), ev);
    branchsync::outbox::stamp_or_warn(row, "attachment_outbox_stamp_failed");
    session.attr("add")(row);
    upsert_manifest_from_attachment(session, att, event_uid);
}

void register_capture(py::module_ &m) {
    sup::def(m, "_capture_attachment_event(session, att, operation)", &capture_fn);
}

}  // namespace filmrelay
