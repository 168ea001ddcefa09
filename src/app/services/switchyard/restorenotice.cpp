// The restore notice: a branch that restored an older database tells main
// so, with the records the restored database holds.
//
// The restore epoch lives in the epoch file and moves with no database
// session; main learns of it only from an event stamped after it. A restore
// followed by no clinic work stamps nothing, so the restore itself writes one
// outbox event (entity "epoch_restore_notice") stamped with the new epochs,
// sent like any other. Main's epoch judgement of it advances the branch's
// peer row; its apply confirms each copy held for the branch under older
// epochs that the notice lists at the same revision, and the copies it does
// not list are the records the branch lost: records_unconfirmed_after_restore
// names them until the branch sends them again.
#include "internal.hpp"

#include "shared/sync/outboxrow.hpp"
#include "shared/sync/syncconflict.hpp"
#include "shared/sync/syncrecord.hpp"
#include "shared/sync/syncreplica.hpp"
#include "sup/digest.hpp"
#include "sup/json.hpp"

namespace switchyard {

namespace {

constexpr const char *kNoticeEntity = "epoch_restore_notice";

// [[entity type, global uid, revision], ...] of the rows `code` owns among an
// engine's captured models
py::list owned_records(py::handle session, py::handle engine, py::handle code) {
    py::list out;
    py::object specs = engine.attr("_MODEL_SPECS");
    for (py::handle entity_type : specs) {
        py::object spec = sup::steal(PyObject_GetItem(specs.ptr(), entity_type.ptr()));
        py::object model = sup::getitem(spec, "model");
        py::object uid = model.attr("global_uid");
        py::object stmt = st.select.get()(uid, model.attr("revision"))
                              .attr("where")(sup::sql_eq(model.attr("owner_branch_code"), code), uid.attr("isnot")(py::none()))
                              .attr("order_by")(model.attr("id"));
        py::object rows = session.attr("execute")(stmt).attr("all")();
        for (py::handle row : rows) {
            py::object global_uid = sup::steal(PySequence_GetItem(row.ptr(), 0));
            py::object revision = sup::int_or_zero(sup::steal(PySequence_GetItem(row.ptr(), 1)));
            out.append(py::make_tuple(entity_type, global_uid, revision));
        }
    }
    return out;
}

py::object record_restore_notice(py::handle session) {
    branchsync::Identity id = branchsync::role_identity(st.outpostdesk.get(), st.outpostdesk.attr(n_normalize_branch_code));
    if (!id.multi_branch || !sup::equals(id.role, st.outpostdesk.attr("ROLE_BRANCH"))) return py::none();
    py::dict epochs = ensure_local_epoch_state();
    py::dict payload("branch_code"_a = id.branch_code, "restore_epoch"_a = epochs[n_restore_epoch.get()],
                     "clinical"_a = owned_records(session, st.chartrelay.get(), id.branch_code),
                     "financial"_a = owned_records(session, st.coinrelay.get(), id.branch_code));
    py::str text = json_sorted(payload);
    branchsync::outbox::Event ev;
    ev.event_uid = branchsync::outbox::event_uid("v19-");
    ev.branch_code = id.branch_code;
    ev.origin_branch_code = id.branch_code;
    ev.target_branch_code = py::str("");
    ev.sequence_no = py::none();
    ev.entity = py::str(kNoticeEntity);
    ev.entity_id = py::none();
    ev.global_uid = py::none();
    ev.event_type = py::str("restore_notice");
    ev.operation = py::str("restore");
    ev.payload = text;
    ev.payload_hash = sup::sha256_hex(text);
    ev.schema_version = py::int_(1);
    ev.base_revision = py::none();
    ev.engine_version = G("V19_ENGINE_VERSION");
    ev.shadow_only = py::bool_(false);
    ev.status = py::str("pending");
    py::object row = branchsync::outbox::build_row(st.SyncOutbox.get(), ev);
    G("stamp_outbox")(row);
    session.attr("add")(row);
    return row;
}

// {(entity type, global uid, revision)} of a notice's list, or a ValueError
// "restore_notice_invalid" for anything but a list of [text, text, integer]
py::set listed(py::handle payload, const char *key) {
    py::object given = sup::mapping_get(payload, key);
    if (!PyList_Check(given.ptr())) sup::raise_value_error("restore_notice_invalid");
    py::set out;
    for (py::handle entry : given) {
        if (!PyList_Check(entry.ptr()) || PyList_GET_SIZE(entry.ptr()) != 3) sup::raise_value_error("restore_notice_invalid");
        py::handle kind = PyList_GET_ITEM(entry.ptr(), 0), uid = PyList_GET_ITEM(entry.ptr(), 1),
                   revision = PyList_GET_ITEM(entry.ptr(), 2);
        if (!PyUnicode_CheckExact(kind.ptr()) || !PyUnicode_CheckExact(uid.ptr()) || !PyLong_CheckExact(revision.ptr()))
            sup::raise_value_error("restore_notice_invalid");
        out.add(py::make_tuple(kind, uid, revision));
    }
    return out;
}

py::str notice_conflict(py::handle session, py::handle event_uid, py::handle sender, const char *kind,
                        py::handle local, py::handle payload) {
    branchsync::conflict::record(session, st.select.get(), st.SyncConflict.get(), st.json_dumps.get(),
                                 {py::reinterpret_borrow<py::object>(event_uid), py::reinterpret_borrow<py::object>(sender),
                                  py::str(kNoticeEntity), py::none(), py::str(kind),
                                  py::reinterpret_borrow<py::object>(local), py::reinterpret_borrow<py::object>(payload)});
    return py::str("conflict");
}

py::object apply_restore_notice(py::handle session, py::handle event_uid, py::handle source_branch_code,
                                py::handle payload) {
    if (!sup::truthy(st.outpostdesk.attr("is_main")())) return py::str("applied");
    py::object sender = st.outpostdesk.attr(n_normalize_branch_code)(source_branch_code);
    if (branchsync::sender_revoked(session, st.select.get(), sender))
        return notice_conflict(session, event_uid, sender, "revoked_sender", branchsync::revoked_side(sender), payload);
    if (!sup::truthy(sender) || !branchsync::sender_known_at_main(session, st.select.get(), sender))
        return notice_conflict(session, event_uid, sender, "unknown_sender",
                               py::dict("branch_code"_a = sender, "status"_a = "unknown"), payload);
    py::object held = branchsync::held_event_reason(session, event_uid);
    if (!held.is_none()) {
        branchsync::reopen_held_conflict(session, st.select.get(), st.SyncConflict.get(), event_uid);
        return notice_conflict(session, event_uid, sender, "split_brain_risk", branchsync::held_side(sender, held),
                               payload);
    }
    if (!PyDict_Check(payload.ptr())) sup::raise_value_error("restore_notice_invalid");
    py::set clinical = listed(payload, "clinical");
    py::set financial = listed(payload, "financial");
    // a notice held before its sender's pairing vouched for it is taken now
    branchsync::release_held_conflict(session, st.select.get(), st.SyncConflict.get(), event_uid, now());
    // a notice of the sender's older history tells nothing of what it holds now
    if (branchsync::judged_older(session, event_uid)) return py::str("applied");
    py::object peer = session.attr("get")(st.SyncPeerEpoch.get(), sender);
    if (peer.is_none()) return py::str("applied");
    py::object node = sup::int_or_zero(sup::getattr(peer, n_node_epoch));
    py::object restore = sup::int_or_zero(sup::getattr(peer, n_restore_epoch));
    for (auto [model, records] : {std::pair{st.ClinicalRecordReplica.get(), clinical},
                                  std::pair{st.FinancialRecordReplica.get(), financial}}) {
        py::object held_restore = model.attr(n_restore_epoch.get());
        py::object stmt = sup::where(st.select.get()(model), {sup::sql_eq(model.attr("owner_branch_code"), sender),
                                                              held_restore.attr("__gt__")(0)});
        for (py::handle replica : sup::all(session, stmt)) {
            py::object was_node = sup::int_or_zero(sup::getattr(replica, n_node_epoch));
            py::object was_restore = sup::int_or_zero(sup::getattr(replica, n_restore_epoch));
            // held under the epochs now, or newer: nothing to confirm
            bool older = sup::less(was_node, node) || (sup::equals(was_node, node) && sup::less(was_restore, restore));
            if (!older) continue;
            py::tuple key = py::make_tuple(sup::getattr(replica, "entity_type"), sup::getattr(replica, "global_uid"),
                                           sup::int_or_zero(sup::getattr(replica, "revision")));
            if (!records.contains(key)) continue;
            sup::setattr(replica, n_node_epoch, node);
            sup::setattr(replica, n_restore_epoch, restore);
            session.attr("add")(replica);
        }
    }
    session.attr("flush")();
    return py::str("applied");
}

}  // namespace

void register_restore_notice(py::module_ &m) {
    sup::def(m, "record_restore_notice(session)", &record_restore_notice,
             "At a branch, adds to the session (not flushed, not committed) the outbox event that tells\n"
             "main this server restored an older database: entity 'epoch_restore_notice', stamped\n"
             "with the epochs now, listing [entity type, global uid, revision] of every clinical and\n"
             "financial record the branch owns in the restored database. The restore calls it after\n"
             "raising the restore epoch, before its commit. Returns the row, or None on a server that\n"
             "is not a branch. Raises OSError for the epoch file and the database's errors.");
    sup::def(m, "apply_restore_notice(session, *, event_uid, source_branch_code, payload)", &apply_restore_notice,
             "Takes a branch's restore notice at main (after its epoch judgement): every copy held for\n"
             "the branch under older epochs that the notice lists at the same revision is confirmed\n"
             "under the branch's epochs now; the others stay listed by\n"
             "records_unconfirmed_after_restore. A revoked, unknown or held sender is a conflict and\n"
             "changes nothing; elsewhere than main nothing changes. Returns 'applied' or 'conflict'.\n"
             "Raises ValueError 'restore_notice_invalid' and the database's errors.");
}

}  // namespace switchyard
