#include "shared/sync/syncreplica.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/json.hpp"
#include "shared/sync/eventtime.hpp"
#include "sup/module.hpp"
#include "sup/names.hpp"
#include "sup/orm.hpp"
#include "shared/sync/outboxrow.hpp"
#include "sup/reusedstmt.hpp"
#include "shared/sync/storablejson.hpp"
#include "shared/sync/syncconflict.hpp"
#include "shared/sync/syncrecord.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

#include <vector>

namespace branchsync {

using namespace sup;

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

const char *const kOwnerConflict = "owner_mismatch";

struct Apply {
    const ReplicaSpec &engine;
    py::handle session, event_uid, source_branch_code;
    py::object event, entity_type;

    py::str conflict(py::handle entity_id, const char *kind, py::handle local_payload) {
        branchsync::conflict::record(session, engine.select, engine.conflict_model, engine.canonical_json,
                              {py::reinterpret_borrow<py::object>(event_uid),
                               py::reinterpret_borrow<py::object>(source_branch_code),
                               sup::steal(PyUnicode_FromFormat("%s%S", engine.entity_prefix, entity_type.ptr())),
                               py::reinterpret_borrow<py::object>(entity_id), py::str(kind),
                               py::reinterpret_borrow<py::object>(local_payload), event});
        return py::str("conflict");
    }

    py::object relation_word(py::handle current, py::handle incoming, bool same_payload) {
        return engine.revision_relation("current_revision"_a = sup::int_or_zero(current),
                                      "incoming_revision"_a = incoming, "same_payload"_a = same_payload);
    }
    branchsync::conflict::Relation relation(py::handle current, py::handle incoming, bool same_payload) {
        return branchsync::conflict::relation_of(relation_word(current, incoming, same_payload));
    }
};

py::object model(const char *name) {
    static py::handle models = py::module_::import("app.models").release();  // kept for the process
    return sup::getattr(models, name);
}

// The first row of select(model).where(model.<column> == value [, model.entity_type == kind]),
// the statement built once per (select, model, column) with bound values and
// run again; a value that is not a str is compared in a statement built afresh
// (a bound None would not read as IS NULL).
py::object first_by_uid(py::handle session, py::handle select, py::handle model, const char *column,
                        py::handle value, py::handle entity_type = py::handle()) {
    bool typed = static_cast<bool>(entity_type);
    if (!PyUnicode_CheckExact(value.ptr()) || (typed && !PyUnicode_CheckExact(entity_type.ptr()))) {
        std::vector<py::object> conds{sup::sql_eq(model.attr(column), value)};
        if (typed) conds.push_back(sup::sql_eq(model.attr("entity_type"), entity_type));
        py::object stmt = select(model);
        for (py::object &c : conds) stmt = stmt.attr("where")(c);
        return sup::first(session, stmt);
    }
    static py::handle kept = py::dict().release();  // kept for the process
    py::tuple key = py::make_tuple(select, model, column, typed);
    py::object stmt = sup::mapping_get(kept, key);
    if (stmt.is_none()) {
        stmt = select(model).attr("where")(sup::sql_eq(model.attr(column), sup::bindparam("uid")));
        if (typed) stmt = stmt.attr("where")(sup::sql_eq(model.attr("entity_type"), sup::bindparam("kind")));
        if (PyDict_SetItem(kept.ptr(), key.ptr(), stmt.ptr()) < 0) throw py::error_already_set();
    }
    py::dict params("uid"_a = value);
    if (typed) params["kind"] = entity_type;
    return sup::first(session, stmt, params);
}

// setattr(obj, name, value) unless the attribute already holds an equal value
// of the same type (each assignment of a mapped column costs an attribute event).
template <class N>
void set_changed(py::handle obj, const N &name, py::handle value) {
    py::object held = sup::getattr_or_none(obj, name);
    if (held.is(value) || (Py_TYPE(held.ptr()) == Py_TYPE(value.ptr()) && sup::equals(held, value))) return;
    sup::setattr(obj, name, value);
}

// What the engine reads of a sender: whether its registry row is revoked and
// its peer epoch row. Read once per sender and transaction and kept in
// session.info as {code: [revoked, peer row or None, the row's identity key]}
// beside the transaction it was read in; the epoch is read from the row
// itself, so a judgement of the same transaction that changes it is seen,
// and a row it adds (and flushes) is then found in the identity map.
struct Sender {
    bool revoked;
    py::list held;  // [revoked, peer, identity key]

