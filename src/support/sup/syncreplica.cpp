/*
 * Judges one received sync event and answers "applied" or "conflict". apply_replica_event
 * validates the event, checks its sender and then splits on the owner: a record owned by this
 * server is only compared with the local row, while another branch's record is compared with its
 * replica row and written when it is new or newer. Apply carries the event's shared inputs, so
 * that each refusal is recorded through one call. What differs between kinds of record comes in
 * through the ReplicaSpec callbacks and models. The write path flushes the session, and nothing
 * here commits it.
 */
#include "sup/syncreplica.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/json.hpp"
#include "sup/eventtime.hpp"
#include "sup/module.hpp"
#include "sup/names.hpp"
#include "sup/orm.hpp"
#include "sup/outboxrow.hpp"
#include "sup/storablejson.hpp"
#include "sup/syncconflict.hpp"
#include "sup/syncrecord.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

namespace sup::sync {

namespace {

using namespace pybind11::literals;

sup::Name n_entity_type{"entity_type"};
sup::Name n_owner_branch_code{"owner_branch_code"};
sup::Name n_origin_branch_code{"origin_branch_code"};
sup::Name n_global_uid{"global_uid"};
sup::Name n_patient_uid{"patient_uid"};
sup::Name n_revision{"revision"};
sup::Name n_record{"record"};
sup::Name n_operation{"operation"};
sup::Name n_occurred_at_utc{"occurred_at_utc"};
sup::Name n_source_record_id{"source_record_id"};
sup::Name n_model{"model"};
sup::Name n_id{"id"};
sup::Name n_payload_hash{"payload_hash"};
sup::Name n_state{"state"};
sup::Name n_updated_at{"updated_at"};
sup::Name n_LEGACY{"LEGACY"};
sup::Name n_restore_epoch{"restore_epoch"};

// Lives only for one apply_replica_event call: engine, session, event_uid and source_branch_code
// are borrowed from the caller and must outlive it, while event and entity_type are owned. It is
// filled by position, so the order of the fields matters.
struct Apply {
    const ReplicaSpec &engine;
    py::handle session, event_uid, source_branch_code;
    py::object event, entity_type;

    // Records the conflict with the validated event, not the raw payload, and returns the word
    // "conflict" so that callers can return the call itself. The entity label is the prefix
    // directly followed by the entity type, with no separator added.
    py::str conflict(py::handle entity_id, const char *kind, py::handle local_payload) {
        sup::conflict::record(session, engine.select, engine.conflict_model, engine.canonical_json,
                              {py::reinterpret_borrow<py::object>(event_uid),
                               py::reinterpret_borrow<py::object>(source_branch_code),
                               sup::steal(PyUnicode_FromFormat("%s%S", engine.entity_prefix, entity_type.ptr())),
                               py::reinterpret_borrow<py::object>(entity_id), py::str(kind),
                               py::reinterpret_borrow<py::object>(local_payload), event});
        return py::str("conflict");
    }

