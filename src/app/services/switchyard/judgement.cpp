// Judging the epoch fields of inbound events against each sender's peer row.
//
// A machine replaced from its backup holds, in the restored database's
// outbox, events stamped with the identity it replaced. The accepted repair
// keeps that identity: its events, at or below the node epoch it had, are
// taken as the sender's older history, without moving the peer's epochs, and
// the engine judges them per record under those older epochs. A re-added code
// keeps its revoked install's identity with none of its events vouched for:
// until an authenticated contact vouches, what arrives under it is held (a
// repeat of what main took before changes nothing). An authenticated contact
// (a repair, a re-added code's new install) names the identities its
// database's outbox holds and their events, so main takes those even when it
// never heard them. At main, an event of a registered branch under an
// identity nothing vouched for is held: the engine names its record in a
// conflict.
#include "internal.hpp"

#include "shared/sync/storablejson.hpp"
#include "shared/sync/syncreplica.hpp"
#include "sup/convert.hpp"
#include "sup/json.hpp"
#include "sup/text.hpp"

#include <utility>
#include <vector>

namespace switchyard {

namespace {

py::object get_peer_epoch(py::handle session, py::handle peer_branch_code) {
    py::object code = st.outpostdesk.attr(n_normalize_branch_code)(peer_branch_code);
    if (!sup::truthy(code)) code = py::str("MAIN");
    py::object peer = session.attr("get")(st.SyncPeerEpoch.get(), code);
    if (peer.is_none()) {
        peer = st.SyncPeerEpoch.get()("peer_branch_code"_a = code);
        session.attr("add")(peer);
        session.attr("flush")();
    }
    return peer;
}

// The epoch fields of an event as judged: integers within an INTEGER column
// (1 .. 2^31-1 once set; 0 or absent reads as the default) and a storable
// instance uid. Anything else (infinity, 10**30, a list, a text) is refused
// with ValueError("invalid_epoch_fields") before any row is touched.
struct EventEpochs {
    py::object engine_version, instance_uid, node, restore, authority;
};

py::object epoch_int(py::handle event, const sup::Name &key, long dflt) {
    py::object v = sup::mapping_get(event, key);
    py::object n;
    try {
        n = int_reading(v, dflt);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        sup::raise_value_error("invalid_epoch_fields");
    }
    if (sup::less(n, py::int_(0)) || sup::greater(n, py::int_(2147483647L))) sup::raise_value_error("invalid_epoch_fields");
    return n;
}

EventEpochs read_epochs(py::handle event) {
    if (!PyDict_Check(event.ptr())) sup::raise_value_error("invalid_epoch_fields");
    EventEpochs out;
    out.engine_version = epoch_int(event, n_engine_version, 1);
    py::object uid = sup::mapping_get(event, n_node_instance_uid);
    if (!uid.is_none() && !PyUnicode_Check(uid.ptr())) sup::raise_value_error("invalid_epoch_fields");
    if (!branchsync::storable_json(uid, 1)) sup::raise_value_error("invalid_epoch_fields");
    out.instance_uid = uid;
    out.node = epoch_int(event, n_node_epoch, 0);
    out.restore = epoch_int(event, n_restore_epoch, 0);
    out.authority = epoch_int(event, n_authority_epoch, 0);
    return out;
}

// The identities a peer was repaired from (an accepted repair replaces the
// machine's identity, the database restored onto the new machine still holds
// events stamped with the old one): [{"node_instance_uid", "node_epoch"}, ...]
// in the settings store, one key per peer. A re-added code (outpostdesk's
// add_branch) adds its revoked install's identity.
py::object repaired_identities_key(py::handle peer) {
    return sup::steal(PyUnicode_FromFormat("enterprise.v19.repaired_identities.%S",
                                           sup::getattr(peer, "peer_branch_code").ptr()));
}

py::list repaired_identities(py::handle session, py::handle peer) {
    py::object text = setting_text(session, repaired_identities_key(peer), py::str("[]"));
    try {
        py::object doc = sup::json_loads(text);
        if (PyList_Check(doc.ptr())) return py::reinterpret_borrow<py::list>(doc);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::list();  // an unreadable history admits nothing
}

// The stored list's version: a new uuid written beside the list at each
// change of it, in the same transaction.
py::object repaired_identities_version_key(py::handle peer) {
    return sup::steal(PyUnicode_FromFormat("enterprise.v19.repaired_identities_version.%S",
                                           sup::getattr(peer, "peer_branch_code").ptr()));
}

// The lookup form of a peer's earlier identities: {uid: [(node epoch or None,
// its vouched event uids as a set, or None for every event), ...]}. It is
// kept per version of the stored list, so an event under an earlier identity
// is judged without reading and parsing the list (one uid per event vouched
// for, thousands after a long offline spell) again: one small read per event.
py::dict build_identity_lookup(py::handle known) {
    py::dict out;
    for (py::handle entry : known) {
        if (!PyDict_Check(entry.ptr())) continue;
        py::object uid = sup::mapping_get(entry, n_node_instance_uid);
        if (!PyUnicode_Check(uid.ptr())) continue;
        py::object key = sup::strip(uid);
        py::object forms = sup::mapping_get(out, key);
        if (forms.is_none()) {
            forms = py::list();
            out[key] = forms;
        }
        py::object node = sup::mapping_get(entry, n_node_epoch);
        if (!PyLong_CheckExact(node.ptr())) node = py::none();  // known, but takes no event
        py::object events = sup::mapping_get(entry, "event_uids");
        py::object vouched = py::none();
        if (!events.is_none()) vouched = PyList_Check(events.ptr()) ? py::object(py::set(events)) : py::object(py::set());
        forms.attr("append")(py::make_tuple(node, vouched));
    }
    return out;
}

py::dict identity_lookup(py::handle session, py::handle peer) {
    py::object version = setting_text(session, repaired_identities_version_key(peer), py::str(""));
    py::dict cache = st.identity_lookups.obj();
    if (sup::truthy(version)) {
        py::object held = sup::mapping_get(cache, version);
        if (!held.is_none()) return held;
    }
    py::dict lookup = build_identity_lookup(repaired_identities(session, peer));
    if (sup::truthy(version)) {
        if (py::len(cache) >= 64) cache.clear();
        cache[version] = lookup;
    }
    return lookup;
}

// An earlier identity of a peer: its uid, the node epoch it had, and, when
// an authenticated contact vouched for it, the uids of the events that
// contact's outbox held of it (None: every event at or below that epoch, an
// identity main itself held before a repair or a re-add, until a contact
// names its events).
struct Earlier {
    py::object uid, node, events;
};

// Whether `entry` (a stored earlier identity) already covers `id`.
bool covers(py::handle entry, const Earlier &id) {
    if (!PyDict_Check(entry.ptr())) return false;
    py::object k = sup::mapping_get(entry, n_node_instance_uid);
    py::object n = sup::mapping_get(entry, n_node_epoch);
    if (!PyUnicode_Check(k.ptr()) || !PyLong_CheckExact(n.ptr()) || !sup::equals(sup::strip(k), sup::strip(id.uid)) ||
        sup::less(n, id.node))
        return false;
    py::object held = sup::mapping_get(entry, "event_uids");
    if (held.is_none()) return true;
    if (id.events.is_none() || !PyList_Check(held.ptr())) return false;
    py::set have(held);
    for (py::handle e : id.events)
        if (!have.contains(e)) return false;
    return true;
}

void remember_identities(py::handle session, py::handle peer, const std::vector<Earlier> &ids) {
    py::list known = repaired_identities(session, peer);
    bool changed = false;
    for (const Earlier &id : ids) {
        // named events replace "every event" of the identity
        if (!id.events.is_none()) {
            py::list narrowed;
            for (py::handle entry : known) {
                bool every = PyDict_Check(entry.ptr()) && sup::mapping_get(entry, "event_uids").is_none() &&
                             PyUnicode_Check(sup::mapping_get(entry, n_node_instance_uid).ptr()) &&
                             sup::equals(sup::strip(sup::mapping_get(entry, n_node_instance_uid)), sup::strip(id.uid));
                if (every)
                    changed = true;
                else
                    narrowed.append(entry);
            }
            known = narrowed;
        }
        bool held = false;
        for (py::handle entry : known)
            if (covers(entry, id)) {
                held = true;
                break;
            }
        if (held) continue;
        py::dict entry("node_instance_uid"_a = id.uid, "node_epoch"_a = id.node);
        // an entry without event_uids covers every event of the identity (see covers)
        if (!id.events.is_none()) entry["event_uids"] = id.events;
        known.append(entry);
        changed = true;
    }
    if (changed) {
        set_setting(session, repaired_identities_key(peer), json_sorted(known));
        set_setting(session, repaired_identities_version_key(peer), py::str(sup::uuid4_text()));
    }
}

void remember_repaired_identity(py::handle session, py::handle peer) {
    remember_identities(session, peer,
                        {{sup::str_or_empty(sup::getattr(peer, n_node_instance_uid)),
                          sup::int_or_zero(sup::getattr(peer, n_node_epoch)), py::none()}});
}

// A re-added code's revoked install: known, with none of its events vouched
// for. What main held of it before the revoke it holds still (a repeat of such
// an event changes nothing); whatever else reaches main under that identity
// waits, held and named, until an authenticated contact vouches for it (the
// new install naming it among its earlier identities, or the same install
// pairing again, whose events are then its own).
void remember_revoked_identity(py::handle session, py::handle peer) {
    remember_identities(session, peer,
                        {{sup::str_or_empty(sup::getattr(peer, n_node_instance_uid)),
                          sup::int_or_zero(sup::getattr(peer, n_node_epoch)), py::list()}});
}

// The earlier identities an authenticated contact (a repair, the first
// contact of a re-added code's new install) vouches for: its
// "earlier_identities", [{"node_instance_uid": text, "node_epoch": int,
// "event_uids": [text, ...]}, ...], the identities that stamped the outbox of
// the database it runs on and the events it holds of each (`earlier_identities`
// of the sender). Only those events are the node's older history: what the
// earlier install makes afterwards (a machine not wiped, a stolen one, a copy
// of it) is no history of this node. An entry of any other form is left out,
// and so is the contact's own uid; at most 64 are read.
std::vector<Earlier> vouched_identities(py::handle event, py::handle own_uid) {
    std::vector<Earlier> out;
    py::object given = sup::mapping_get(event, "earlier_identities");
    if (!PyList_Check(given.ptr())) return out;
    py::object own = sup::stripped_str_or_empty(own_uid);
    for (py::handle entry : given) {
        if (out.size() >= 64) break;
        if (!PyDict_Check(entry.ptr())) continue;
        py::object uid = sup::mapping_get(entry, n_node_instance_uid);
        py::object node = sup::mapping_get(entry, n_node_epoch);
        if (!PyUnicode_CheckExact(uid.ptr()) || !PyLong_CheckExact(node.ptr())) continue;
        if (!branchsync::storable_json(uid, 1)) continue;
        py::object text = sup::truncate(sup::strip(uid), 36);
        if (!sup::truthy(text) || sup::equals(text, own)) continue;
        if (sup::less(node, py::int_(1)) || sup::greater(node, py::int_(2147483647L))) continue;
        py::object given_events = sup::mapping_get(entry, "event_uids");
        if (!PyList_Check(given_events.ptr())) continue;
        py::list events;
        bool sound = true;
        for (py::handle e : given_events) {
            if (!PyUnicode_CheckExact(e.ptr()) || !sup::truthy(e) || !branchsync::storable_json(e, 1)) {
                sound = false;
                break;
            }
            events.append(e);
        }
        if (!sound) continue;
        out.push_back({text, node, events});
    }
    return out;
}

bool vouches_for(const std::vector<Earlier> &ids, py::handle uid, py::handle node) {
    py::object held = sup::stripped_str_or_empty(uid);
    if (!sup::truthy(held)) return false;
    for (const Earlier &id : ids)
        if (sup::equals(id.uid, held) && !sup::greater(sup::int_or_zero(node), id.node)) return true;
    return false;
}

// Whether an event stamped with another identity than the peer's was stamped
// by one the peer was repaired from, at or before the node epoch it had then
// (and, for an identity a contact vouched for, one of the events it named).
bool from_repaired_identity(py::handle session, py::handle peer, const EventEpochs &epochs, py::handle event_uid) {
    py::object uid = sup::stripped_str_or_empty(epochs.instance_uid);
    if (!sup::truthy(uid) || sup::equals(uid, sup::stripped_str_or_empty(sup::getattr(peer, n_node_instance_uid))))
        return false;
    py::object forms = sup::mapping_get(identity_lookup(session, peer), uid);
    if (forms.is_none()) return false;
    for (py::handle form : forms) {
        py::handle node = PyTuple_GET_ITEM(form.ptr(), 0), events = PyTuple_GET_ITEM(form.ptr(), 1);
        if (node.is_none() || sup::greater(epochs.node, node)) continue;
        if (events.is_none()) return true;
        int has = PySet_Contains(events.ptr(), event_uid.ptr());
        if (has < 0) PyErr_Clear();  // an unhashable uid is none of them
        if (has == 1) return true;
    }
    return false;
}

// Whether an event's identity, other than the peer's own, is one of the
// peer's earlier identities at all (whatever it vouched for of it).
bool from_known_identity(py::handle session, py::handle peer, const EventEpochs &epochs) {
    py::object uid = sup::stripped_str_or_empty(epochs.instance_uid);
    if (!sup::truthy(uid) || sup::equals(uid, sup::stripped_str_or_empty(sup::getattr(peer, n_node_instance_uid))))
        return false;
    return !sup::mapping_get(identity_lookup(session, peer), uid).is_none();
}

// A copy held here for a sender that a re-added code's new install has not
// confirmed yet: kept as it was when the code was revoked, its node epoch set
// to this mark. The new install's epochs start again and say nothing of the
// old install's, so the copies the old one had not confirmed after its restore
// or repair stay listed under the mark until the new install sends them again
// (any epochs it sends are past the mark) or a newer revision rewrites them.
constexpr long kUnconfirmedAtReadd = -1;

// The clinical and financial copies held for `peer` that it has not confirmed
// since it restored an older database or was repaired from one: those last
// written under an older (node epoch, restore epoch) pair than the one now
// accepted from it, and those marked when its code was added again. Copies
// whose epochs were never recorded (restore epoch 0) are not judged.
template <class Fn>
void for_each_unconfirmed(py::handle session, py::handle peer, Fn fn) {
    py::object code = sup::getattr(peer, "peer_branch_code");
    py::object node = sup::int_or_zero(sup::getattr(peer, n_node_epoch));
    py::object restore = sup::int_or_zero(sup::getattr(peer, n_restore_epoch));
    bool identified = sup::truthy(sup::getattr(peer, n_node_instance_uid));
    for (auto [prefix, model] : {std::pair{"clinical_", st.ClinicalRecordReplica.get()},
                                 std::pair{"financial_", st.FinancialRecordReplica.get()}}) {
        py::object held_node = model.attr(n_node_epoch.get());
        py::object held_restore = model.attr(n_restore_epoch.get());
        py::object marked = sup::sql_eq(held_node, py::int_(kUnconfirmedAtReadd));
        py::object which = marked;
        if (identified)
            which = st.or_.get()(
                marked, st.and_.get()(held_node.attr("__gt__")(0), held_node.attr("__lt__")(node)),
                st.and_.get()(st.or_.get()(sup::sql_eq(held_node, py::int_(0)), sup::sql_eq(held_node, node)),
                              held_restore.attr("__lt__")(restore)));
        py::object stmt = sup::where(st.select.get()(model), {sup::sql_eq(model.attr("owner_branch_code"), code),
                                                              held_restore.attr("__gt__")(0), which})
                              .attr("order_by")(model.attr("id"));
        for (py::handle row : sup::all(session, stmt)) fn(prefix, row);
    }
}

// A re-added code main never heard from (no identity in its peer row) has
// no identity to hold its revoked install's work against: until its install
// pairs (an authenticated contact), a first contact under any identity is
// held and named, never taken as the code's identity. The mark lives in the
// settings store, one key per code.
py::object awaiting_pairing_key(py::handle code) {
    return sup::steal(PyUnicode_FromFormat("enterprise.v19.awaiting_pairing.%S", code.ptr()));
}

// A re-added code (outpostdesk's add_branch): the identity its peer row
// holds joins the identities it was repaired from, the copies it had not
// confirmed are marked so that they stay listed, and the row starts again as
// a peer never seen.
py::object forget_peer_identity(py::handle session, py::handle peer_branch_code) {
    py::object code = st.outpostdesk.attr(n_normalize_branch_code)(peer_branch_code);
    if (!sup::truthy(code)) return py::none();
    py::object peer = session.attr("get")(st.SyncPeerEpoch.get(), code);
    bool heard = !peer.is_none() && sup::truthy(sup::getattr(peer, n_node_instance_uid));
    if (!heard) set_setting(session, awaiting_pairing_key(code), py::str("true"));
    if (peer.is_none()) return py::none();
    if (heard) remember_revoked_identity(session, peer);
    for_each_unconfirmed(session, peer, [&](const char *, py::handle row) {
        sup::setattr(row, n_node_epoch, py::int_(kUnconfirmedAtReadd));
        session.attr("add")(row);
    });
    sup::setattr(peer, n_node_instance_uid, py::str(""));
    for (const char *key : kEpochKeys) sup::setattr(peer, key, py::int_(0));
    sup::setattr(peer, "last_decision", py::str("branch_readded"));
    sup::setattr(peer, "updated_at", now());
    session.attr("add")(peer);
    return py::none();
}

// The records a sender that restored an older database (or was repaired from
// one) may have lost: the copies for_each_unconfirmed finds, which it has not
// sent again since (a repeat of the copy, or a newer revision, confirms it).
// `branch_code` limits the list to one sender.
py::list records_unconfirmed_after_restore(py::handle session, py::handle branch_code) {
    py::list out;
    py::handle Peer = st.SyncPeerEpoch.get();
    py::object peers_stmt = st.select.get()(Peer).attr("order_by")(Peer.attr("peer_branch_code"));
    py::object only = st.outpostdesk.attr(n_normalize_branch_code)(branch_code);
    for (py::handle peer : sup::all(session, peers_stmt)) {
        py::object code = sup::getattr(peer, "peer_branch_code");
        if (sup::truthy(only) && !sup::equals(code, only)) continue;
        for_each_unconfirmed(session, peer, [&](const char *prefix, py::handle row) {
            py::object kind = sup::getattr(row, "entity_type");
            out.append(py::dict("branch_code"_a = code,
                                "entity"_a = sup::steal(PyUnicode_FromFormat("%s%S", prefix, kind.ptr())),
                                "entity_id"_a = sup::getattr(row, "id"), "global_uid"_a = sup::getattr(row, "global_uid"),
                                "patient_uid"_a = sup::getattr(row, "patient_uid"),
                                "revision"_a = sup::getattr(row, "revision"),
                                "node_epoch"_a = sup::getattr(row, n_node_epoch),
                                "restore_epoch"_a = sup::getattr(row, n_restore_epoch)));
        });
    }
    return out;
}

// The identities other than this server's own now that stamped the outbox of
// the database it runs on (a machine replaced from a copy, an install made
// again over the same data): [{"node_instance_uid", "node_epoch",
// "event_uids"}, ...], by uid, each at the highest node epoch its events
// carry, with the uids of its events the outbox holds. A repair or the first
// contact of a re-added code's new install sends them as its
// "earlier_identities", and main takes their events as this node's older
// history.
py::list earlier_identities(py::handle session) {
    py::dict state = ensure_local_epoch_state();
    py::object own = sup::stripped_str_or_empty(sup::mapping_get(state, n_node_instance_uid));
    py::handle Outbox = st.SyncOutbox.get();
    py::object uid = Outbox.attr(n_node_instance_uid.get());
    py::object stmt = st.select.get()(uid, Outbox.attr(n_node_epoch.get()), Outbox.attr("event_uid"))
                          .attr("where")(uid.attr("isnot")(py::none()))
                          .attr("order_by")(uid, Outbox.attr("id"));
    py::dict by_uid;
    py::list out;
    for (py::handle row : session.attr("execute")(stmt).attr("all")()) {
        py::object text = sup::stripped_str_or_empty(sup::steal(PySequence_GetItem(row.ptr(), 0)));
        py::object node = sup::steal(PySequence_GetItem(row.ptr(), 1));
        py::object event_uid = sup::steal(PySequence_GetItem(row.ptr(), 2));
        if (!sup::truthy(text) || sup::equals(text, own) || !PyLong_Check(node.ptr()) || sup::less(node, py::int_(1)))
            continue;
        py::object entry = sup::mapping_get(by_uid, text);
        if (entry.is_none()) {
            entry = py::dict("node_instance_uid"_a = text, "node_epoch"_a = node, "event_uids"_a = py::list());
            by_uid[text] = entry;
            out.append(entry);
        }
        if (sup::greater(node, sup::mapping_get(entry, n_node_epoch))) entry[n_node_epoch.get()] = node;
        if (PyUnicode_Check(event_uid.ptr()) && sup::truthy(event_uid)) entry["event_uids"].attr("append")(event_uid);
    }
    return out;
}

py::dict result(const char *reason, bool legacy) {
    py::dict out("accepted"_a = true, "reason"_a = reason, "legacy"_a = legacy);
    return out;
}

py::object accept_inbound_epoch(py::handle session, py::handle source_branch_code, py::handle event,
                                py::handle event_uid, py::handle allow_repair) {
    // texts that cannot be stored are refused before anything is written
    if (!branchsync::storable_json(source_branch_code, 1) || !branchsync::storable_json(event_uid, 1))
        sup::raise_value_error("sync_sender_unstorable");
    branchsync::note_held_event(session, py::none(), py::none());
    EventEpochs epochs = read_epochs(event);
    if (sup::less(epochs.engine_version, G("V19_ENGINE_VERSION"))) {
        if (setting_bool(session, py::str("enterprise.v19.legacy_fallback.enabled"), true))
            return result("legacy_fallback", true);
        sup::raise_value_error("legacy_sync_engine_disabled");
    }
    if (!setting_bool(session, py::str("enterprise.v19.epoch_enforcement.enabled"), true))
        return result("epoch_enforcement_disabled", false);

    // at main, only a registered branch is judged: no peer row stands for an
    // unknown sender (the engine's apply refuses its event with a conflict)
    bool at_main = sup::truthy(st.outpostdesk.attr("is_main")());
    py::object code = st.outpostdesk.attr(n_normalize_branch_code)(source_branch_code);
    if (at_main && (!sup::truthy(code) || !branchsync::sender_known_at_main(session, st.select.get(), code))) {
        py::dict out("accepted"_a = false, "reason"_a = "unknown_sender", "legacy"_a = false, "advanced"_a = false);
        return out;
    }

    py::object peer = get_peer_epoch(session, source_branch_code);
    py::object decision = G("epoch_decision")("stored_instance_uid"_a = sup::getattr(peer, n_node_instance_uid),
                                              "stored_node_epoch"_a = sup::getattr(peer, n_node_epoch),
                                              "stored_restore_epoch"_a = sup::getattr(peer, n_restore_epoch),
                                              "stored_authority_epoch"_a = sup::getattr(peer, n_authority_epoch),
                                              "supplied_instance_uid"_a = sup::mapping_get(event, n_node_instance_uid),
                                              "supplied_node_epoch"_a = sup::mapping_get(event, n_node_epoch),
                                              "supplied_restore_epoch"_a = sup::mapping_get(event, n_restore_epoch),
                                              "supplied_authority_epoch"_a = sup::mapping_get(event, n_authority_epoch),
                                              "allow_repair"_a = allow_repair);
    py::object reason = sup::getattr(decision, "reason");

    sup::setattr(peer, "last_decision", reason);
    py::object uid = text_reading(event_uid, py::str(""));
    if (!sup::truthy(uid)) uid = text_reading(sup::mapping_get(event, "event_uid"), py::str(""));
    sup::setattr(peer, "last_event_uid", sup::truncate(uid, 160));
    sup::setattr(peer, "updated_at", now());

    // An event stamped with an older (node epoch, restore epoch) pair of the
    // same node was part of a database the sender restored (or was repaired
    // from): it is taken without moving the peer's epochs, and the engine
    // judges it per record (applied where nothing newer superseded it, else
    // a conflict naming the record).
    bool stale = sup::str_eq(reason, "stale_restore_epoch") || sup::str_eq(reason, "stale_node_epoch");
    // an event of an identity an accepted repair (or a re-added code)
    // replaced, as the restored database's outbox holds them, is judged as
    // the node's older history, whatever node epoch the identity now held
    // has (a re-added code's new install starts again at 1)
    if ((sup::str_eq(reason, "split_brain_risk") || sup::str_eq(reason, "first_contact") ||
         sup::str_eq(reason, "clone_or_repair_requires_authentication")) &&
        from_repaired_identity(session, peer, epochs, uid)) {
        stale = true;
        reason = py::str("stale_node_epoch");
        sup::setattr(peer, "last_decision", reason);
    }
    bool authenticated = sup::truthy(allow_repair);
    // an event of an earlier identity of the sender that nothing vouched
    // for (a re-added code's revoked install, still at work or delivering
    // late) never takes the code's first contact nor counts as its history:
    // at main it is held, and the engine names its record (a repeat of what
    // main took before is answered from its inbox row); elsewhere it is
    // refused. Its authenticated contact is the same install pairing again,
    // and is judged as usual.
    bool identity_refusal = sup::str_eq(reason, "first_contact") || sup::str_eq(reason, "split_brain_risk") ||
                            sup::str_eq(reason, "clone_or_repair_requires_authentication");
    py::object peer_code = sup::getattr(peer, "peer_branch_code");
    bool unpaired = at_main && !stale && !authenticated && sup::str_eq(reason, "first_contact") &&
                    setting_bool(session, awaiting_pairing_key(peer_code), false);
    if (unpaired || (!stale && !authenticated && identity_refusal && from_known_identity(session, peer, epochs))) {
        reason = py::str("split_brain_risk");
        sup::setattr(peer, "last_decision", reason);
        session.attr("add")(peer);
        session.attr("flush")();
        if (!at_main) sup::raise(PyExc_ValueError, reason);
        branchsync::note_held_event(session, uid, reason);
        return py::dict("accepted"_a = false, "reason"_a = reason, "legacy"_a = false, "advanced"_a = false,
                        "held"_a = true);
    }
    // An authenticated contact (a repair, a re-added code's new install)
    // whose earlier identities name the one held here: the machine that
    // identity stands for is the contact's own earlier install (a re-added
    // code's old install took first contact with what its outbox still held),
    // so the contact is taken as that install's repair.
    std::vector<Earlier> vouched;
    if (authenticated) vouched = vouched_identities(event, epochs.instance_uid);
    bool repaired_over = false;
    if (!stale && sup::str_eq(reason, "split_brain_risk") && authenticated &&
        vouches_for(vouched, sup::getattr(peer, n_node_instance_uid), sup::getattr(peer, n_node_epoch))) {
        repaired_over = true;
        reason = py::str("node_repair_accepted");
        sup::setattr(peer, "last_decision", reason);
    }
    if (!sup::truthy(sup::getattr(decision, "accepted")) && !stale && !repaired_over) {
        session.attr("add")(peer);
        session.attr("flush")();
        // at main, an event of a registered branch under an identity nothing
        // vouched for, at a node epoch the branch is already past, can never
        // be taken: it is held, and the engine names its record for staff
        if (at_main && sup::str_eq(reason, "split_brain_risk")) {
            branchsync::note_held_event(session, uid, reason);
            return py::dict("accepted"_a = false, "reason"_a = reason, "legacy"_a = false, "advanced"_a = false,
                            "held"_a = true);
        }
        sup::raise(PyExc_ValueError, reason);
    }
    if (stale) {
        branchsync::note_older_epochs(session, uid, epochs.node, epochs.restore);
        session.attr("add")(peer);
        session.attr("flush")();
        return py::dict("accepted"_a = true, "reason"_a = reason, "legacy"_a = false, "advanced"_a = false,
                        "stale"_a = true);
    }
    branchsync::note_older_epochs(session, uid, py::none(), py::none());
    py::object advance = repaired_over ? py::object(py::bool_(true)) : sup::getattr(decision, "advance");
    py::object held_uid = sup::getattr(peer, n_node_instance_uid);
    if (sup::truthy(advance) && sup::truthy(held_uid) &&
        !sup::equals(sup::stripped_str_or_empty(held_uid),
                     sup::stripped_str_or_empty(sup::mapping_get(event, n_node_instance_uid))))
        remember_repaired_identity(session, peer);
    // what an authenticated contact vouches for is the node's older history:
    // of each identity it names, the events its outbox holds, and no others
    // (even of an identity main held: what that install makes now is no
    // history of this node)
    if (authenticated && !vouched.empty()) remember_identities(session, peer, vouched);
    // the install's pairing ends the wait of a re-added code main never heard
    if (authenticated && setting_bool(session, awaiting_pairing_key(peer_code), false))
        set_setting(session, awaiting_pairing_key(peer_code), py::str("false"));
    if (sup::truthy(advance) || !sup::truthy(held_uid)) {
        sup::setattr(peer, n_node_instance_uid,
                     sup::truncate(text_reading(sup::mapping_get(event, n_node_instance_uid), py::str("")), 36));
        for (const char *key : kEpochKeys) sup::setattr(peer, key, int_reading(sup::mapping_get(event, key), 0));
    }
    session.attr("add")(peer);

    if (at_main) {
        py::object branch = sup::first_where(session, st.select.get(), st.BranchRegistry.get(), "branch_code", code);
        if (!branch.is_none()) {
            sup::setattr(branch, n_node_instance_uid, sup::getattr(peer, n_node_instance_uid));
            for (const char *key : kEpochKeys) sup::setattr(branch, key, sup::getattr(peer, key));
            sup::setattr(branch, "updated_at", now());
            session.attr("add")(branch);
        }
    }
    session.attr("flush")();
    return py::dict("accepted"_a = true, "reason"_a = reason, "legacy"_a = false, "advanced"_a = advance);
}

}  // namespace

void register_judgement(py::module_ &m) {
    sup::def(m, "_get_peer_epoch(session, peer_branch_code)", &get_peer_epoch);
    sup::def(m, "_forget_peer_identity(session, peer_branch_code)", &forget_peer_identity);
    sup::def(m, "records_unconfirmed_after_restore(session, *, branch_code='')", &records_unconfirmed_after_restore,
             "Returns the clinical and financial copies held here for a sender (or every sender) that\n"
             "were last written under an older (node epoch, restore epoch) pair than the one now\n"
             "accepted from it and not sent again since: what a sender's restore may have lost. Each\n"
             "is {'branch_code', 'entity', 'entity_id', 'global_uid', 'patient_uid', 'revision',\n"
             "'node_epoch', 'restore_epoch'}. Raises the database's errors.");
    sup::def(m, "earlier_identities(session)", &earlier_identities,
             "Returns the other identities that stamped this database's own outbox, as a list of\n"
             "{'node_instance_uid', 'node_epoch', 'event_uids'} (the highest node epoch and the ids\n"
             "of its events still held there): what a repair or a new install's authenticated\n"
             "contact vouches for as this branch's older history. Raises the database's errors.");
    sup::def(m, "accept_inbound_epoch(session, *, source_branch_code, event, event_uid='', allow_repair=False)",
             &accept_inbound_epoch,
             "Judges an inbound event's epoch fields against the sender's peer row and records them\n"
             "(flushed, not committed). Returns {'accepted', 'reason', 'legacy', 'advanced'} (with\n"
             "'stale': True for an event of the sender's older history, taken without moving its\n"
             "epochs); 'legacy_fallback' for an older engine when allowed, 'unknown_sender' (not\n"
             "accepted) at main for an unregistered sender. Raises ValueError 'sync_sender_unstorable',\n"
             "'invalid_epoch_fields', 'legacy_sync_engine_disabled', and the refusal reason of the\n"
             "epoch decision (a clone or repair without authentication, ...); at main a split brain\n"
             "of a registered branch is held instead ('held': True, not accepted).");
}

}  // namespace switchyard
