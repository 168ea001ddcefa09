// Inbound manifests of other branches. The manifest is validated by the
// contract, a sender whose registry row is revoked gets a conflict and
// changes nothing, at main an unknown sender or one that is not the owner
// too, an event uid taken by another event (another sender or payload) is an
// "event_uid_reused" conflict, the claimed hash is compared, and the
// incoming revision set against the stored manifest:
//
//   no manifest here     applied, whatever the revision
//   "DUPLICATE"          "duplicate", nothing written
//   owned by this server "stale" for "STALE", else a conflict of kind
//                        "foreign_write_to_attachment_owner": a peer never
//                        rewrites this server's own manifest
//   another owner named  (a manifest of another branch) a conflict
//                        ("owner_mismatch"), whatever the revision
//   "CONFLICT" / "GAP"   a conflict ("attachment_revision" /
//                        "attachment_revision_gap"), the manifest unchanged
//   "STALE"              "stale", nothing written
//   anything else        applied
//
// Applying copies the manifest's fields and sets the binary state: the file
// is held here ("CACHED_AVAILABLE") only when the stored manifest already
// named the same content as held and the object file is here undamaged
// (its bytes still give its content address); otherwise it is
// "ARCHIVED" for an archive or void and "REMOTE_AVAILABLE" else. Only
// AttachmentManifest and SyncConflict rows are written, so the capture
// handlers never turn an applied event into an outbox event.
#include "internal.hpp"

#include <sup/json.hpp>
#include <shared/sync/syncconflict.hpp>
#include <shared/sync/syncreplica.hpp>

