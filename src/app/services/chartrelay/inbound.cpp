// Inbound apply: one clinical event of another server, decided here.
//
// The sender must own the record it sends. A record this server owns is
// never changed from outside: the event passes only when the contract finds
// it a repeat or older than what is held, and is otherwise an open conflict.
// A record of another branch is held as its replica, one row per entity type
// and global uid: a first event creates it, a newer revision rewrites it, a
// repeat or an older one changes nothing, and a revision gap or a second
// payload under one revision marks it "conflict" and opens a conflict row.
// Nothing is committed here; only a replica write is flushed.
#include "internal.hpp"

#include <sup/eventtime.hpp>
#include <sup/outboxrow.hpp>
#include <sup/syncconflict.hpp>

namespace chartrelay {

namespace {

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
sup::Name n_void{"void"};

py::object relation(py::handle current, py::handle incoming, bool same_payload) {
    return st.revision_relation.call("current_revision"_a = sup::int_or_zero(current), "incoming_revision"_a = incoming,
                                     "same_payload"_a = same_payload);
}

struct Inbound {
    py::handle session, event_uid, source_branch_code;
    py::object event, entity_type;

    py::str apply_conflict(py::handle entity_id, const char *kind, py::handle local_payload) {
        sup::conflict::record(session, st.select.get(), st.SyncConflict.get(), st.canonical_json.get(),
                              {py::reinterpret_borrow<py::object>(event_uid),
                               py::reinterpret_borrow<py::object>(source_branch_code),
                               sup::steal(PyUnicode_FromFormat("clinical_%S", entity_type.ptr())),
                               py::reinterpret_borrow<py::object>(entity_id), py::str(kind),
                               py::reinterpret_borrow<py::object>(local_payload), event});
        return py::str("conflict");
    }
};

// An event for a record this server owns: compared, never written.
py::str apply_to_owned(Inbound &in, py::handle local_branch, py::handle global_uid, py::handle revision,
                       py::handle payload_text) {
    py::object entity_spec = sup::steal(PyObject_GetItem(st.specs.ptr(), in.entity_type.ptr()));
    py::object model = sup::getitem(entity_spec, n_model);
    py::object local = sup::first_where(in.session, st.select.get(), model, "global_uid", global_uid);
    if (local.is_none())
        return in.apply_conflict(sup::mapping_get(in.event, n_source_record_id), "missing_owner_record",
                                 py::dict("owner_branch_code"_a = local_branch, "status"_a = "missing"));
    py::dict snapshot = record_snapshot(local, entity_spec);
    bool same = sup::equals(st.canonical_json.call(snapshot), payload_text);
    py::object word = relation(sup::getattr_or_none(local, n_revision), revision, same);
    if (sup::conflict::relation_of(word) == sup::conflict::Relation::nothing) return py::str("applied");
    py::object local_id = sup::int_or_zero(sup::getattr_or_none(local, n_id));
    return in.apply_conflict(sup::truthy(local_id) ? local_id : py::none(), "foreign_write_to_owner", snapshot);
}

py::object apply_clinical_event(py::handle session, py::handle event_uid, py::handle source_branch_code,
                                py::handle payload) {
    // 1-2. validate; the sender must be the owner (an empty sender is not tested)
    py::object event = st.validate_event_payload.call(payload);
    py::object sender = normalize_branch_code(source_branch_code);
    if (sup::truthy(sender) && !sup::equals(sender, sup::getitem(event, n_owner_branch_code)))
        sup::raise_value_error("clinical_owner_source_mismatch");

    // 3. this server's code
    Identity id = role_identity();
    py::object local_branch = id.branch_code;
    if (!id.multi_branch) {
        local_branch = normalize_branch_code(id.branch_code);
        if (!sup::truthy(local_branch)) local_branch = py::reinterpret_borrow<py::object>(n_legacy.get());
    }

    // 4. the event's record and its hash
    Inbound in{session, event_uid, source_branch_code, event, sup::getitem(event, n_entity_type)};
    py::object owner = sup::getitem(event, n_owner_branch_code);
    py::object global_uid = sup::getitem(event, n_global_uid);
    py::object revision = sup::to_int(sup::getitem(event, n_revision));
    sup::outbox::Payload text = sup::outbox::canonical_payload(st.canonical_json.get(), sup::getitem(event, n_record));

    // 5. a record owned here
    if (sup::equals(owner, local_branch)) return apply_to_owned(in, local_branch, global_uid, revision, text.text);

    // 6. another branch's record: its replica
    py::object Replica = st.ClinicalRecordReplica.obj();
    py::object found = sup::first(
        session, sup::where(st.select.call(Replica), {sup::sql_eq(Replica.attr("entity_type"), in.entity_type),
                                                      sup::sql_eq(Replica.attr("global_uid"), global_uid)}));
    py::object replica = found;
    if (!found.is_none()) {
        py::object stored_hash = sup::str_or_empty(sup::getattr_or_none(found, n_payload_hash));
        py::object word = relation(sup::getattr_or_none(found, n_revision), revision, sup::equals(stored_hash, text.hash));
        sup::conflict::Relation r = sup::conflict::relation_of(word);
        if (r == sup::conflict::Relation::nothing) return py::str("applied");
        if (r != sup::conflict::Relation::newer) {
            sup::setattr(found, n_state, py::str("conflict"));
            sup::setattr(found, n_updated_at, utc_now());
            session.attr("add")(found);
            const char *kind = r == sup::conflict::Relation::gap ? "revision_gap" : "same_revision_different_payload";
            return in.apply_conflict(sup::getattr_or_none(found, n_id), kind, sup::conflict::replica_side(found));
        }
    } else {
        replica = Replica("entity_type"_a = in.entity_type, "global_uid"_a = global_uid,
                          "patient_uid"_a = sup::getitem(event, n_patient_uid), "owner_branch_code"_a = owner,
                          "origin_branch_code"_a = sup::getitem(event, n_origin_branch_code));
    }

    // 7. write the replica
    py::object occurred = sup::event_time_utc(sup::mapping_get(event, n_occurred_at_utc));
    py::object operation = sup::getitem(event, n_operation);
    bool voided = sup::equals(operation, n_void.get());
    py::object now = utc_now();
    sup::setattr(replica, n_patient_uid, sup::getitem(event, n_patient_uid));
    sup::setattr(replica, n_owner_branch_code, owner);
    sup::setattr(replica, n_origin_branch_code, sup::getitem(event, n_origin_branch_code));
    sup::setattr(replica, n_revision, revision);
    sup::setattr(replica, n_operation, operation);
    sup::setattr(replica, n_state, py::str(voided ? "voided" : "active"));
    sup::setattr(replica, n_source_record_id, sup::mapping_get(event, n_source_record_id));
    sup::sync::copy_source_texts(replica, event);
    sup::setattr(replica, "occurred_at_utc", occurred);
    sup::setattr(replica, n_payload_hash, text.hash);
    sup::setattr(replica, "payload_json", text.text);
    sup::setattr(replica, "sync_event_uid", event_uid);
    sup::setattr(replica, n_updated_at, now);
    sup::setattr(replica, "tombstone_at", voided ? now : py::none());
    session.attr("add")(replica);
    session.attr("flush")();
    return py::str("applied");
}

py::object record_conflict_fn(py::handle session, py::handle event_uid, py::handle source_branch_code,
                              py::handle entity, py::handle entity_id, py::handle kind, py::handle local_payload,
                              py::handle remote_payload) {
    auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    sup::conflict::record(session, st.select.get(), st.SyncConflict.get(), st.canonical_json.get(),
                          {own(event_uid), own(source_branch_code), own(entity), own(entity_id), own(kind),
                           own(local_payload), own(remote_payload)});
    return py::none();
}

}  // namespace

void register_inbound(py::module_ &m) {
    sup::def(m, "apply_clinical_event(session, *, event_uid, source_branch_code, payload)", &apply_clinical_event);
    sup::def(m,
             "_record_conflict(session, *, event_uid, source_branch_code, entity, entity_id, kind, local_payload, "
             "remote_payload)",
             &record_conflict_fn);
}

}  // namespace chartrelay
