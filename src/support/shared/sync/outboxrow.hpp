// Branch sync (clinical, financial and attachment records between the
// branches and main: chartrelay, coinrelay, filmrelay) shares this engine.
//
// The outbox event row of the multi-branch sync engines: its uid, its
// payload text and hash, the row itself and its epoch stamp.
//
//     branchsync::outbox::Payload p = branchsync::outbox::canonical_payload(canonical_json, doc);
//     branchsync::outbox::Event ev;
//     ev.event_uid = branchsync::outbox::event_uid("v15-");
//     ev.branch_code = ...; ...; ev.payload = p.text; ev.payload_hash = p.hash;
//     py::object row = branchsync::outbox::build_row(SyncOutbox, ev);   // the 17 keywords, in order
//     branchsync::outbox::stamp_or_warn(row, "clinical_sync_outbox_stamp_failed");
//     session.attr("add")(row);
#pragma once

#include <pybind11/pybind11.h>

namespace branchsync::outbox {

namespace py = pybind11;

// prefix + uuid.uuid4().hex
py::str event_uid(const char *prefix);

struct Payload {
    py::str text;  // canonical_json(doc)
    py::str hash;  // hashlib.sha256(text.encode()).hexdigest()
};
Payload canonical_payload(py::handle canonical_json, py::handle doc);

// The values of one outbox row.
struct Event {
    py::object event_uid, branch_code, origin_branch_code, target_branch_code, sequence_no, entity, entity_id,
        global_uid, event_type, operation, payload, payload_hash, schema_version, base_revision, engine_version,
        shadow_only, status;
};

// SyncOutbox(event_uid=..., branch_code=..., origin_branch_code=..., target_branch_code=...,
// sequence_no=..., entity=..., entity_id=..., global_uid=..., event_type=..., operation=...,
// payload=..., payload_hash=..., schema_version=..., base_revision=..., engine_version=...,
// shadow_only=..., status=...)
py::object build_row(py::handle outbox_model, const Event &ev);

// `from app.services.switchyard import stamp_outbox; stamp_outbox(row)`, imported
// at each call. Any ordinary error of the import or the call leaves the row as
// built and logs a warning on the "app.runtime" logger: the event name, then
// the row's event_uid, its entity and the error ("<Type>: <message>"), also as
// the record's `event` and `fields`.
void stamp_or_warn(py::handle row, const char *event);

}  // namespace branchsync::outbox