    // Gives the engine's own word for how the revisions relate. It is kept apart from relation()
    // because relation_of can turn "STALE" into plain `nothing`, and the restore check needs to
    // tell the two apart.
    py::object relation_word(py::handle current, py::handle incoming, bool same_payload) {
        return engine.revision_relation("current_revision"_a = sup::int_or_zero(current),
                                      "incoming_revision"_a = incoming, "same_payload"_a = same_payload);
    }
    sup::conflict::Relation relation(py::handle current, py::handle incoming, bool same_payload) {
        return sup::conflict::relation_of(relation_word(current, incoming, same_payload));
    }
};

// The import runs at the first call, not when this library loads. The reference is released and
// never dropped, so no destructor touches the module after the interpreter has shut down.
py::object model(const char *name) {
    static py::handle models = py::module_::import("app.models").release();  // kept for the process
    return sup::getattr(models, name);
}

// The restore epoch the sender's last judged event carried (its peer epoch
// row), 0 when it has none.
py::object sender_restore_epoch(const ReplicaSpec &engine, py::handle session, py::handle source_branch_code) {
    // A sender without a code is looked up as "MAIN", so the peer row is always sought under a
    // non-empty key.
    py::object code = engine.normalize_branch_code(source_branch_code);
    if (!sup::truthy(code)) code = py::str("MAIN");
    py::object peer = session.attr("get")(model("SyncPeerEpoch"), code);
    return peer.is_none() ? py::object(py::int_(0)) : sup::int_or_zero(sup::getattr_or_none(peer, "restore_epoch"));
}

// Whether this server already took an event with this record revision and
// payload (the inbox keeps each received event's payload).
bool received_before(const ReplicaSpec &engine, py::handle session, py::handle entity_type, py::handle global_uid,
                     py::handle revision, py::handle payload_hash) {
    py::object Inbox = model("SyncInbox");
    // The text search only narrows the rows: the uid may stand anywhere in a payload, so the
    // fields are compared one by one below. autoescape keeps a % or _ in the uid from acting as a
    // wildcard.
    py::object stmt = sup::where(
        engine.select(Inbox), {sup::sql_eq(Inbox.attr("status"), py::str("applied")),
                             Inbox.attr("payload").attr("contains")(global_uid, "autoescape"_a = true)});
    for (py::handle row : sup::all(session, stmt)) {
        py::object doc;
        try {
            doc = sup::json_loads(sup::getattr_or_none(row, "payload"));
        } catch (py::error_already_set &e) {
            // A payload that does not parse cannot prove receipt, so its row is passed over;
            // errors that is_ordinary rejects still go up.
            if (!sup::is_ordinary(e)) throw;
            continue;
        }
        // Valid JSON may also be a list or a number, which has no fields to read.
        if (!PyDict_Check(doc.ptr())) continue;
        if (!sup::equals(sup::mapping_get(doc, n_entity_type), entity_type) ||
            !sup::equals(sup::mapping_get(doc, n_global_uid), global_uid) ||
            !sup::equals(sup::int_or_zero(sup::mapping_get(doc, n_revision)), revision))
            continue;
        py::object record = sup::mapping_get(doc, n_record);
        // The hash is computed anew from the kept record by the same canonical_payload that hashed
        // the incoming one, so the two can be compared. It comes last, after the cheaper field
        // tests.
        if (sup::equals(sup::outbox::canonical_payload(engine.canonical_json, record).hash, payload_hash)) return true;
    }
    return false;
}

// The first matching entry wins; an operation that engine.states does not list leaves the record
// "active".
const char *state_of(const ReplicaSpec &engine, py::handle operation) {
    for (const OperationState &s : engine.states)
        if (sup::str_eq(operation, s.operation)) return s.state;
    return "active";
}

}  // namespace

// An empty code answers false without a query, and so does a branch with no registry row: only a
// row whose status is exactly "revoked" counts.
bool sender_revoked(py::handle session, py::handle select, py::handle branch_code) {
    if (!sup::truthy(branch_code)) return false;
    py::object row = sup::first_where(session, select, model("BranchRegistry"), "branch_code", branch_code);
    return !row.is_none() && sup::str_eq(sup::getattr_or_none(row, "status"), "revoked");
}

// Fills the local side of a revoked sender's conflict, which is recorded before any local record
// is looked up.
py::dict revoked_side(py::handle branch_code) {
    return py::dict("branch_code"_a = branch_code, "status"_a = "revoked");
}

// "applied" does not imply a write: an event that brings nothing new gets the same answer. An
// owner mismatch raises ValueError and records no conflict.
py::str apply_replica_event(const ReplicaSpec &engine, py::handle session, py::handle event_uid,
                            py::handle source_branch_code, py::handle payload) {
    // validate; the sender must be the owner (an empty sender is not tested)
    sup::require_storable_json(payload, "sync_event_unstorable");
    // From here on the validated event is read instead of the raw payload.
    py::object event = engine.validate_event_payload(payload);
    py::object sender = engine.normalize_branch_code(source_branch_code);
    Apply in{engine, session, event_uid, source_branch_code, event, sup::getitem(event, n_entity_type)};
    // a revoked branch changes nothing here, whatever it sends
    if (sender_revoked(session, engine.select, sender))
        return in.conflict(sup::mapping_get(event, n_source_record_id), "revoked_sender", revoked_side(sender));
    // This has to follow the revocation test: a revoked sender gets a recorded conflict, while a
    // mismatch raises.
    if (sup::truthy(sender) && !sup::equals(sender, sup::getitem(event, n_owner_branch_code)))
        sup::raise_value_error(engine.mismatch_error);

    // this server's code
    Identity id = role_identity(engine.outpostdesk, engine.normalize_branch_code);
    py::object local_branch = id.branch_code;
    // Without multi_branch the code is normalized, and an empty one becomes LEGACY, so records
    // whose owner is "LEGACY" then count as owned here.
    if (!id.multi_branch) {
        local_branch = engine.normalize_branch_code(id.branch_code);
        if (!sup::truthy(local_branch)) local_branch = py::reinterpret_borrow<py::object>(n_LEGACY.get());
    }

    // the event's record, its text and hash, and when it happened
    py::object owner = sup::getitem(event, n_owner_branch_code);
    py::object global_uid = sup::getitem(event, n_global_uid);
    py::object revision = sup::to_int(sup::getitem(event, n_revision));
    // The converted number is a new value that the check of the payload did not see, so it is
    // checked by itself before it is compared or stored.
    sup::require_storable_json(revision, "sync_event_unstorable");
    // Text and hash come from one call, so the payload_json and payload_hash stored below describe
    // the same record.
    sup::outbox::Payload text = sup::outbox::canonical_payload(engine.canonical_json, sup::getitem(event, n_record));
    py::object occurred = sup::event_time_utc(sup::mapping_get(event, n_occurred_at_utc));
    py::object restore_epoch;  // read at the first need
    // A null object, which is not None, marks the epoch as unread. A result of 0 therefore counts
    // as read, and the peer row is fetched at most once per event.
    auto epoch = [&]() -> py::object {
        if (!restore_epoch) restore_epoch = sender_restore_epoch(engine, session, source_branch_code);
        return restore_epoch;
    };
    // Runs the optional hook for a replica that was written or needed no change, but not for
    // conflicts or for records owned here.
    auto accepted = [&] {
        if (engine.accepted) engine.accepted({session, event_uid, event, occurred});
    };

    // a record owned here: compared, never written
    if (sup::equals(owner, local_branch)) {
        // Only an event with an empty sender or this server's own code gets here, as the owner
        // test stopped the others. The type must have a spec in this branch; further down, a type
        // without one merely skips the search for a local record.
        py::object entity_spec = sup::steal(PyObject_GetItem(engine.specs.ptr(), in.entity_type.ptr()));
        py::object model = sup::getitem(entity_spec, n_model);
        py::object local = sup::first_where(session, engine.select, model, "global_uid", global_uid);
        if (local.is_none())
            return in.conflict(sup::mapping_get(event, n_source_record_id), "missing_owner_record",
                               py::dict("owner_branch_code"_a = local_branch, "status"_a = "missing"));
        py::dict snapshot = engine.snapshot(local, entity_spec);
        // The snapshot must have the same shape as the event's record, since equality is judged on
        // the canonical text of both.
        bool same = sup::equals(engine.canonical_json(snapshot), text.text);
        // Any relation but `nothing` is a conflict, `newer` included, because an event may not
        // change a record owned here.
        if (in.relation(sup::getattr_or_none(local, n_revision), revision, same) == sup::conflict::Relation::nothing)
            return py::str("applied");
        // An id of 0 is handed on as None, so the conflict never points at a row 0; an id of 7
        // stays 7.
        py::object local_id = sup::int_or_zero(sup::getattr_or_none(local, n_id));
        return in.conflict(sup::truthy(local_id) ? local_id : py::none(), engine.foreign_write_kind, snapshot);
    }

    // another branch's record: its replica
    py::handle Replica = engine.replica_model;
    // The owner is not part of the key, so a newer event finds the row by type and uid and
    // rewrites the owner with the other columns.
    py::object replica = sup::first(
        session, sup::where(engine.select(Replica), {sup::sql_eq(Replica.attr("entity_type"), in.entity_type),
                                                   sup::sql_eq(Replica.attr("global_uid"), global_uid)}));
    if (!replica.is_none()) {
        py::object stored_hash = sup::str_or_empty(sup::getattr_or_none(replica, n_payload_hash));
        py::object word = in.relation_word(sup::getattr_or_none(replica, n_revision), revision,
                                           sup::equals(stored_hash, text.hash));
        sup::conflict::Relation r = sup::conflict::relation_of(word);
        if (r == sup::conflict::Relation::nothing) {
            // an older copy the sender wrote after restoring an older database
            // is news to staff, unless this very copy was taken before
            if (sup::str_eq(word, "STALE")) {
                // A held epoch of 0 means none is known and ends the test. With 2 held, a sender
                // at 3 goes on to the inbox search, while one at 2 is simply accepted. The search
                // reads many rows, so it comes last.
                py::object held = sup::int_or_zero(sup::getattr_or_none(replica, n_restore_epoch));
                if (sup::truthy(held) && sup::greater(epoch(), held) &&
                    !received_before(engine, session, in.entity_type, global_uid, revision, text.hash))
                    return in.conflict(sup::getattr_or_none(replica, n_id), "stale_after_restore",
                                       sup::conflict::replica_side(replica));
            }
            accepted();
            return py::str("applied");
        }
        if (r != sup::conflict::Relation::newer) {
            // The replica keeps the content last applied; only its state and time change. A later
            // event judged newer sets the state again from its operation.
            sup::setattr(replica, n_state, py::str("conflict"));
            sup::setattr(replica, n_updated_at, engine.now());
            session.attr("add")(replica);
            return in.conflict(sup::getattr_or_none(replica, n_id),
                               r == sup::conflict::Relation::gap ? engine.gap_kind : engine.same_revision_kind,
                               sup::conflict::replica_side(replica));
        }
    } else {
        // a uid owned here never gets a replica under another owner
        py::object entity_spec = sup::mapping_get(engine.specs, in.entity_type);
        if (!entity_spec.is_none()) {
            py::object local =
                sup::first_where(session, engine.select, sup::getitem(entity_spec, n_model), "global_uid", global_uid);
            if (!local.is_none()) {
                py::object local_id = sup::int_or_zero(sup::getattr_or_none(local, n_id));
                return in.conflict(sup::truthy(local_id) ? local_id : py::none(), "uid_owned_here",
                                   engine.snapshot(local, entity_spec));
            }
        }
        // Only the key is set here; the remaining columns come from the write below, which new and
        // existing replicas share.
        replica = Replica("entity_type"_a = in.entity_type, "global_uid"_a = global_uid);
    }

    // write the replica
    py::object operation = sup::getitem(event, n_operation);
    // A voided record keeps its row and gets a tombstone time. Any other operation clears that
    // time, so a later event can bring the record back.
    bool voided = sup::str_eq(operation, "void");
    // Read once, so that updated_at and tombstone_at of a voided record are equal.
    py::object now = engine.now();
    sup::setattr(replica, n_patient_uid, sup::getitem(event, n_patient_uid));
    sup::setattr(replica, n_owner_branch_code, owner);
    sup::setattr(replica, n_origin_branch_code, sup::getitem(event, n_origin_branch_code));
    sup::setattr(replica, n_revision, revision);
    sup::setattr(replica, n_operation, operation);
    sup::setattr(replica, n_state, py::str(state_of(engine, operation)));
    sup::setattr(replica, n_source_record_id, sup::mapping_get(event, n_source_record_id));
    copy_source_texts(replica, event);
    sup::setattr(replica, n_occurred_at_utc, occurred);
    if (engine.write_extra) engine.write_extra(replica, event);
    sup::setattr(replica, n_payload_hash, text.hash);
    sup::setattr(replica, "payload_json", text.text);
    sup::setattr(replica, "sync_event_uid", event_uid);
    // This is the value that the stale test above compares with the sender's epoch when a later
    // event arrives.
    sup::setattr(replica, n_restore_epoch, epoch());
    sup::setattr(replica, n_updated_at, now);
    sup::setattr(replica, "tombstone_at", voided ? now : py::none());
    session.attr("add")(replica);
    // The hook runs before the flush, so what it adds to the session goes out together with the
    // replica, and database errors from either surface here.
    accepted();
    session.attr("flush")();
    return py::str("applied");
}

}  // namespace sup::sync