    py::object restore_epoch(py::handle session) {
        py::object peer = held[1];
        if (peer.is_none()) {
            peer = sup::mapping_get(session.attr("identity_map"), held[2]);
            if (!peer.is_none()) held[1] = peer;
        }
        return peer.is_none() ? py::object(py::int_(0))
                              : sup::int_or_zero(sup::getattr_or_none(peer, n_restore_epoch));
    }
};

const char *const kSenderCache = "sup_sync_senders";

bool registry_revoked(py::handle session, py::handle select, py::handle branch_code) {
    if (!sup::truthy(branch_code)) return false;
    py::object row = first_by_uid(session, select, model("BranchRegistry"), "branch_code", branch_code);
    return !row.is_none() && sup::str_eq(sup::getattr_or_none(row, "status"), "revoked");
}

// The sender's state (its normalised code; an empty code reads the epoch of MAIN).
Sender sender_state(const ReplicaSpec &engine, py::handle session, py::handle sender) {
    py::object info = session.attr("info");
    py::object transaction = session.attr("get_transaction")();
    py::object cache = sup::mapping_get(info, kSenderCache);
    py::dict senders;
    if (!cache.is_none() && py::object(py::tuple(cache)[0]).is(transaction)) senders = py::tuple(cache)[1];
    py::object held = sup::mapping_get(senders, sender);
    if (held.is_none()) {
        bool revoked = registry_revoked(session, engine.select, sender);
        py::object code = sup::truthy(sender) ? py::reinterpret_borrow<py::object>(sender) : py::object(py::str("MAIN"));
        py::object Peer = model("SyncPeerEpoch");
        py::object peer = session.attr("get")(Peer, code);
        py::object key = py::module_::import("sqlalchemy.orm.util").attr("identity_key")(Peer, code);
        held = py::list(py::make_tuple(py::bool_(revoked), peer, key));
        senders[sender] = held;
        // the queries above began the transaction when none was open
        info[py::str(kSenderCache)] = py::make_tuple(session.attr("get_transaction")(), senders);
    }
    return {sup::truthy(py::list(held)[0]), py::reinterpret_borrow<py::list>(held)};
}

// Whether this server already took an event with this record revision and
// payload (the inbox keeps each received event's payload).
bool received_before(const ReplicaSpec &engine, py::handle session, py::handle entity_type, py::handle global_uid,
                     py::handle revision, py::handle payload_hash) {
    py::object Inbox = model("SyncInbox");
    py::object stmt = sup::where(
        engine.select(Inbox), {sup::sql_eq(Inbox.attr("status"), py::str("applied")),
                             Inbox.attr("payload").attr("contains")(global_uid, "autoescape"_a = true)});
    for (py::handle row : sup::all(session, stmt)) {
        py::object doc;
        try {
            doc = sup::json_loads(sup::getattr_or_none(row, "payload"));
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            continue;
        }
        if (!PyDict_Check(doc.ptr())) continue;
        if (!sup::equals(sup::mapping_get(doc, n_entity_type), entity_type) ||
            !sup::equals(sup::mapping_get(doc, n_global_uid), global_uid) ||
            !sup::equals(sup::int_or_zero(sup::mapping_get(doc, n_revision)), revision))
            continue;
        py::object record = sup::mapping_get(doc, n_record);
        if (sup::equals(branchsync::outbox::canonical_payload(engine.canonical_json, record).hash, payload_hash)) return true;
    }
    return false;
}

const char *state_of(const ReplicaSpec &engine, py::handle operation) {
    for (const OperationState &s : engine.states)
        if (sup::str_eq(operation, s.operation)) return s.state;
    return "active";
}

}  // namespace

