// Branch sync (clinical and financial records between the branches and main:
// chartrelay and coinrelay apply through it, filmrelay takes its sender and
// owner tests) shares this engine.
//
// The inbound apply of a replicating sync engine: one event of another
// server, decided here. Clinical and financial sync differ only in what a
// ReplicaSpec names (entity words, the owned models, the replica model and
// its extra fields, the states of an operation, a hook per accepted event).
//
//   - a sender whose registry row is revoked gets a conflict and changes
//     nothing; at main, an event for another branch's record whose sender is
//     empty, not a registered branch or not the record's owner is a conflict
//     ("unknown_sender", "sender_not_owner") and changes nothing; elsewhere a
//     sender that is not the owner is refused (an empty one is not tested);
//   - an event uid names one event: a uid this server took (its inbox row)
//     from another sender or with another payload is an "event_uid_reused"
//     conflict and changes nothing;
//   - a record owned here is compared, never written: a repeat or an older
//     copy is "applied", anything else a conflict;
//   - a record owned elsewhere is held as a replica, one per entity type and
//     global uid: a first event creates it (unless the uid names a record
//     owned here, a conflict), a newer revision rewrites it, a repeat or an
//     older copy changes nothing, a gap or a second payload under one
//     revision marks it "conflict";
//   - a replica belongs to its owner: an event naming another owner for it
//     is an "owner_mismatch" conflict and writes nothing, whatever its revision;
//   - the sender's registry row and peer epoch row are read once per sender
//     (kept in session.info across transactions, read again after an ORM
//     change of either); rows the transaction itself loaded (the epoch
//     judgement loads them) win, so a change made with core SQL is seen too;
//   - at main a sender is known while its registry status is "active" or
//     "detaching";
//   - an older copy sent after its sender restored an older database or was
//     repaired (a newer (node epoch, restore epoch) pair than the one that
//     last wrote the replica), a copy taken before included, tells that the
//     sender lost the newer one: a "stale_after_restore" conflict, one open
//     per record (a further copy is taken quietly while one is open).
//     A repeat of the held copy stamped after such a restore confirms it: the
//     replica takes the sender's epochs now (switchyard's
//     records_unconfirmed_after_restore lists the copies not confirmed).
//     A newer revision judged under such older epochs over a copy written
//     under newer ones is a "stale_after_restore" conflict too, the copy kept;
//   - the event's global, invoice and patient uids are read by value (a UUID
//     in any spelling as its canonical text, any other uid as it came).
//
// Nothing is committed; the session is flushed only after a replica write.
//
//     branchsync::ReplicaSpec engine{...};
//     return branchsync::apply_replica_event(engine, session, event_uid, source_branch_code, payload);
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <span>

