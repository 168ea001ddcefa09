// Inbound apply: one clinical event of another server, decided here.
//
// The sender must own the record it sends. A record this server owns is
// never changed from outside: the event passes only when the contract finds
// it a repeat or older than what is held, and is otherwise an open conflict.
// A record of another branch is held as its replica, one row per entity type
// and global uid: a first event creates it, a newer revision rewrites it, a
// repeat or an older one changes nothing, and a revision gap or a second
// payload under one revision marks it "conflict" and opens a conflict row.
// Nothing is committed here; only a replica write is flushed. The engine is
// branchsync::apply_replica_event; this file names what is clinical about it.
#include "internal.hpp"

#include <shared/sync/syncconflict.hpp>
#include <shared/sync/syncreplica.hpp>

namespace chartrelay {

namespace {

const branchsync::OperationState STATES[] = {{"void", "voided"}};

py::object apply_clinical_event(py::handle session, py::handle event_uid, py::handle source_branch_code,
                                py::handle payload) {
    branchsync::ReplicaSpec engine{
        .entity_prefix = "clinical_",
        .mismatch_error = "clinical_owner_source_mismatch",
        .foreign_write_kind = "foreign_write_to_owner",
        .gap_kind = "revision_gap",
        .same_revision_kind = "same_revision_different_payload",
        .validate_event_payload = st.validate_event_payload.get(),
        .canonical_json = st.canonical_json.get(),
        .revision_relation = st.revision_relation.get(),
        .normalize_branch_code = st.normalize_branch_code.get(),
        .outpostdesk = st.outpostdesk.get(),
        .select = st.select.get(),
        .conflict_model = st.SyncConflict.get(),
        .replica_model = st.ClinicalRecordReplica.get(),
        .now = clock(),
        .specs = st.specs.get(),
        .snapshot = [](py::handle record, py::handle shape) { return record_snapshot(record, shape); },
        .states = STATES,
        .write_extra = {},
        .accepted = {},
    };
    return branchsync::apply_replica_event(engine, session, event_uid, source_branch_code, payload);
}

py::object record_conflict_fn(py::handle session, py::handle event_uid, py::handle source_branch_code,
                              py::handle entity, py::handle entity_id, py::handle kind, py::handle local_payload,
                              py::handle remote_payload) {
    auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    branchsync::conflict::record(session, st.select.get(), st.SyncConflict.get(), st.canonical_json.get(),
                          {own(event_uid), own(source_branch_code), own(entity), own(entity_id), own(kind),
                           own(local_payload), own(remote_payload)});
    return py::none();
}

}  // namespace

void register_inbound(py::module_ &m) {
    sup::def(m, "apply_clinical_event(session, *, event_uid, source_branch_code, payload)", &apply_clinical_event,
             "Applies one clinical event another server sent. A record owned here is compared and never\n"
             "changed (a repeat or older copy is taken, anything else opens a conflict); a record owned\n"
             "elsewhere is kept as a read-only replica, rewritten by each newer revision. A revoked,\n"
             "unknown or non-owning sender, a reused event uid, a revision gap or a second payload\n"
             "under one revision opens a sync conflict and changes nothing. Flushes after a replica\n"
             "write, never commits. Returns 'applied' or 'conflict'. Raises ValueError\n"
             "'clinical_owner_source_mismatch' for a sender that is not the owner (off main), and the\n"
             "event contract's refusals.");
    sup::def(m,
             "_record_conflict(session, *, event_uid, source_branch_code, entity, entity_id, kind, local_payload, "
             "remote_payload)",
             &record_conflict_fn);
}

}  // namespace chartrelay