bool sender_revoked(py::handle session, py::handle select, py::handle branch_code) {
    return registry_revoked(session, select, branch_code);
}

bool owner_changed(py::handle held_owner, py::handle event_owner, py::handle normalize_branch_code) {
    return !sup::equals(normalize_branch_code(held_owner), normalize_branch_code(event_owner));
}

py::dict owner_side(py::handle held_owner) {
    return py::dict("owner_branch_code"_a = held_owner, "status"_a = "owned_elsewhere");
}

py::dict revoked_side(py::handle branch_code) {
    return py::dict("branch_code"_a = branch_code, "status"_a = "revoked");
}

py::str apply_replica_event(const ReplicaSpec &engine, py::handle session, py::handle event_uid,
                            py::handle source_branch_code, py::handle payload) {
    // validate; the sender must be the owner (an empty sender is not tested)
    branchsync::require_storable_json(payload, "sync_event_unstorable");
    py::object event = engine.validate_event_payload(payload);
    py::object sender = engine.normalize_branch_code(source_branch_code);
    Apply in{engine, session, event_uid, source_branch_code, event, sup::getitem(event, n_entity_type)};
    // a revoked branch changes nothing here, whatever it sends
    Sender from = sender_state(engine, session, sender);
    if (from.revoked)
        return in.conflict(sup::mapping_get(event, n_source_record_id), "revoked_sender", revoked_side(sender));
    if (sup::truthy(sender) && !sup::equals(sender, sup::getitem(event, n_owner_branch_code)))
        sup::raise_value_error(engine.mismatch_error);

    // this server's code
    Identity id = role_identity(engine.outpostdesk, engine.normalize_branch_code);
    py::object local_branch = id.branch_code;
    if (!id.multi_branch) {
        local_branch = engine.normalize_branch_code(id.branch_code);
        if (!sup::truthy(local_branch)) local_branch = py::reinterpret_borrow<py::object>(n_LEGACY.get());
    }

    // the event's record, its text and hash, and when it happened
    py::object owner = sup::getitem(event, n_owner_branch_code);
    py::object global_uid = sup::getitem(event, n_global_uid);
    py::object revision = sup::to_int(sup::getitem(event, n_revision));
    branchsync::require_storable_json(revision, "sync_event_unstorable");
    branchsync::outbox::Payload text = branchsync::outbox::canonical_payload(engine.canonical_json, sup::getitem(event, n_record));
    py::object occurred = branchsync::event_time_utc(sup::mapping_get(event, n_occurred_at_utc));
    auto epoch = [&]() -> py::object { return from.restore_epoch(session); };
    auto accepted = [&] {
        if (engine.accepted) engine.accepted({session, event_uid, event, occurred});
    };

    // a record owned here: compared, never written
    if (sup::equals(owner, local_branch)) {
        py::object entity_spec = sup::steal(PyObject_GetItem(engine.specs.ptr(), in.entity_type.ptr()));
        py::object model = sup::getitem(entity_spec, n_model);
        py::object local = first_by_uid(session, engine.select, model, "global_uid", global_uid);
        if (local.is_none())
            return in.conflict(sup::mapping_get(event, n_source_record_id), "missing_owner_record",
                               py::dict("owner_branch_code"_a = local_branch, "status"_a = "missing"));
        py::dict snapshot = engine.snapshot(local, entity_spec);
        bool same = sup::equals(engine.canonical_json(snapshot), text.text);
        if (in.relation(sup::getattr_or_none(local, n_revision), revision, same) == branchsync::conflict::Relation::nothing)
            return py::str("applied");
        py::object local_id = sup::int_or_zero(sup::getattr_or_none(local, n_id));
        return in.conflict(sup::truthy(local_id) ? local_id : py::none(), engine.foreign_write_kind, snapshot);
    }

    // another branch's record: its replica
    py::handle Replica = engine.replica_model;
    py::object replica = first_by_uid(session, engine.select, Replica, "global_uid", global_uid, in.entity_type);
    if (!replica.is_none()) {
        // a replica belongs to its owner: no event of another names it, whatever its revision
        if (owner_changed(sup::getattr_or_none(replica, n_owner_branch_code), owner, engine.normalize_branch_code))
            return in.conflict(sup::getattr_or_none(replica, n_id), kOwnerConflict,
                               owner_side(sup::getattr_or_none(replica, n_owner_branch_code)));
        py::object stored_hash = sup::str_or_empty(sup::getattr_or_none(replica, n_payload_hash));
        py::object word = in.relation_word(sup::getattr_or_none(replica, n_revision), revision,
                                           sup::equals(stored_hash, text.hash));
        branchsync::conflict::Relation r = branchsync::conflict::relation_of(word);
        if (r == branchsync::conflict::Relation::nothing) {
            // an older copy the sender wrote after restoring an older database
            // is news to staff, unless this very copy was taken before
            if (sup::str_eq(word, "STALE")) {
                py::object held = sup::int_or_zero(sup::getattr_or_none(replica, n_restore_epoch));
                if (sup::truthy(held) && sup::greater(epoch(), held) &&
                    !received_before(engine, session, in.entity_type, global_uid, revision, text.hash))
                    return in.conflict(sup::getattr_or_none(replica, n_id), "stale_after_restore",
                                       branchsync::conflict::replica_side(replica));
            }
            accepted();
            return py::str("applied");
        }
        if (r != branchsync::conflict::Relation::newer) {
            sup::setattr(replica, n_state, py::str("conflict"));
            sup::setattr(replica, n_updated_at, engine.now());
            session.attr("add")(replica);
            return in.conflict(sup::getattr_or_none(replica, n_id),
                               r == branchsync::conflict::Relation::gap ? engine.gap_kind : engine.same_revision_kind,
                               branchsync::conflict::replica_side(replica));
        }
    } else {
        // a uid owned here never gets a replica under another owner
        py::object entity_spec = sup::mapping_get(engine.specs, in.entity_type);
        if (!entity_spec.is_none()) {
            py::object local =
                first_by_uid(session, engine.select, sup::getitem(entity_spec, n_model), "global_uid", global_uid);
            if (!local.is_none()) {
                py::object local_id = sup::int_or_zero(sup::getattr_or_none(local, n_id));
                return in.conflict(sup::truthy(local_id) ? local_id : py::none(), "uid_owned_here",
                                   engine.snapshot(local, entity_spec));
            }
        }
        replica = Replica("entity_type"_a = in.entity_type, "global_uid"_a = global_uid);
    }

    // write the replica
    py::object operation = sup::getitem(event, n_operation);
    bool voided = sup::str_eq(operation, "void");
    py::object now = engine.now();
    set_changed(replica, n_patient_uid, sup::getitem(event, n_patient_uid));
    set_changed(replica, n_owner_branch_code, owner);
    set_changed(replica, n_origin_branch_code, sup::getitem(event, n_origin_branch_code));
    set_changed(replica, n_revision, revision);
    set_changed(replica, n_operation, operation);
    set_changed(replica, n_state, py::str(state_of(engine, operation)));
    set_changed(replica, n_source_record_id, sup::mapping_get(event, n_source_record_id));
    copy_source_texts(replica, event);
    set_changed(replica, n_occurred_at_utc, occurred);
    if (engine.write_extra) engine.write_extra(replica, event);
    set_changed(replica, n_payload_hash, text.hash);
    set_changed(replica, "payload_json", text.text);
    set_changed(replica, "sync_event_uid", event_uid);
    set_changed(replica, n_restore_epoch, epoch());
    set_changed(replica, n_updated_at, now);
    set_changed(replica, "tombstone_at", voided ? now : py::none());
    session.attr("add")(replica);
    accepted();
    session.attr("flush")();
    return py::str("applied");
}

}  // namespace branchsync
