// Capture of money changes. Four handlers on the ORM session class see every
// flush of the process. Before a flush the session's new, changed and deleted
// money records are taken once each (an update without column changes is
// skipped); each becomes an outbox event numbered by the live outbox
// sequence, stamped with this server's epochs, and a ledger entry with the
// same event uid, payload text and hash, both added to the flush under way.
// A record owned by another branch, and an invoice, item or payment whose
// patient is unknown, fail the flush. Where no event is written (a single
// clinic, the sync off, or capture switched off for a restore) money is still
// held to the bound at each flush.
// The per-flush and per-transaction marks are removed after each flush,
// commit and rollback.
#include "internal.hpp"

#include <shared/sync/capture.hpp>
#include <shared/sync/outboxrow.hpp>

namespace coinrelay {

namespace {

py::object capture_v16_event(py::handle session, py::handle instance, py::handle raw_operation, py::handle branch_code,
                             py::handle role) {
    py::object entity = entity_of(instance);
    if (entity.is_none()) return py::none();
    if (sup::equals(entity, n_expense.get()) && !expense_financial_change(instance, raw_operation)) return py::none();
    py::object shape = spec_of(entity);

    if (branchsync::is_blank_attr(instance, n_global_uid)) sup::setattr(instance, n_global_uid, st.new_global_uid.call());

    py::object owner = normalize_branch_code(sup::getattr_or_none(instance, n_owner_branch_code));
    if (!sup::truthy(owner)) owner = py::reinterpret_borrow<py::object>(branch_code);
    py::object origin = normalize_branch_code(sup::getattr_or_none(instance, n_origin_branch_code));
    if (!sup::truthy(origin)) origin = owner;
    if (sup::not_equals(owner, branch_code))
        sup::raise(PyExc_PermissionError, py::str("v16_foreign_financial_mutation_blocked:") + sup::to_str(entity));
    sup::setattr(instance, n_owner_branch_code, owner);
    sup::setattr(instance, n_origin_branch_code, origin);

    InvoiceOf invoice(session, instance, shape);
    py::str patient_uid = resolve_patient_uid(session, instance, shape, invoice);
    static const char *const needs_patient[] = {"invoice", "invoice_item", "payment"};
    if (PyUnicode_GET_LENGTH(patient_uid.ptr()) == 0)
        for (const char *kind : needs_patient)
            if (sup::str_eq(entity, kind))
                sup::raise(PyExc_ValueError, py::str("v16_missing_patient_uid:") + sup::to_str(entity));
    py::str invoice_uid = resolve_invoice_uid(invoice);

    py::object operation =
        st.normalize_operation.call(raw_operation, "is_reversal"_a = is_reversal(instance),
                                    "tombstoned"_a = tombstoned(instance, shape, raw_operation));
    py::object revision =
        branchsync::capture::number_revision(st.inspect.get(), instance, sup::utf8(sup::to_str(raw_operation)).c_str(),
                                      st.utc_now_naive.get());

    py::tuple doctor = py::reinterpret_borrow<py::tuple>(doctor_snapshot(session, instance, shape, branch_code));
    py::tuple actor = py::reinterpret_borrow<py::tuple>(actor_snapshot(session, instance, shape, branch_code));
    if (sup::hasattr(instance, n_source_doctor_ref)) {
        sup::setattr(instance, n_source_doctor_ref, doctor[0]);
        sup::setattr(instance, n_source_doctor_name, doctor[1]);
    }
    if (sup::hasattr(instance, n_source_actor_ref)) {
        sup::setattr(instance, n_source_actor_ref, actor[0]);
        sup::setattr(instance, n_source_actor_name, actor[1]);
    }

    py::dict record = record_snapshot(instance, shape);
    py::object occurred = branchsync::changed_at(instance, st.utc_now_naive.get());
    py::object amount = st.record_amount.call(entity, record);
    check_money(entity, record, amount, true);  // a local write of infinite money is refused, nothing written

    py::object record_id = branchsync::id_or_none(sup::getattr_or_none(instance, n_id));
    py::str global_uid = sup::to_str(sup::getattr_or_none(instance, n_global_uid));
    py::dict payload("entity_type"_a = entity, "operation"_a = operation, "global_uid"_a = global_uid,
                     "patient_uid"_a = patient_uid, "invoice_uid"_a = invoice_uid, "owner_branch_code"_a = owner,
                     "origin_branch_code"_a = origin, "revision"_a = revision,
                     "occurred_at_utc"_a = safe_value(occurred), "source_record_id"_a = record_id,
                     "source_doctor_ref"_a = doctor[0], "source_doctor_name"_a = doctor[1],
                     "source_actor_ref"_a = actor[0], "source_actor_name"_a = actor[1], "amount"_a = amount,
                     "record"_a = record);
    branchsync::outbox::Payload text = branchsync::outbox::canonical_payload(st.canonical_json.get(), payload);

    py::object mod = st.module.obj();
    branchsync::outbox::Event ev;
    ev.event_uid = branchsync::outbox::event_uid("v16-");
    ev.branch_code = py::reinterpret_borrow<py::object>(branch_code);
    ev.origin_branch_code = origin;
    ev.target_branch_code = py::str("");
    ev.sequence_no = st.outpostdesk.get().attr(n_next_sequence.get())(session);
    ev.entity = py::str("financial_") + sup::to_str(entity);
    ev.entity_id = record_id;
    ev.global_uid = global_uid;
    ev.event_type = sup::to_str(entity) + py::str(".") + sup::to_str(operation) + py::str(".v16");
    ev.operation = operation;
    ev.payload = text.text;
    ev.payload_hash = text.hash;
    ev.schema_version = mod.attr(n_V16_SCHEMA_VERSION.get());
    ev.base_revision = branchsync::capture::base_revision(revision);
    ev.engine_version = mod.attr(n_V16_ENGINE_VERSION.get());
    ev.shadow_only = py::bool_(false);
    ev.status = py::str(sup::equals(role, st.outpostdesk.get().attr(n_ROLE_MAIN.get())) ? "hub" : "pending");
    py::object row = branchsync::outbox::build_row(st.SyncOutbox.get(), ev);
    // a failure is logged; the event still goes out, without epochs
    branchsync::outbox::stamp_or_warn(row, "financial_outbox_stamp_failed");

    py::object entry = st.FinancialLedgerEntry.call(
        "event_uid"_a = ev.event_uid, "entity_type"_a = entity, "global_uid"_a = global_uid, "patient_uid"_a = patient_uid,
        "invoice_uid"_a = invoice_uid, "owner_branch_code"_a = owner, "origin_branch_code"_a = origin,
        "operation"_a = operation, "revision"_a = revision, "amount"_a = amount, "source_doctor_ref"_a = doctor[0],
        "source_doctor_name"_a = doctor[1], "source_actor_ref"_a = actor[0], "source_actor_name"_a = actor[1],
        "occurred_at_utc"_a = occurred, "payload_hash"_a = text.hash, "payload_json"_a = text.text);
    session.attr("add")(row);
    session.attr("add")(entry);
    return row;
}

py::object capture_v16_event_fn(py::handle session, py::handle instance, py::handle raw_operation,
                                py::handle branch_code, py::handle role) {
    return capture_v16_event(session, instance, raw_operation, branch_code, role);
}

// Where no event is written (a single clinic, financial sync off, or capture
// switched off for the session) money still enters through this flush: every new or changed money record's
// amounts are held to the bound as the database holds them (bound_money), the
// flush failing with invalid_financial_amount naming the table and field
// before anything is written.
void bound_money_changes(py::handle orm_session) {
    py::handle types = st.model_types.get();
    for (const char *collection : {"new", "dirty"}) {
        py::object items = sup::getattr(orm_session, collection);
        for (py::handle obj : items) {
            int is_money = PyObject_IsInstance(obj.ptr(), types.ptr());
            if (is_money < 0) throw py::error_already_set();
            if (is_money) bound_money(obj);
        }
    }
}

py::object capture_transactional_v16_events(py::handle orm_session, py::handle, py::handle) {
    // every flush of the process passes here: the type test, then the flag,
    // before any file or database read
    if (!branchsync::capture::touches(orm_session, st.model_types.get())) return py::none();
    // an inbound apply holds each record to the bound itself (check_money)
    if (branchsync::capture::suppressed(orm_session, {n_apply_key.ptr(), n_legacy_apply_key.ptr()})) return py::none();
    // capture switched off (a restore writing a document's rows) writes no
    // event, but the rows are money entering all the same
    if (branchsync::capture::suppressed(orm_session, {n_suppressed_key.ptr()})) {
        bound_money_changes(orm_session);
        return py::none();
    }
    if (flag_on("financial_sync_enabled", false)) {
        Identity id = role_identity();
        if (id.multi_branch) {
            bound_money_changes(orm_session);  // the refusal names its table and field before any capture
            branchsync::capture_changes(orm_session, st.model_types.get(), n_seen_key, [&](py::handle obj, py::handle raw) {
                capture_v16_event(orm_session, obj, raw, id.branch_code, id.role);
            });
            return py::none();
        }
    }
    bound_money_changes(orm_session);
    return py::none();
}

py::object v16_after_flush(py::handle orm_session, py::handle) {
    branchsync::capture::forget(orm_session, {n_seen_key.ptr()});
    return py::none();
}

py::object v16_after_transaction(py::handle orm_session) {
    py::object live_key = st.outpostdesk.get().attr(n_sequence_key_name.get());
    branchsync::capture::forget(orm_session, {n_seen_key.ptr(), n_actor_key.ptr(), live_key});
    return py::none();
}

}  // namespace

void register_capture(py::module_ &m) {
    sup::def(m, "_capture_v16_event(session, instance, *, raw_operation, branch_code, role)", &capture_v16_event_fn);
    sup::def(m, "_capture_transactional_v16_events(orm_session, flush_context, instances)",
             &capture_transactional_v16_events);
    sup::def(m, "_v16_after_flush(orm_session, flush_context)", &v16_after_flush);
    sup::def(m, "_v16_after_commit(orm_session)", &v16_after_transaction);
    sup::def(m, "_v16_after_rollback(orm_session)", &v16_after_transaction);
    // once per process: a reload of the module finds its handlers in place
    branchsync::capture::listen_once(m.attr("OrmSession"), "coinrelay",
                              {{"before_flush", m.attr("_capture_transactional_v16_events")},
                               {"after_flush", m.attr("_v16_after_flush")},
                               {"after_commit", m.attr("_v16_after_commit")},
                               {"after_rollback", m.attr("_v16_after_rollback")}});
}

}  // namespace coinrelay