namespace branchsync {

namespace py = pybind11;

// The state a replica takes for an operation word.
struct OperationState {
    const char *operation;
    const char *state;
};

// What an accepted event gives the engine's hook.
struct AcceptedEvent {
    py::handle session, event_uid, event, occurred;
};

struct ReplicaSpec {
    const char *entity_prefix;   // conflict rows name "<prefix><entity type>"
    const char *mismatch_error;  // ValueError text when the sender is not the owner
    // conflict kinds
    const char *foreign_write_kind, *gap_kind, *same_revision_kind;
    // the contract
    py::handle validate_event_payload, canonical_json, revision_relation, normalize_branch_code;
    py::handle outpostdesk;  // role_state, ROLE_MAIN, ROLE_BRANCH
    py::handle select, conflict_model, replica_model;
    py::object now;       // the clock, called for each stamp
    py::handle specs;     // entity type -> its description (fields, model, ...); "model" is the owned model
    std::function<py::dict(py::handle record, py::handle entity_spec)> snapshot;
    // operation -> state; any other operation is "active"; "void" also sets tombstone_at
    std::span<const OperationState> states;
    // fields of the replica beyond the shared ones, set after them; may refuse the event
    std::function<void(py::handle replica, py::handle event)> write_extra;
    // each event taken on the replica path (written, or a repeat or older copy)
    std::function<void(const AcceptedEvent &)> accepted;
};

// The outcome "applied" or "conflict".
py::str apply_replica_event(const ReplicaSpec &engine, py::handle session, py::handle event_uid,
                            py::handle source_branch_code, py::handle payload);

// Whether `event_uid` names an event this server already took (its inbox row,
// "applied" or "conflict") from another sender (normalised) or with another
// payload (canonical JSON text): such a delivery is an "event_uid_reused"
// conflict and changes nothing.
bool uid_taken_by_another_event(py::handle session, py::handle select, py::handle event_uid, py::handle sender,
                                py::handle payload, py::handle normalize_branch_code);

// Whether the branch registry row of `branch_code` (already normalised) is
// "revoked"; an empty or unknown code is not.
bool sender_revoked(py::handle session, py::handle select, py::handle branch_code);

// Whether `branch_code` (normalised) is a registered branch that sends: its
// registry status is "active" or "detaching" (detached, revoked or any other
// word is not).
bool sender_known_at_main(py::handle session, py::handle select, py::handle branch_code);

// The epoch judgement of an event stamped under older epochs of its sender
// (a restored database's outbox, a replaced machine's): the event's (node
// epoch, restore epoch), kept in session.info for the apply of that event
// uid, which writes them on a replica the event creates or rewrites (so the
// copy counts as held under the older epochs, unconfirmed by the sender as
// it is now). `node` None forgets any note (an event judged current).
void note_older_epochs(py::handle session, py::handle event_uid, py::handle node, py::handle restore);

// Whether the judgement noted older epochs for `event_uid` (note_older_epochs):
// the event belongs to its sender's older history.
bool judged_older(py::handle session, py::handle event_uid);

// An event the epoch judgement at main held for staff instead of refusing
// it for good (stamped with an identity of a registered sender that neither
// the sender's repair nor its re-add vouched for, under a node epoch the
// sender is already past): its uid and the judgement's reason kept in
// session.info; the engine's apply names the event's record in a conflict of
// that kind and changes nothing. `reason` None forgets any note.
void note_held_event(py::handle session, py::handle event_uid, py::handle reason);

// The reason noted for `event_uid` by note_held_event, or None.
py::object held_event_reason(py::handle session, py::handle event_uid);

// The open "split_brain_risk" conflict of `event_uid`, if any, set "resolved"
// (resolved_at `now`, detail "identity_vouched"): the held event was taken
// since (its sender vouched for the identity). The replica engine calls it
// for each event it applies. Neither flushes nor commits.
void release_held_conflict(py::handle session, py::handle select, py::handle conflict_model, py::handle event_uid,
                           py::handle now);

// The closed "split_brain_risk" conflict of `event_uid`, if any, set "open"
// again (resolved_at and detail cleared): a held event that comes again is
// still held, so main still differs from its sender and names it, whatever
// staff did with the conflict meanwhile. Only held events reopen their
// conflict; any other conflict stays one per event, as staff left it. The
// engines' held paths call it before recording the conflict. Neither flushes
// nor commits.
void reopen_held_conflict(py::handle session, py::handle select, py::handle conflict_model, py::handle event_uid);

// {"branch_code", "status": "identity_not_vouched", "reason"}: the local side of that conflict.
py::dict held_side(py::handle branch_code, py::handle reason);

// {"branch_code": code, "status": "revoked"}: what this server holds of a revoked sender.
py::dict revoked_side(py::handle branch_code);

// Whether an event names another owner than the one a held copy belongs to
// (both normalised): such an event is an "owner_mismatch" conflict and
// changes nothing, whatever its revision.
bool owner_changed(py::handle held_owner, py::handle event_owner, py::handle normalize_branch_code);

// {"owner_branch_code": held owner, "status": "owned_elsewhere"}: the local side of that conflict.
py::dict owner_side(py::handle held_owner);

}  // namespace branchsync
