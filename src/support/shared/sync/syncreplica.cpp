#include "shared/sync/syncreplica.hpp"
#include "shared/sync/names.hpp"
#include "shared/sync/imports.hpp"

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
#include "sup/typedtext.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace branchsync {

using namespace sup;

namespace {

using namespace pybind11::literals;


const char *const kOwnerConflict = "owner_mismatch";

struct Apply {
    const ReplicaSpec &engine;
    py::handle session, event_uid;
    py::object source_branch_code;  // normalised
    py::object event, entity_type;

    py::str conflict(py::handle entity_id, const char *kind, py::handle local_payload) {
        branchsync::conflict::record(session, engine.select, engine.conflict_model, engine.canonical_json,
                              {py::reinterpret_borrow<py::object>(event_uid),
                               source_branch_code,
                               sup::steal(PyUnicode_FromFormat("%s%S", engine.entity_prefix, entity_type.ptr())),
                               py::reinterpret_borrow<py::object>(entity_id), py::str(kind),
                               py::reinterpret_borrow<py::object>(local_payload), event});
        return py::str("conflict");
    }

    // Whether an open conflict of `kind` already names this record (one is
    // enough for staff: a copy sent again adds nothing).
    bool named_by_open_conflict(py::handle entity_id, const char *kind) {
        py::handle model = engine.conflict_model;
        py::object entity = sup::steal(PyUnicode_FromFormat("%s%S", engine.entity_prefix, entity_type.ptr()));
        py::object stmt = engine.select(model)
                              .attr("where")(sup::sql_eq(model.attr("entity"), entity))
                              .attr("where")(sup::sql_eq(model.attr("entity_id"), entity_id))
                              .attr("where")(sup::sql_eq(model.attr("conflict_kind"), py::str(kind)))
                              .attr("where")(sup::sql_eq(model.attr("status"), py::str("open")));
        return !sup::first(session, stmt).is_none();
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
    return st.models.attr(name);
}

// The first row of select(model).where(model.<column> == value [, model.entity_type == kind]),
// the statement built once per session and (select, model, column) with bound
// values and run again (kept in session.info under kStatements); a value that is not a str is compared in a statement built afresh
// (a bound None would not read as IS NULL).
const char *const kStatements = "sup_sync_statements";

// A record's uid as this server compares it: a UUID by its value (any case,
// braces, urn form, with or without hyphens, digits of any script, full-width
// forms, invisible characters dropped) in its canonical text; anything else
// as it came, so one record is never held twice under two spellings.
py::object uid_by_value(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    py::object text = st.unicodedata.attr("normalize")("NFKC", sup::folded_text(value));
    try {
        return sup::to_str(st.uuid.attr("UUID")(sup::strip(text)));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// The event's record uids (its own, its invoice's, its patient's) by value.
void read_uids_by_value(py::handle event) {
    for (const char *key : {"global_uid", "invoice_uid", "patient_uid"}) {
        py::object held = sup::mapping_get(event, key);
        if (!held.is_none()) event[py::str(key)] = uid_by_value(held);
    }
}

py::object first_by_uid(py::handle session, py::handle select, py::handle model, const char *column,
                        py::handle value, py::handle entity_type = py::handle()) {
    bool typed = static_cast<bool>(entity_type);
    if (!PyUnicode_CheckExact(value.ptr()) || (typed && !PyUnicode_CheckExact(entity_type.ptr()))) {
        std::vector<py::object> conds{sup::sql_eq(model.attr(column), value)};
        if (typed) conds.push_back(sup::sql_eq(model.attr(n_entity_type.get()), entity_type));
        py::object stmt = select(model);
        for (py::object &c : conds) stmt = stmt.attr("where")(c);
        return sup::first(session, stmt);
    }
    // the statements built for this session, kept in its info for the session's life
    py::object info = session.attr(n_info.get());
    py::object kept = sup::mapping_get(info, kStatements);
    if (kept.is_none()) {
        kept = py::dict();
        if (PyObject_SetItem(info.ptr(), py::str(kStatements).ptr(), kept.ptr()) < 0) throw py::error_already_set();
    }
    py::tuple key = py::make_tuple(select, model, column, typed);
    py::object stmt = sup::mapping_get(kept, key);
    if (stmt.is_none()) {
        stmt = select(model).attr("where")(sup::sql_eq(model.attr(column), sup::bindparam("uid")));
        if (typed) stmt = stmt.attr("where")(sup::sql_eq(model.attr(n_entity_type.get()), sup::bindparam("kind")));
        if (PyDict_SetItem(kept.ptr(), key.ptr(), stmt.ptr()) < 0) throw py::error_already_set();
    }
    py::dict params("uid"_a = value);
    // only the typed statement has a :kind parameter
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

// What the engine reads of a sender: its registry row's status and its peer
// epochs, kept as {code: [status, (node, restore), the peer row's identity
// key]}. An empty code has no peer row (the "MAIN" row is main's own and
// never judges an inbound event).
struct Epochs {
    py::object node, restore;
};

// A registry status under which a branch sends: "active", or "detaching"
// while its detach is pending. Detached, revoked and any other word are not.
bool sending_status(py::handle status) { return sup::str_eq(status, "active") || sup::str_eq(status, "detaching"); }

struct Sender {
    py::list held;  // [status (None: no row), (node, restore) as read, peer identity key]
    py::object status;

    bool revoked() const { return sup::str_eq(status, "revoked"); }
    bool registered() const { return !status.is_none() && sending_status(status); }

    Epochs epochs(py::handle session) {
        py::object key = held[2];
        if (!key.is_none()) {
            // a row of the identity map that is loaded (not expired) holds the epochs as judged now
            py::object peer = sup::mapping_get(session.attr("identity_map"), key);
            if (!peer.is_none()) {
                py::object state = st.sqlalchemy.obj().attr("inspect")(peer);
                if (!sup::truthy(state.attr("expired")) && py::len(state.attr("expired_attributes")) == 0)
                    return {sup::int_or_zero(sup::getattr_or_none(peer, n_node_epoch)),
                            sup::int_or_zero(sup::getattr_or_none(peer, n_restore_epoch))};
            }
        }
        py::tuple read = held[1];
        return {read[0], read[1]};
    }
};

// The registry statuses read in the session's current transaction (the epoch
// judgement at main reads the sender's row for each event): {code: status or
// None}, kept in session.info with the transaction they belong to. A status
// read there wins over a reading kept from an earlier transaction, so a
// change made with core SQL or by another process is seen at once.
const char *const kSeenStatuses = "sup_sync_registry_seen";

py::object current_transaction(py::handle session) { return session.attr("get_transaction")(); }

void note_status(py::handle session, py::handle code, py::handle row) {
    py::object info = session.attr(n_info.get());
    py::object tx = current_transaction(session);
    py::object seen = sup::mapping_get(info, kSeenStatuses);
    py::dict statuses;
    if (!seen.is_none() && py::object(py::tuple(seen)[0]).is(tx)) statuses = py::tuple(seen)[1];
    py::object status = py::none();
    if (!row.is_none()) status = sup::str_or_empty(sup::getattr_or_none(row, "status"));
    statuses[code] = status;
    info[py::str(kSeenStatuses)] = py::make_tuple(tx, statuses);
}

// The status read for `code` in the current transaction, or no value.
bool seen_status(py::handle session, py::handle code, py::object &status) {
    py::object seen = sup::mapping_get(session.attr(n_info.get()), kSeenStatuses);
    if (seen.is_none() || !py::object(py::tuple(seen)[0]).is(current_transaction(session))) return false;
    py::dict statuses = py::tuple(seen)[1];
    if (!statuses.contains(code)) return false;
    status = statuses[code];
    return true;
}

// Each extension module links its own copy of this engine, with its own
// generation: the cache is kept under a key of this copy.
py::str sender_cache_key() {
    static const std::string key = "sup_sync_senders:" + std::to_string(reinterpret_cast<std::uintptr_t>(&kSeenStatuses));
    return py::str(key);
}

py::object registry_row(py::handle session, py::handle select, py::handle branch_code) {
    if (!sup::truthy(branch_code)) return py::none();
    return first_by_uid(session, select, model("BranchRegistry"), "branch_code", branch_code);
}

bool registry_revoked(py::handle session, py::handle select, py::handle branch_code) {
    py::object row = registry_row(session, select, branch_code);
    return !row.is_none() && sup::str_eq(sup::getattr_or_none(row, "status"), "revoked");
}

// A change of any branch registry row's status or any peer epoch row's epochs
// made through the ORM in this process (an insert and a delete included)
// moves the generation, and the readings kept across transactions are read
// again. A status changed otherwise (core SQL, another process) is seen
// through the status the epoch judgement read in this transaction.
unsigned long long g_sender_generation = 0;

void listen_for_sender_changes() {
    static bool listening = false;
    if (listening) return;
    py::object listen = st.event.obj().attr("listen");
    py::cpp_function bump([](py::args) { ++g_sender_generation; });
    py::object Registry = model("BranchRegistry"), Peer = model("SyncPeerEpoch");
    for (py::object target : {Registry, Peer})
        for (const char *name : {"after_insert", "after_delete"}) listen(target, name, bump);
    listen(Registry.attr("status"), "set", bump);
    listen(Registry.attr(n_branch_code.get()), "set", bump);
    listen(Peer.attr(n_node_epoch.get()), "set", bump);
    listen(Peer.attr(n_restore_epoch.get()), "set", bump);
    listening = true;
}

// The sender's state (its normalised code). Kept in session.info for the
// session's life, across its transactions, while the generation stands (a
// carrier committing each event pays the registry and peer reads once); a
// peer row the transaction itself loaded is read from the identity map, and
// a registry status read in this transaction wins, so both are the ones
// judged now.
Sender sender_state(const ReplicaSpec &engine, py::handle session, py::handle sender) {
    listen_for_sender_changes();
    py::object info = session.attr(n_info.get());
    py::object cache = sup::mapping_get(info, sender_cache_key());
    py::dict senders;
    py::int_ generation(g_sender_generation);
    if (!cache.is_none() && sup::equals(py::tuple(cache)[0], generation)) senders = py::tuple(cache)[1];
    py::object held = sup::mapping_get(senders, sender);
    if (held.is_none()) {
        py::object row = registry_row(session, engine.select, sender);
        py::object status = py::none();
        if (!row.is_none()) status = sup::str_or_empty(sup::getattr_or_none(row, "status"));
        py::object node = py::int_(0), restore = py::int_(0), key = py::none();
        if (sup::truthy(sender)) {
            py::object Peer = model("SyncPeerEpoch");
            py::object peer = session.attr(n_get.get())(Peer, sender);
            key = st.orm_util.obj().attr("identity_key")(Peer, sender);
            if (!peer.is_none()) {
                node = sup::int_or_zero(sup::getattr_or_none(peer, n_node_epoch));
                restore = sup::int_or_zero(sup::getattr_or_none(peer, n_restore_epoch));
            }
        }
        held = py::list(py::make_tuple(status, py::make_tuple(node, restore), key));
        senders[sender] = held;
        info[sender_cache_key()] = py::make_tuple(py::int_(g_sender_generation), senders);
    }
    py::list h = py::reinterpret_borrow<py::list>(held);
    Sender out{h, h[0]};
    seen_status(session, sender, out.status);
    return out;
}

// (node, restore) > (held node, held restore): the sender restored or was
// repaired since the held copy was judged. A held node epoch of 0 was not
// recorded: the restore epochs alone are compared then.
bool epochs_advanced(const Epochs &now, py::handle held_node, py::handle held_restore) {
    if (!sup::truthy(held_node)) return sup::greater(now.restore, held_restore);
    if (sup::greater(now.node, held_node)) return true;
    return sup::equals(now.node, held_node) && sup::greater(now.restore, held_restore);
}

// The inbox row of an event uid (unique, indexed), or None.
py::object inbox_row(const ReplicaSpec &engine, py::handle session, py::handle event_uid) {
    if (!PyUnicode_CheckExact(event_uid.ptr())) return py::none();
    return first_by_uid(session, engine.select, model("SyncInbox"), "event_uid", event_uid);
}

// The event document an inbox row keeps, or None when it cannot be read.
py::object inbox_document(py::handle row) {
    try {
        py::object doc = sup::json_loads(sup::getattr_or_none(row, "payload"));
        return PyDict_Check(doc.ptr()) ? doc : py::object(py::none());
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
}

// Whether an event uid this server took (applied or a conflict) names
// another event: another sender, or another payload. Payloads are compared
// by their canonical JSON text (sorted keys), so key order is the same event
// and a number written otherwise (100 and 100.0, 1 and true) is another one.
bool uid_names_another_event(py::handle inbox, py::handle sender, py::handle payload,
                             py::handle normalize_branch_code) {
    if (inbox.is_none()) return false;
    py::object status = sup::getattr_or_none(inbox, "status");
    if (!sup::str_eq(status, "applied") && !sup::str_eq(status, "conflict")) return false;
    if (!sup::equals(normalize_branch_code(sup::getattr_or_none(inbox, "source_branch_code")), sender)) return true;
    py::object doc = inbox_document(inbox);
    if (doc.is_none()) return true;
    try {
        return !sup::equals(sup::json_canonical(doc), sup::json_canonical(payload));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return true;  // a payload without a JSON text is not the event the uid names
    }
}

const char *const kOlderEpochs = "sup_sync_older_epochs";

// The (node, restore) the judgement noted for this event uid, if any.
bool noted_older_epochs(py::handle session, py::handle event_uid, Epochs &out) {
    py::object note = sup::mapping_get(session.attr(n_info.get()), kOlderEpochs);
    if (note.is_none()) return false;
    py::tuple t = note;
    if (!sup::equals(t[0], event_uid)) return false;
    out = {t[1], t[2]};
    return true;
}

const char *state_of(const ReplicaSpec &engine, py::handle operation) {
    for (const OperationState &s : engine.states)
        if (sup::str_eq(operation, s.operation)) return s.state;
    return "active";
}

}  // namespace

bool uid_taken_by_another_event(py::handle session, py::handle select, py::handle event_uid, py::handle sender,
                                py::handle payload, py::handle normalize_branch_code) {
    if (!PyUnicode_CheckExact(event_uid.ptr())) return false;
    py::object inbox = first_by_uid(session, select, model("SyncInbox"), "event_uid", event_uid);
    return uid_names_another_event(inbox, sender, payload, normalize_branch_code);
}

void note_older_epochs(py::handle session, py::handle event_uid, py::handle node, py::handle restore) {
    py::object info = session.attr(n_info.get());
    if (node.is_none()) {
        if (PyDict_Check(info.ptr()) && PyDict_GetItemString(info.ptr(), kOlderEpochs))
            PyDict_DelItemString(info.ptr(), kOlderEpochs);
        return;
    }
    info[py::str(kOlderEpochs)] = py::make_tuple(event_uid, node, restore);
}

bool judged_older(py::handle session, py::handle event_uid) {
    Epochs older{py::none(), py::none()};
    return noted_older_epochs(session, event_uid, older);
}

const char *const kHeldEvent = "sup_sync_held_event";

void note_held_event(py::handle session, py::handle event_uid, py::handle reason) {
    py::object info = session.attr(n_info.get());
    if (reason.is_none()) {
        if (PyDict_Check(info.ptr()) && PyDict_GetItemString(info.ptr(), kHeldEvent))
            PyDict_DelItemString(info.ptr(), kHeldEvent);
        return;
    }
    info[py::str(kHeldEvent)] = py::make_tuple(event_uid, reason);
}

py::object held_event_reason(py::handle session, py::handle event_uid) {
    py::object note = sup::mapping_get(session.attr(n_info.get()), kHeldEvent);
    if (note.is_none()) return py::none();
    py::tuple t = note;
    if (!sup::equals(t[0], event_uid)) return py::none();
    return t[1];
}

py::dict held_side(py::handle branch_code, py::handle reason) {
    return py::dict("branch_code"_a = branch_code, "status"_a = "identity_not_vouched", "reason"_a = reason);
}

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

bool sender_known_at_main(py::handle session, py::handle select, py::handle branch_code) {
    py::object row = registry_row(session, select, branch_code);
    note_status(session, branch_code, row);
    return !row.is_none() && sending_status(sup::getattr_or_none(row, "status"));
}

void release_held_conflict(py::handle session, py::handle select, py::handle conflict_model, py::handle event_uid,
                           py::handle now) {
    if (!PyUnicode_CheckExact(event_uid.ptr())) return;
    py::object row = sup::first_where(session, select, conflict_model, "event_uid", event_uid);
    if (row.is_none() || !sup::str_eq(sup::getattr_or_none(row, "status"), "open") ||
        !sup::str_eq(sup::getattr_or_none(row, "conflict_kind"), "split_brain_risk"))
        return;
    sup::setattr(row, "status", py::str("resolved"));
    sup::setattr(row, "resolved_at", now);
    sup::setattr(row, "detail", py::str("identity_vouched"));
    session.attr("add")(row);
}

void reopen_held_conflict(py::handle session, py::handle select, py::handle conflict_model, py::handle event_uid) {
    if (!PyUnicode_CheckExact(event_uid.ptr())) return;
    py::object row = sup::first_where(session, select, conflict_model, "event_uid", event_uid);
    if (row.is_none() || sup::str_eq(sup::getattr_or_none(row, "status"), "open") ||
        !sup::str_eq(sup::getattr_or_none(row, "conflict_kind"), "split_brain_risk"))
        return;
    sup::setattr(row, "status", py::str("open"));
    sup::setattr(row, "resolved_at", py::none());
    sup::setattr(row, "detail", py::none());
    session.attr("add")(row);
}

namespace {
py::str apply_replica_event_once(const ReplicaSpec &engine, py::handle session, py::handle event_uid,
                                 py::handle source_branch_code, py::handle payload);
}  // namespace

py::str apply_replica_event(const ReplicaSpec &engine, py::handle session, py::handle event_uid,
                            py::handle source_branch_code, py::handle payload) {
    py::str outcome = apply_replica_event_once(engine, session, event_uid, source_branch_code, payload);
    // an event once held for its identity, taken now that its sender vouched for it
    if (sup::str_eq(outcome, "applied"))
        release_held_conflict(session, engine.select, engine.conflict_model, event_uid, engine.now());
    return outcome;
}

namespace {
py::str apply_replica_event_once(const ReplicaSpec &engine, py::handle session, py::handle event_uid,
                                 py::handle source_branch_code, py::handle payload) {
    // validate; the sender must be the owner
    branchsync::require_storable_json(payload, "sync_event_unstorable");
    branchsync::require_storable_json(source_branch_code, "sync_event_unstorable");
    branchsync::require_storable_json(event_uid, "sync_event_unstorable");
    py::object event = engine.validate_event_payload(payload);
    if (PyDict_Check(event.ptr())) read_uids_by_value(event);
    py::object sender = engine.normalize_branch_code(source_branch_code);
    Apply in{engine, session, event_uid, sender, event, sup::getitem(event, n_entity_type)};
    // a revoked branch changes nothing here, whatever it sends
    Sender from = sender_state(engine, session, sender);
    if (from.revoked())
        return in.conflict(sup::mapping_get(event, n_source_record_id), "revoked_sender", revoked_side(sender));

    // an event the judgement held (an identity its sender never vouched for):
    // its record named for staff, nothing written
    py::object held = held_event_reason(session, event_uid);
    if (!held.is_none()) {
        // a repeat of an event taken before it was held: nothing new
        py::object taken = inbox_row(engine, session, event_uid);
        if (!taken.is_none() && sup::str_eq(sup::getattr_or_none(taken, "status"), "applied") &&
            !uid_names_another_event(taken, sender, payload, engine.normalize_branch_code))
            return py::str("applied");
        py::object replica = first_by_uid(session, engine.select, engine.replica_model, "global_uid",
                                          sup::getitem(event, n_global_uid), in.entity_type);
        py::object entity_id = replica.is_none() ? sup::mapping_get(event, n_source_record_id)
                                                 : sup::getattr_or_none(replica, n_id);
        reopen_held_conflict(session, engine.select, engine.conflict_model, event_uid);
        return in.conflict(entity_id, "split_brain_risk", held_side(sender, held));
    }

    // this server's code
    Identity id = role_identity(engine.outpostdesk, engine.normalize_branch_code);
    py::object local_branch = id.branch_code;
    if (!id.multi_branch) {
        local_branch = engine.normalize_branch_code(id.branch_code);
        if (!sup::truthy(local_branch)) local_branch = py::reinterpret_borrow<py::object>(n_LEGACY.get());
    }
    py::object owner = sup::getitem(event, n_owner_branch_code);
    bool owned_here = sup::equals(owner, local_branch);
    bool at_main = id.multi_branch && sup::equals(id.role, engine.outpostdesk.attr(n_ROLE_MAIN.get()));

    // at main, every other branch's event comes from a registered branch that owns its record
    if (at_main && !owned_here) {
        if (!sup::truthy(sender) || !from.registered())
            return in.conflict(sup::mapping_get(event, n_source_record_id), "unknown_sender",
                               py::dict("branch_code"_a = sender, "status"_a = "unknown"));
        if (!sup::equals(sender, owner))
            return in.conflict(sup::mapping_get(event, n_source_record_id), "sender_not_owner",
                               py::dict("branch_code"_a = sender, "owner_branch_code"_a = owner,
                                        "status"_a = "not_owner"));
    } else if (sup::truthy(sender) && !sup::equals(sender, owner)) {
        sup::raise_value_error(engine.mismatch_error);
    }

    // one event uid, one event
    py::object inbox = inbox_row(engine, session, event_uid);
    if (uid_names_another_event(inbox, sender, payload, engine.normalize_branch_code))
        return in.conflict(sup::mapping_get(event, n_source_record_id), "event_uid_reused",
                           py::dict("event_uid"_a = event_uid,
                                    "source_branch_code"_a = sup::getattr_or_none(inbox, "source_branch_code"),
                                    "payload"_a = sup::getattr_or_none(inbox, "payload")));

    // the event's record, its text and hash, and when it happened
    py::object global_uid = sup::getitem(event, n_global_uid);
    py::object revision = sup::to_int(sup::getitem(event, n_revision));
    branchsync::require_storable_json(revision, "sync_event_unstorable");
    branchsync::outbox::Payload text = branchsync::outbox::canonical_payload(engine.canonical_json, sup::getitem(event, n_record));
    py::object occurred = branchsync::event_time_utc(sup::mapping_get(event, n_occurred_at_utc));
    auto epochs = [&]() -> Epochs { return from.epochs(session); };
    auto accepted = [&] {
        if (engine.accepted) engine.accepted({session, event_uid, event, occurred});
    };

    // a record owned here: compared, never written
    if (owned_here) {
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
            // an older copy the sender sends again after restoring an older
            // database (or after a repair from one) tells that the sender lost
            // what main holds: news to staff, once per record
            if (sup::str_eq(word, "STALE")) {
                py::object held = sup::int_or_zero(sup::getattr_or_none(replica, n_restore_epoch));
                py::object held_node = sup::int_or_zero(sup::getattr_or_none(replica, n_node_epoch));
                if (sup::truthy(held) && epochs_advanced(epochs(), held_node, held) &&
                    !in.named_by_open_conflict(sup::getattr_or_none(replica, n_id), "stale_after_restore"))
                    return in.conflict(sup::getattr_or_none(replica, n_id), "stale_after_restore",
                                       branchsync::conflict::replica_side(replica));
            }
            // a repeat stamped after a restore (or a repair): the sender still
            // holds this copy, the replica is confirmed under its epochs now
            // (a copy stamped before proves nothing: it may come from before)
            Epochs older{py::none(), py::none()};
            if (sup::str_eq(word, "DUPLICATE") && !noted_older_epochs(session, event_uid, older)) {
                Epochs now_epochs = epochs();
                py::object held = sup::int_or_zero(sup::getattr_or_none(replica, n_restore_epoch));
                py::object held_node = sup::int_or_zero(sup::getattr_or_none(replica, n_node_epoch));
                if (sup::truthy(held) && epochs_advanced(now_epochs, held_node, held)) {
                    sup::setattr(replica, n_restore_epoch, now_epochs.restore);
                    sup::setattr(replica, n_node_epoch, now_epochs.node);
                    session.attr("add")(replica);
                }
            }
            accepted();
            return py::str("applied");
        }
        // a newer revision judged as the sender's older history (a restored
        // outbox, a replaced machine's identity) over a copy the sender wrote
        // under its epochs now: that history never held the copy it would
        // replace (a replaced machine still at work, a lost edit arriving
        // late), news to staff once per record, the copy kept
        Epochs older{py::none(), py::none()};
        if (r == branchsync::conflict::Relation::newer && noted_older_epochs(session, event_uid, older)) {
            py::object held = sup::int_or_zero(sup::getattr_or_none(replica, n_restore_epoch));
            py::object held_node = sup::int_or_zero(sup::getattr_or_none(replica, n_node_epoch));
            if (sup::truthy(held) && epochs_advanced(Epochs{held_node, held}, older.node, older.restore)) {
                if (!in.named_by_open_conflict(sup::getattr_or_none(replica, n_id), "stale_after_restore"))
                    return in.conflict(sup::getattr_or_none(replica, n_id), "stale_after_restore",
                                       branchsync::conflict::replica_side(replica));
                accepted();
                return py::str("applied");
            }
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
    Epochs now_epochs = epochs();
    noted_older_epochs(session, event_uid, now_epochs);  // an event of the sender's older epochs
    set_changed(replica, n_restore_epoch, now_epochs.restore);
    set_changed(replica, n_node_epoch, now_epochs.node);
    set_changed(replica, n_updated_at, now);
    set_changed(replica, "tombstone_at", voided ? now : py::none());
    session.attr("add")(replica);
    accepted();
    session.attr("flush")();
    return py::str("applied");
}
}  // namespace

}  // namespace branchsync
