// Inbound apply of another server's money event. The sender must own the
// record. A record owned here is compared with the event and never changed:
// a repeat or an older copy is taken silently, anything else is a conflict.
// A record owned elsewhere is held as a read-only replica, one per entity
// type and global uid, rewritten by each newer revision; a revision gap or a
// second payload under one revision marks it "conflict" and opens a
// conflict row. Every event taken on the replica path (written, or found to
// repeat or predate the replica) leaves one ledger entry per event uid.
// Nothing is committed; the session is flushed only after a replica write.
#include "internal.hpp"

#include <sup/eventtime.hpp>
#include <sup/syncconflict.hpp>

#include <cmath>

namespace coinrelay {

namespace {

sup::Name n_entity_type{"entity_type"};
sup::Name n_owner_branch_code{"owner_branch_code"};
sup::Name n_origin_branch_code{"origin_branch_code"};
sup::Name n_global_uid{"global_uid"};
sup::Name n_patient_uid{"patient_uid"};
sup::Name n_invoice_uid{"invoice_uid"};
sup::Name n_revision{"revision"};
sup::Name n_record{"record"};
sup::Name n_operation{"operation"};
sup::Name n_occurred_at_utc{"occurred_at_utc"};
sup::Name n_source_record_id{"source_record_id"};
sup::Name n_amount{"amount"};
sup::Name n_model{"model"};
sup::Name n_id{"id"};
sup::Name n_state{"state"};
sup::Name n_updated_at{"updated_at"};
sup::Name n_payload_hash{"payload_hash"};
sup::Name n_payload_json{"payload_json"};
sup::Name n_where{"where"};

py::object first_of(py::handle session, py::handle model, std::initializer_list<py::object> conditions) {
    py::object stmt = st.select.call(model);
    for (const py::object &c : conditions) stmt = stmt.attr(n_where.get())(c);
    return sup::first(session, stmt);
}

bool is_word(py::handle value, const char *word) { return sup::str_eq(value, word); }

// float(value or 0), refused when it is not a finite number.
py::float_ finite_amount(py::handle value) {
    double number = sup::float_or_zero(value);
    if (!std::isfinite(number)) sup::raise(PyExc_ValueError, "invalid_financial_amount");
    return py::float_(number);
}

// The record's own numbers feed the balances: none may be NaN or infinite.
void check_record_numbers(py::handle record) {
    if (!PyDict_Check(record.ptr())) return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(record.ptr(), &pos, &key, &value))
        if (PyFloat_Check(value) && !std::isfinite(PyFloat_AS_DOUBLE(value)))
            sup::raise(PyExc_ValueError, "invalid_financial_amount");
}

py::object record_conflict(py::handle session, py::handle event_uid, py::handle source_branch_code, py::handle entity,
                           py::handle entity_id, py::handle kind, py::handle local_payload, py::handle remote_payload) {
    auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    sup::conflict::record(session, st.select.get(), st.SyncConflict.get(), st.canonical_json.get(),
                          {own(event_uid), own(source_branch_code), own(entity), own(entity_id), own(kind),
                           own(local_payload), own(remote_payload)});
    return py::none();
}

py::object append_ledger_from_event(py::handle session, py::handle event_uid, py::handle normalized,
                                    py::handle payload_text, py::handle payload_hash, py::handle occurred) {
    py::handle model = st.FinancialLedgerEntry.get();
    py::object existing = first_of(session, model, {sup::sql_eq(model.attr("event_uid"), event_uid)});
    if (!existing.is_none()) return py::none();
    py::object entry = st.FinancialLedgerEntry.call(
        "event_uid"_a = event_uid, "entity_type"_a = sup::getitem(normalized, n_entity_type),
        "global_uid"_a = sup::getitem(normalized, n_global_uid), "patient_uid"_a = sup::getitem(normalized, n_patient_uid),
        "invoice_uid"_a = sup::getitem(normalized, n_invoice_uid), "owner_branch_code"_a = sup::getitem(normalized, n_owner_branch_code),
        "origin_branch_code"_a = sup::getitem(normalized, n_origin_branch_code),
        "operation"_a = sup::getitem(normalized, n_operation), "revision"_a = sup::to_int(sup::getitem(normalized, n_revision)),
        "amount"_a = finite_amount(sup::mapping_get(normalized, n_amount)));
    sup::sync::copy_source_texts(entry, normalized);
    sup::setattr(entry, "occurred_at_utc", occurred);
    sup::setattr(entry, "payload_hash", payload_hash);
    sup::setattr(entry, "payload_json", payload_text);
    session.attr(n_add.get())(entry);
    return py::none();
}

py::str financial_entity(py::handle entity_type) { return py::str("financial_") + sup::to_str(entity_type); }

py::object apply_financial_event(py::handle session, py::handle event_uid, py::handle source_branch_code,
                                 py::handle payload) {
    // 1. validate; 2. the sender must be the owner
    py::object event = st.validate_event_payload.call(payload);
    py::object sender = normalize_branch_code(source_branch_code);
    if (sup::truthy(sender) && sup::not_equals(sender, sup::getitem(event, n_owner_branch_code)))
        sup::raise(PyExc_ValueError, "financial_owner_source_mismatch");

    // 3. this server's branch
    Identity id = role_identity();
    py::object local = id.branch_code;
    if (!id.multi_branch) {
        local = normalize_branch_code(id.branch_code);
        if (!sup::truthy(local)) local = py::reinterpret_borrow<py::object>(n_legacy.get());
    }

    // 4. the record's text and hash, the event's text and hash
    py::object entity_type = sup::getitem(event, n_entity_type);
    py::object owner = sup::getitem(event, n_owner_branch_code);
    py::object global_uid = sup::getitem(event, n_global_uid);
    py::object revision = sup::to_int(sup::getitem(event, n_revision));
    py::object record = sup::getitem(event, n_record);
    py::object payload_text = st.canonical_json.call(record);
    py::str payload_hash = sup::sha256_hex(payload_text);
    py::object event_text = st.canonical_json.call(event);
    py::str event_hash = sup::sha256_hex(event_text);

    // 5. when it happened
    py::object occurred = sup::event_time_utc(sup::mapping_get(event, n_occurred_at_utc));
    auto append_ledger = [&] { append_ledger_from_event(session, event_uid, event, event_text, event_hash, occurred); };
    auto conflict = [&](py::handle entity_id, const char *kind, py::handle local_payload) {
        record_conflict(session, event_uid, source_branch_code, financial_entity(entity_type), entity_id, py::str(kind),
                        local_payload, event);
        return py::str("conflict");
    };

    // 6. a record owned here is compared, never changed
    if (sup::equals(owner, local)) {
        py::object shape = sup::steal(PyObject_GetItem(st.shapes.ptr(), entity_type.ptr()));
        py::object model = sup::getitem(shape, n_model);
        py::object found = first_of(session, model, {sup::sql_eq(model.attr("global_uid"), global_uid)});
        if (found.is_none())
            return conflict(sup::mapping_get(event, n_source_record_id), "missing_owner_record",
                            py::dict("owner_branch_code"_a = local, "status"_a = "missing"));
        py::dict snapshot = record_snapshot(found, shape);
        bool same = sup::equals(st.canonical_json.call(snapshot), payload_text);
        py::object relation = st.revision_relation.call(
            "current_revision"_a = sup::int_or_zero(sup::getattr_or_none(found, n_revision)),
            "incoming_revision"_a = revision, "same_payload"_a = same);
        if (sup::conflict::relation_of(relation) == sup::conflict::Relation::nothing) return py::str("applied");
        py::object local_id = sup::int_or_zero(sup::getattr_or_none(found, n_id));
        return conflict(sup::truthy(local_id) ? local_id : py::none(), "foreign_write_to_financial_owner", snapshot);
    }

    // 7. a record owned elsewhere: its replica
    py::handle replicas = st.FinancialRecordReplica.get();
    py::object replica = first_of(session, replicas,
                                  {sup::sql_eq(replicas.attr("entity_type"), entity_type),
                                   sup::sql_eq(replicas.attr("global_uid"), global_uid)});
    if (!replica.is_none()) {
        bool same = sup::equals(sup::str_or_empty(sup::getattr_or_none(replica, n_payload_hash)), payload_hash);
        py::object relation = st.revision_relation.call(
            "current_revision"_a = sup::int_or_zero(sup::getattr_or_none(replica, n_revision)),
            "incoming_revision"_a = revision, "same_payload"_a = same);
        sup::conflict::Relation kind = sup::conflict::relation_of(relation);
        if (kind == sup::conflict::Relation::nothing) {
            append_ledger();
            return py::str("applied");
        }
        if (kind != sup::conflict::Relation::newer) {
            sup::setattr(replica, n_state, py::str("conflict"));
            sup::setattr(replica, n_updated_at, st.utc_now_naive.call());
            session.attr(n_add.get())(replica);
            return conflict(sup::getattr_or_none(replica, n_id),
                            kind == sup::conflict::Relation::gap ? "financial_revision_gap"
                                                                 : "financial_same_revision_different_payload",
                            sup::conflict::replica_side(replica));
        }
    } else {
        replica = st.FinancialRecordReplica.call("entity_type"_a = entity_type, "global_uid"_a = global_uid,
                                                 "owner_branch_code"_a = owner,
                                                 "origin_branch_code"_a = sup::getitem(event, n_origin_branch_code));
    }

    // 8. write the replica
    py::object operation = sup::getitem(event, n_operation);
    bool voided = is_word(operation, "void");
    const char *state = voided ? "voided" : is_word(operation, "reversal") ? "reversed" : "active";
    py::object now = st.utc_now_naive.call();
    sup::setattr(replica, n_patient_uid, sup::getitem(event, n_patient_uid));
    sup::setattr(replica, n_invoice_uid, sup::getitem(event, n_invoice_uid));
    sup::setattr(replica, n_owner_branch_code, owner);
    sup::setattr(replica, n_origin_branch_code, sup::getitem(event, n_origin_branch_code));
    sup::setattr(replica, n_revision, revision);
    sup::setattr(replica, n_operation, operation);
    sup::setattr(replica, n_state, py::str(state));
    sup::setattr(replica, n_source_record_id, sup::mapping_get(event, n_source_record_id));
    sup::sync::copy_source_texts(replica, event);
    sup::setattr(replica, n_occurred_at_utc, occurred);
    check_record_numbers(record);
    sup::setattr(replica, n_amount, finite_amount(sup::mapping_get(event, n_amount)));
    sup::setattr(replica, n_payload_hash, payload_hash);
    sup::setattr(replica, n_payload_json, payload_text);
    sup::setattr(replica, "sync_event_uid", event_uid);
    sup::setattr(replica, n_updated_at, now);
    sup::setattr(replica, "tombstone_at", voided ? now : py::none());

    // 9. keep it, with its ledger entry
    session.attr(n_add.get())(replica);
    append_ledger();
    session.attr(n_flush.get())();
    return py::str("applied");
}

py::object record_conflict_fn(py::handle session, py::handle event_uid, py::handle source_branch_code,
                              py::handle entity, py::handle entity_id, py::handle kind, py::handle local_payload,
                              py::handle remote_payload) {
    return record_conflict(session, event_uid, source_branch_code, entity, entity_id, kind, local_payload,
                           remote_payload);
}

}  // namespace

void register_apply(py::module_ &m) {
    sup::def(m,
             "_record_conflict(session, *, event_uid, source_branch_code, entity, entity_id, kind, local_payload, "
             "remote_payload)",
             &record_conflict_fn);
    sup::def(m, "_append_ledger_from_event(session, *, event_uid, normalized, payload_text, payload_hash, occurred)",
             &append_ledger_from_event);
    sup::def(m, "apply_financial_event(session, *, event_uid, source_branch_code, payload)", &apply_financial_event);
}

}  // namespace coinrelay
