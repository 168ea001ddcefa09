// Capture of money changes. Four handlers on the ORM session class see every
// flush of the process. Before a flush the session's new, changed and deleted
// money records are taken once each (an update without column changes is
// skipped); each becomes an outbox event numbered by the live outbox
// sequence, stamped with this server's epochs, and a ledger entry with the
// same event uid, payload text and hash, both added to the flush under way.
// A record owned by another branch, and an invoice, item or payment whose
// patient is unknown, fail the flush. The per-flush and per-transaction
// marks are removed after each flush, commit and rollback.
#include "internal.hpp"

#include <sup/db.hpp>
#include <sup/ids.hpp>

namespace coinrelay {

namespace {

sup::Name n_seen_key{"quorvel_v16_capture_seen"};
sup::Name n_suppressed_key{"quorvel_v16_capture_suppressed"};
sup::Name n_apply_key{"quorvel_sync_v16_apply"};
sup::Name n_legacy_apply_key{"quorvel_sync_legacy_apply"};
sup::Name n_sequence_key_name{"_LIVE_SEQUENCE_SESSION_KEY"};
sup::Name n_next_sequence{"next_live_outbox_sequence"};
sup::Name n_ROLE_MAIN{"ROLE_MAIN"};
sup::Name n_new{"new"};
sup::Name n_dirty{"dirty"};
sup::Name n_deleted{"deleted"};
sup::Name n_insert{"insert"};
sup::Name n_is_modified{"is_modified"};
sup::Name n_global_uid{"global_uid"};
sup::Name n_owner_branch_code{"owner_branch_code"};
sup::Name n_origin_branch_code{"origin_branch_code"};
sup::Name n_revision{"revision"};
sup::Name n_updated_at{"updated_at"};
sup::Name n_created_at{"created_at"};
sup::Name n_id{"id"};
sup::Name n_attrs{"attrs"};
sup::Name n_history{"history"};
sup::Name n_has_changes{"has_changes"};
sup::Name n_source_doctor_ref{"source_doctor_ref"};
sup::Name n_source_doctor_name{"source_doctor_name"};
sup::Name n_source_actor_ref{"source_actor_ref"};
sup::Name n_source_actor_name{"source_actor_name"};
sup::Name n_expense{"expense"};
sup::Name n_pop{"pop"};

bool info_true(py::handle info, const sup::Name &key) { return sup::truthy(sup::mapping_get(info, key)); }

void info_discard(py::handle session, py::handle key) {
    py::object info = sup::getattr(session, n_info);
    info.attr(n_pop.get())(key, py::none());
}

// Whether the writer changed `revision` itself in this unit of work; a
// history that cannot be read counts as no change.
bool revision_changed(py::handle instance) {
    try {
        py::object attrs = st.inspect.call(instance).attr(n_attrs.get());
        py::object attr = sup::steal(PyObject_GetItem(attrs.ptr(), n_revision.ptr()));
        return sup::truthy(attr.attr(n_history.get()).attr(n_has_changes.get())());
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
}

// Numbers the record's revision: an insert keeps its own (at least 1); an
// update or delete adds 1 unless the writer set it, and renews `updated_at`.
void number_revision(py::handle instance, py::handle raw_operation) {
    long long current = sup::ll_or_zero(sup::getattr_or_none(instance, n_revision));
    if (current < 1) current = 1;
    bool changing = sup::equals(raw_operation, n_update.get()) || sup::equals(raw_operation, n_delete.get());
    if (!changing) {
        sup::setattr(instance, n_revision, py::int_(current));
        return;
    }
    if (!revision_changed(instance)) sup::setattr(instance, n_revision, py::int_(current + 1));
    if (has_attr(instance, n_updated_at)) sup::setattr(instance, n_updated_at, st.utc_now_naive.call());
}

py::object int_or_null(py::handle value) {
    if (!sup::truthy(value)) return py::none();
    py::object n = sup::to_int(value);
    return sup::truthy(n) ? n : py::none();
}

void stamp(py::handle row, py::handle event_uid, py::handle entity) {
    try {
        py::object stamp_outbox = sup::import("app.services.switchyard", "stamp_outbox");
        stamp_outbox(row);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        // the event still goes out, without epochs
        py::str error = py::str("{}: {}").format(e.type().attr("__name__"), e.value());
        py::dict fields("event_uid"_a = event_uid, "entity"_a = entity, "error"_a = error);
        py::str message =
            py::str("outbox_stamp_failed event_uid={!r} entity={!r} error={!r}").format(event_uid, entity, error);
        st.logger.attr("warning")(message, "extra"_a = py::dict("event"_a = "outbox_stamp_failed", "fields"_a = fields));
    }
}

py::object capture_v16_event(py::handle session, py::handle instance, py::handle raw_operation, py::handle branch_code,
                             py::handle role) {
    py::object entity = entity_of(instance);
    if (entity.is_none()) return py::none();
    if (sup::equals(entity, n_expense.get()) && !expense_financial_change(instance, raw_operation)) return py::none();
    py::object spec = spec_of(entity);

    if (is_empty_attr(instance, n_global_uid)) sup::setattr(instance, n_global_uid, st.new_global_uid.call());

    py::object owner = normalize_branch_code(sup::getattr_or_none(instance, n_owner_branch_code));
    if (!sup::truthy(owner)) owner = py::reinterpret_borrow<py::object>(branch_code);
    py::object origin = normalize_branch_code(sup::getattr_or_none(instance, n_origin_branch_code));
    if (!sup::truthy(origin)) origin = owner;
    if (sup::not_equals(owner, branch_code))
        sup::raise(PyExc_PermissionError, py::str("v16_foreign_financial_mutation_blocked:") + sup::to_str(entity));
    sup::setattr(instance, n_owner_branch_code, owner);
    sup::setattr(instance, n_origin_branch_code, origin);

    py::str patient_uid = resolve_patient_uid(session, instance, spec);
    static const char *const needs_patient[] = {"invoice", "invoice_item", "payment"};
    if (PyUnicode_GET_LENGTH(patient_uid.ptr()) == 0)
        for (const char *kind : needs_patient)
            if (sup::str_eq(entity, kind))
                sup::raise(PyExc_ValueError, py::str("v16_missing_patient_uid:") + sup::to_str(entity));
    py::str invoice_uid = resolve_invoice_uid(session, instance, spec);

    py::object operation =
        st.normalize_operation.call(raw_operation, "is_reversal"_a = is_reversal(instance),
                                    "tombstoned"_a = tombstoned(instance, spec, raw_operation));
    number_revision(instance, raw_operation);

    py::tuple doctor = py::reinterpret_borrow<py::tuple>(doctor_snapshot(session, instance, spec, branch_code));
    py::tuple actor = py::reinterpret_borrow<py::tuple>(actor_snapshot(session, instance, spec, branch_code));
    if (has_attr(instance, n_source_doctor_ref)) {
        sup::setattr(instance, n_source_doctor_ref, doctor[0]);
        sup::setattr(instance, n_source_doctor_name, doctor[1]);
    }
    if (has_attr(instance, n_source_actor_ref)) {
        sup::setattr(instance, n_source_actor_ref, actor[0]);
        sup::setattr(instance, n_source_actor_name, actor[1]);
    }

    py::dict record = record_snapshot(instance, spec);
    py::object occurred = sup::getattr_or_none(instance, n_updated_at);
    if (!sup::truthy(occurred)) occurred = sup::getattr_or_none(instance, n_created_at);
    if (!sup::truthy(occurred)) occurred = st.utc_now_naive.call();
    py::object amount = st.record_amount.call(entity, record);

    py::object revision = sup::int_or_zero(sup::getattr_or_none(instance, n_revision));
    if (!sup::truthy(revision)) revision = py::int_(1);
    py::object record_id = int_or_null(sup::getattr_or_none(instance, n_id));
    py::str global_uid = sup::to_str(sup::getattr_or_none(instance, n_global_uid));
    py::dict payload("entity_type"_a = entity, "operation"_a = operation, "global_uid"_a = global_uid,
                     "patient_uid"_a = patient_uid, "invoice_uid"_a = invoice_uid, "owner_branch_code"_a = owner,
                     "origin_branch_code"_a = origin, "revision"_a = revision,
                     "occurred_at_utc"_a = safe_value(occurred), "source_record_id"_a = record_id,
                     "source_doctor_ref"_a = doctor[0], "source_doctor_name"_a = doctor[1],
                     "source_actor_ref"_a = actor[0], "source_actor_name"_a = actor[1], "amount"_a = amount,
                     "record"_a = record);
    py::object text = st.canonical_json.call(payload);
    py::str payload_hash = sup::sha256_hex(text);
    py::str event_uid = py::str("v16-" + sup::uuid4_hex());

    py::object base_revision = sup::steal(PyNumber_Subtract(revision.ptr(), py::int_(1).ptr()));
    if (sup::less(base_revision, py::int_(0))) base_revision = py::int_(0);
    py::object main_word = st.outpostdesk.get().attr(n_ROLE_MAIN.get());
    py::object mod = st.module.obj();
    py::object row = st.SyncOutbox.call(
        "event_uid"_a = event_uid, "branch_code"_a = branch_code, "origin_branch_code"_a = origin,
        "target_branch_code"_a = "",
        "sequence_no"_a = st.outpostdesk.get().attr(n_next_sequence.get())(session),
        "entity"_a = py::str("financial_") + sup::to_str(entity), "entity_id"_a = record_id, "global_uid"_a = global_uid,
        "event_type"_a = sup::to_str(entity) + py::str(".") + sup::to_str(operation) + py::str(".v16"),
        "operation"_a = operation, "payload"_a = text, "payload_hash"_a = payload_hash,
        "schema_version"_a = mod.attr("V16_SCHEMA_VERSION"), "base_revision"_a = base_revision,
        "engine_version"_a = mod.attr("V16_ENGINE_VERSION"), "shadow_only"_a = false,
        "status"_a = sup::equals(role, main_word) ? "hub" : "pending");
    stamp(row, event_uid, entity);

    py::object entry = st.FinancialLedgerEntry.call(
        "event_uid"_a = event_uid, "entity_type"_a = entity, "global_uid"_a = global_uid, "patient_uid"_a = patient_uid,
        "invoice_uid"_a = invoice_uid, "owner_branch_code"_a = owner, "origin_branch_code"_a = origin,
        "operation"_a = operation, "revision"_a = revision, "amount"_a = amount, "source_doctor_ref"_a = doctor[0],
        "source_doctor_name"_a = doctor[1], "source_actor_ref"_a = actor[0], "source_actor_name"_a = actor[1],
        "occurred_at_utc"_a = occurred, "payload_hash"_a = payload_hash, "payload_json"_a = text);
    session.attr(n_add.get())(row);
    session.attr(n_add.get())(entry);
    return row;
}

py::object capture_v16_event_fn(py::handle session, py::handle instance, py::handle raw_operation,
                                py::handle branch_code, py::handle role) {
    return capture_v16_event(session, instance, raw_operation, branch_code, role);
}

void capture_transactional_v16_events(py::handle orm_session, py::handle, py::handle) {
    if (!flag_on("financial_sync_enabled", false)) return;
    py::object info = sup::getattr(orm_session, n_info);
    if (info_true(info, n_suppressed_key)) return;
    if (info_true(info, n_apply_key) || info_true(info, n_legacy_apply_key)) return;
    Identity id = role_identity();
    if (!id.multi_branch) return;

    py::object seen = sup::mapping_get(info, n_seen_key);
    if (!sup::contains(info, n_seen_key.get())) {
        seen = sup::steal(PySet_New(nullptr));
        if (PyObject_SetItem(info.ptr(), n_seen_key.ptr(), seen.ptr()) < 0) throw py::error_already_set();
    }

    struct Batch {
        py::list items;
        const sup::Name &operation;
    };
    Batch batches[] = {
        {py::list(orm_session.attr(n_new.get())), n_insert},
        {py::list(orm_session.attr(n_dirty.get())), n_update},
        {py::list(orm_session.attr(n_deleted.get())), n_delete},
    };
    py::handle types = st.model_types.get();
    for (Batch &batch : batches) {
        for (py::handle instance : batch.items) {
            if (!is_instance(instance, types)) continue;
            py::object identity = sup::steal(PyLong_FromVoidPtr(instance.ptr()));
            if (sup::contains(seen, identity)) continue;
            if (&batch.operation == &n_update &&
                !sup::truthy(orm_session.attr(n_is_modified.get())(instance, "include_collections"_a = false)))
                continue;
            seen.attr(n_add.get())(identity);
            capture_v16_event(orm_session, instance, batch.operation.get(), id.branch_code, id.role);
        }
    }
}

void v16_after_flush(py::handle orm_session, py::handle) { info_discard(orm_session, n_seen_key.get()); }

void v16_after_transaction(py::handle orm_session) {
    info_discard(orm_session, n_seen_key.get());
    info_discard(orm_session, n_actor_key.get());
    info_discard(orm_session, st.outpostdesk.get().attr(n_sequence_key_name.get()));
}

// Registers each handler once per process, on the ORM session class.
void listen(py::module_ &m, const char *event, const char *handler) {
    static bool registered[4] = {false, false, false, false};
    static const char *const events[] = {"before_flush", "after_flush", "after_commit", "after_rollback"};
    for (int i = 0; i < 4; ++i) {
        if (std::string_view(events[i]) != event) continue;
        if (registered[i]) return;
        m.attr("sqlalchemy_event").attr("listen")(m.attr("OrmSession"), event, sup::import("functools", "partial")(m.attr(handler)));
        registered[i] = true;
    }
}

}  // namespace

void register_capture(py::module_ &m) {
    sup::def(m, "_capture_v16_event(session, instance, *, raw_operation, branch_code, role)", &capture_v16_event_fn);
    sup::def(m, "_capture_transactional_v16_events(orm_session, flush_context, instances)",
             &capture_transactional_v16_events);
    listen(m, "before_flush", "_capture_transactional_v16_events");
    sup::def(m, "_v16_after_flush(orm_session, flush_context)", &v16_after_flush);
    listen(m, "after_flush", "_v16_after_flush");
    sup::def(m, "_v16_after_commit(orm_session)", &v16_after_transaction);
    listen(m, "after_commit", "_v16_after_commit");
    sup::def(m, "_v16_after_rollback(orm_session)", &v16_after_transaction);
    listen(m, "after_rollback", "_v16_after_rollback");
}

}  // namespace coinrelay