namespace filmrelay {

namespace {


py::object manifest_by_uid(py::handle session, py::handle uid) {
    return sup::first_where(session, G("select"), G("AttachmentManifest"), "attachment_uid", uid);
}

py::dict local_snapshot(py::handle row) {
    py::dict out;
    for (const char *key : {"attachment_uid", "patient_uid", "owner_branch_code", "origin_branch_code", "filename",
                            "content_type", "size_bytes", "content_sha256", "revision", "binary_state"})
        out[key] = sup::getattr(row, key);
    return out;
}

py::object json_text_fn(py::handle obj) { return sup::json_sorted_text(obj); }

// One open conflict per event uid: a redelivered event adds none.
void record_conflict(py::handle session, py::handle event_uid, py::handle source_branch_code, py::handle kind,
                     py::handle local, py::handle remote) {
    branchsync::conflict::record(session, G("select"), G("SyncConflict"), st.json_text.get(),
                          {py::reinterpret_borrow<py::object>(event_uid), normalize_branch_code(source_branch_code),
                           py::str("attachment_metadata"), py::none(), py::reinterpret_borrow<py::object>(kind),
                           py::reinterpret_borrow<py::object>(local), py::reinterpret_borrow<py::object>(remote)});
}

py::object record_conflict_fn(py::handle session, py::handle event_uid, py::handle source_branch_code,
                              py::handle kind, py::handle local, py::handle remote) {
    record_conflict(session, event_uid, source_branch_code, kind, local, remote);
    return py::none();
}

bool owned_here(py::handle row) {
    return sup::equals(normalize_branch_code(sup::getattr(row, "owner_branch_code")), role_identity().local_code);
}

bool held_state(py::handle state) { return sup::str_eq(state, "LOCAL_AVAILABLE") || sup::str_eq(state, "CACHED_AVAILABLE"); }

py::object apply_attachment_metadata_event(py::handle session, py::handle event_uid, py::handle source_branch_code,
                                           py::handle payload, py::handle claimed_payload_hash) {
    py::object v = G("validate_manifest_payload")(payload, "source_branch_code"_a = source_branch_code);
    py::object sender = normalize_branch_code(source_branch_code);
    if (branchsync::sender_revoked(session, G("select"), sender)) {
        record_conflict(session, event_uid, source_branch_code, py::str("revoked_sender"),
                        branchsync::revoked_side(sender), v);
        return py::str("conflict");
    }
    // an event the epoch judgement held (an identity its sender never vouched for): named, nothing written
    py::object held_reason = branchsync::held_event_reason(session, event_uid);
    if (!held_reason.is_none()) {
        branchsync::reopen_held_conflict(session, G("select"), G("SyncConflict"), event_uid);
        record_conflict(session, event_uid, source_branch_code, py::str("split_brain_risk"),
                        branchsync::held_side(sender, held_reason), v);
        return py::str("conflict");
    }
    // at main, another branch's manifest comes from a registered branch that owns it
    Identity here = role_identity();
    py::object owner = normalize_branch_code(v["owner_branch_code"]);
    if (here.is_main && !sup::equals(owner, here.local_code)) {
        if (!sup::truthy(sender) || !branchsync::sender_known_at_main(session, G("select"), sender)) {
            record_conflict(session, event_uid, source_branch_code, py::str("unknown_sender"),
                            py::dict("branch_code"_a = sender, "status"_a = "unknown"), v);
            return py::str("conflict");
        }
        if (!sup::equals(sender, owner)) {
            record_conflict(session, event_uid, source_branch_code, py::str("sender_not_owner"),
                            py::dict("branch_code"_a = sender, "owner_branch_code"_a = owner, "status"_a = "not_owner"),
                            v);
            return py::str("conflict");
        }
    }
    // one event uid, one event: a taken uid from another sender or with another payload changes nothing
    if (branchsync::uid_taken_by_another_event(session, G("select"), event_uid, sender, payload,
                                               G("normalize_branch_code"))) {
        record_conflict(session, event_uid, source_branch_code, py::str("event_uid_reused"),
                        py::dict("event_uid"_a = event_uid, "status"_a = "taken"), v);
        return py::str("conflict");
    }
    py::object payload_hash = G("attachment_payload_hash")(v);
    if (sup::truthy(claimed_payload_hash) &&
        !sup::equals(G("normalize_sha256")(claimed_payload_hash), payload_hash))
        refuse("attachment_payload_hash_mismatch");

    py::object uid = v[n_attachment_uid.get()];
    py::object row = manifest_by_uid(session, uid);
    bool is_new = row.is_none();
    if (is_new) {
        row = G("AttachmentManifest")("attachment_uid"_a = uid);
    } else {
        py::dict local = local_snapshot(row);
        py::object stored_hash = sup::getattr(row, "payload_hash");
        bool same = sup::truthy(stored_hash) && sup::equals(stored_hash, payload_hash);
        py::object relation = G("revision_relation")(
            "current_revision"_a = sup::int_or_zero(sup::getattr(row, "revision")),
            "incoming_revision"_a = sup::to_int(v["revision"]), "same_payload"_a = same);
        if (sup::str_eq(relation, "DUPLICATE")) return py::str("duplicate");
        if (owned_here(row)) {
            if (sup::str_eq(relation, "STALE")) return py::str("stale");
            record_conflict(session, event_uid, source_branch_code, py::str("foreign_write_to_attachment_owner"), local, v);
            return py::str("conflict");
        }
        // another branch's manifest belongs to its owner: no event of another names it, whatever its revision
        if (branchsync::owner_changed(sup::getattr(row, "owner_branch_code"), v["owner_branch_code"],
                                     G("normalize_branch_code"))) {
            record_conflict(session, event_uid, source_branch_code, py::str("owner_mismatch"), local, v);
            return py::str("conflict");
        }
        branchsync::conflict::Relation kind = branchsync::conflict::relation_of(relation);
        if (kind == branchsync::conflict::Relation::gap || kind == branchsync::conflict::Relation::same_revision) {
            bool gap = kind == branchsync::conflict::Relation::gap;
            record_conflict(session, event_uid, source_branch_code,
                            py::str(gap ? "attachment_revision_gap" : "attachment_revision"), local, v);
            return py::str("conflict");
        }
        if (sup::str_eq(relation, "STALE")) return py::str("stale");
    }

    bool held = !is_new && sup::equals(sup::getattr(row, "content_sha256"), v["content_sha256"]) &&
                held_state(sup::getattr(row, "binary_state")) &&
                object_held(session, sup::getattr(row, "content_sha256"));

    for (const char *key : {"patient_uid", "owner_branch_code", "origin_branch_code", "filename", "content_type",
                            "size_bytes", "content_sha256", "storage_key"})
        sup::setattr(row, key, v[key]);
    sup::setattr(row, "preview_storage_key", sup::str_or_empty(sup::mapping_get(v, "preview_storage_key")));
    sup::setattr(row, "revision", v["revision"]);
    sup::setattr(row, "payload_hash", payload_hash);
    sup::setattr(row, "sync_event_uid", event_uid);
    sup::setattr(row, "updated_at", now());
    py::object op = v["operation"];
    bool removed = sup::str_eq(op, "archive") || sup::str_eq(op, "void");
    sup::setattr(row, "deleted_at", removed ? now() : py::none());
    const char *state = held ? "CACHED_AVAILABLE" : removed ? "ARCHIVED" : "REMOTE_AVAILABLE";
    sup::setattr(row, "binary_state", py::str(state));
    sup::setattr(row, "is_cache_copy", py::bool_(held));
    session.attr("add")(row);
    return py::str("applied");
}

// An event once held for its identity and taken now (its sender vouched for
// it) releases its conflict.
py::object apply_attachment_event(py::handle session, py::handle event_uid, py::handle source_branch_code,
                                  py::handle payload, py::handle claimed_payload_hash) {
    py::object outcome =
        apply_attachment_metadata_event(session, event_uid, source_branch_code, payload, claimed_payload_hash);
    if (PyUnicode_Check(outcome.ptr()) && !sup::str_eq(outcome, "conflict"))
        branchsync::release_held_conflict(session, G("select"), G("SyncConflict"), event_uid, now());
    return outcome;
}

}  // namespace

void register_inbound(py::module_ &m) {
    st.json_text.set(sup::function(m, "_json_text(obj)", &json_text_fn));
    sup::def(m, "_record_conflict(session, *, event_uid, source_branch_code, kind, local, remote)",
             &record_conflict_fn);
    sup::def(m,
             "apply_attachment_metadata_event(session, *, event_uid, source_branch_code, payload, "
             "claimed_payload_hash='')",
             &apply_attachment_event,
             "Applies another branch's attachment manifest event. The manifest is validated; a\n"
             "revoked, unknown or non-owning sender, a reused event uid, another owner named, a write\n"
             "to a manifest owned here, a revision gap or a second payload under one revision opens a\n"
             "sync conflict and changes nothing. Applying copies the manifest and sets the binary\n"
             "state (CACHED_AVAILABLE only when the same content is held here undamaged, else\n"
             "ARCHIVED or REMOTE_AVAILABLE). Not committed. Returns 'applied', 'duplicate', 'stale'\n"
             "or 'conflict'. Raises ValueError 'attachment_payload_hash_mismatch' when the claimed\n"
             "hash differs, and the contract's refusals.");
}

}  // namespace filmrelay
