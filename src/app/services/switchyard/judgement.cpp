// Judging the epoch fields of inbound events against each sender's peer row.
#include "internal.hpp"

namespace switchyard {

namespace {

py::object get_peer_epoch(py::handle session, py::handle peer_branch_code) {
    py::object code = st.outpostdesk.attr("normalize_branch_code")(peer_branch_code);
    if (!sup::truthy(code)) code = py::str("MAIN");
    py::object peer = session.attr("get")(st.SyncPeerEpoch.get(), code);
    if (peer.is_none()) {
        peer = st.SyncPeerEpoch.get()("peer_branch_code"_a = code);
        session.attr("add")(peer);
        session.attr("flush")();
    }
    return peer;
}

py::dict result(const char *reason, bool legacy) {
    py::dict out("accepted"_a = true, "reason"_a = reason, "legacy"_a = legacy);
    return out;
}

py::object accept_inbound_epoch(py::handle session, py::handle source_branch_code, py::handle event,
                                py::handle event_uid, py::handle allow_repair) {
    py::object engine_version = int_reading(sup::mapping_get(event, "engine_version"), 1);
    if (sup::less(engine_version, G("V19_ENGINE_VERSION"))) {
        if (setting_bool(session, py::str("enterprise.v19.legacy_fallback.enabled"), true))
            return result("legacy_fallback", true);
        sup::raise_value_error("legacy_sync_engine_disabled");
    }
    if (!setting_bool(session, py::str("enterprise.v19.epoch_enforcement.enabled"), true))
        return result("epoch_enforcement_disabled", false);

    py::object peer = get_peer_epoch(session, source_branch_code);
    py::object decision = G("epoch_decision")("stored_instance_uid"_a = sup::getattr(peer, "node_instance_uid"),
                                              "stored_node_epoch"_a = sup::getattr(peer, "node_epoch"),
                                              "stored_restore_epoch"_a = sup::getattr(peer, "restore_epoch"),
                                              "stored_authority_epoch"_a = sup::getattr(peer, "authority_epoch"),
                                              "supplied_instance_uid"_a = sup::mapping_get(event, "node_instance_uid"),
                                              "supplied_node_epoch"_a = sup::mapping_get(event, "node_epoch"),
                                              "supplied_restore_epoch"_a = sup::mapping_get(event, "restore_epoch"),
                                              "supplied_authority_epoch"_a = sup::mapping_get(event, "authority_epoch"),
                                              "allow_repair"_a = allow_repair);
    py::object reason = sup::getattr(decision, "reason");

    sup::setattr(peer, "last_decision", reason);
    py::object uid = text_reading(event_uid, py::str(""));
    if (!sup::truthy(uid)) uid = text_reading(sup::mapping_get(event, "event_uid"), py::str(""));
    sup::setattr(peer, "last_event_uid", sup::truncate(uid, 160));
    sup::setattr(peer, "updated_at", now());

    if (!sup::truthy(sup::getattr(decision, "accepted"))) {
        session.attr("add")(peer);
        session.attr("flush")();
        sup::raise(PyExc_ValueError, reason);
    }
    py::object advance = sup::getattr(decision, "advance");
    if (sup::truthy(advance) || !sup::truthy(sup::getattr(peer, "node_instance_uid"))) {
        sup::setattr(peer, "node_instance_uid",
                     sup::truncate(text_reading(sup::mapping_get(event, "node_instance_uid"), py::str("")), 36));
        for (const char *key : kEpochKeys) sup::setattr(peer, key, int_reading(sup::mapping_get(event, key), 0));
    }
    session.attr("add")(peer);

    if (sup::truthy(st.outpostdesk.attr("is_main")())) {
        py::object code = st.outpostdesk.attr("normalize_branch_code")(source_branch_code);
        py::object branch = sup::first_where(session, st.select.get(), st.BranchRegistry.get(), "branch_code", code);
        if (!branch.is_none()) {
            sup::setattr(branch, "node_instance_uid", sup::getattr(peer, "node_instance_uid"));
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
    sup::def(m, "accept_inbound_epoch(session, *, source_branch_code, event, event_uid='', allow_repair=False)",
             &accept_inbound_epoch);
}

}  // namespace switchyard
