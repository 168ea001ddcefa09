// Change capture: every flushed change to a clinical record becomes, in the
// same flush, a numbered and stamped outbox event.
//
// Before each flush of any session, the changed instances of the eight
// clinical models are taken in order (new as inserts, dirty as updates,
// deleted as deletes), each once per flush. For each one the record gets its
// identity (global uid, owner and origin codes) and its next revision, is
// refused when another branch owns it or its patient is unknown, and leaves
// one SyncOutbox row carrying its canonical payload, the payload's hash, the
// next number of the live sequence and this server's epochs. The flush that
// writes the change writes its event, so both commit or roll back together.
// After the flush the per-flush state goes; after commit or rollback the
// per-transaction state too.
#include "internal.hpp"

#include <shared/sync/capture.hpp>
#include <shared/sync/outboxrow.hpp>

namespace chartrelay {

namespace {

py::str prefixed(const char *prefix, py::handle text) {
    return sup::steal(PyUnicode_FromFormat("%s%S", prefix, text.ptr()));
}

py::object next_live_sequence(py::handle session) { return st.outpostdesk.get().attr(n_next_live.get())(session); }

bool status_changed(py::handle instance, py::handle entity_spec) {
    py::str field = sup::str_or_empty(sup::mapping_get(entity_spec, n_status_field));
    if (PyUnicode_GET_LENGTH(field.ptr()) == 0) return false;
    return branchsync::capture::has_changes(st.inspect.get(), instance, field);
}

bool tombstoned(py::handle instance, py::handle entity_spec, py::handle operation) {
    if (sup::equals(operation, n_delete.get())) return true;
    py::str field = sup::str_or_empty(sup::mapping_get(entity_spec, n_tombstone_field));
    if (PyUnicode_GET_LENGTH(field.ptr()) == 0) return false;
    return !sup::getattr_or(instance, field, Py_None).is_none();
}

// the record's source text attribute: str(value or "")
py::str source_text(py::handle instance, const sup::Name &name) {
    return sup::str_or_empty(sup::getattr_or_none(instance, name));
}

// The owner a captured record is stamped with: its own, or this server's when blank.
py::object captured_owner(py::handle instance, py::handle branch_code) {
    py::object owner = normalize_branch_code(sup::getattr_or(instance, n_owner_branch_code, n_empty.get()));
    if (!sup::truthy(owner)) owner = py::reinterpret_borrow<py::object>(branch_code);
    return owner;
}

py::object capture_v15_event(py::handle session, py::handle instance, py::handle raw_operation,
                             py::handle branch_code, py::handle role) {
    // 1-3. entity, lab filter, the entity's description
    py::str table = sup::lower(sup::str_or_empty(sup::getattr_or_none(instance, n_tablename)));
    py::object entity = sup::mapping_get(st.table_to_entity.get(), table);
    if (entity.is_none()) return py::none();
    if (sup::equals(entity, n_lab_case_status.get()) &&
        (!is_lab_case(instance) || !lab_sync_relevant_change(instance, raw_operation)))
        return py::none();
    py::object entity_spec = sup::steal(PyObject_GetItem(st.specs.ptr(), entity.ptr()));

    // 4. patient
    py::str patient_uid = resolve_patient_uid(session, instance, entity_spec);
    if (PyUnicode_GET_LENGTH(patient_uid.ptr()) == 0)
        sup::raise(PyExc_ValueError, prefixed("v15_missing_patient_uid:", entity));

    // 5. global uid: a blank one is replaced, any other kept as stored
    if (PyUnicode_GET_LENGTH(sup::strip(sup::str_or_empty(sup::getattr_or_none(instance, n_global_uid))).ptr()) == 0)
        sup::setattr(instance, n_global_uid, st.new_global_uid.call());

    // 6-7. branches and the owner guard (always on while capture runs)
    py::object owner = captured_owner(instance, branch_code);
    py::object origin = normalize_branch_code(sup::getattr_or(instance, n_origin_branch_code, n_empty.get()));
    if (!sup::truthy(origin)) origin = owner;
    if (!sup::equals(owner, branch_code))
        sup::raise(PyExc_PermissionError, prefixed("v15_foreign_record_mutation_blocked:", entity));
    sup::setattr(instance, n_owner_branch_code, owner);
    sup::setattr(instance, n_origin_branch_code, origin);

    // 8. operation
    py::object operation = st.normalize_operation.call(
        raw_operation, "status_changed"_a = status_changed(instance, entity_spec),
        "tombstoned"_a = tombstoned(instance, entity_spec, raw_operation));

    // 9. revision, on the raw operation
    const char *raw = PyUnicode_Check(raw_operation.ptr()) ? PyUnicode_AsUTF8(raw_operation.ptr()) : "";
    if (!raw) throw py::error_already_set();
    py::object revision = branchsync::capture::number_revision(st.inspect.get(), instance, raw, clock());

    // 10. acting user
    py::object actor = actor_context(session);
    if (sup::hasattr(instance, n_source_actor_ref)) {
        py::object actor_id = sup::mapping_get(actor, n_id);
        if (sup::truthy(actor_id)) {
            sup::setattr(instance, n_source_actor_ref,
                         sup::steal(PyUnicode_FromFormat("%S:%S", sup::to_str(branch_code).ptr(),
                                                         sup::to_str(sup::to_int(actor_id)).ptr())));
            sup::setattr(instance, n_source_actor_name, sup::str_or_empty(sup::mapping_get(actor, n_name)));
        }
    }

    // 11. doctor
    if (sup::hasattr(instance, n_source_doctor_ref)) {
        py::tuple doctor = doctor_snapshot(session, instance, branch_code);
        if (sup::truthy(doctor[0])) sup::setattr(instance, n_source_doctor_ref, doctor[0]);
        if (sup::truthy(doctor[1])) sup::setattr(instance, n_source_doctor_name, doctor[1]);
    }

    // 12-14. snapshot, time of the change, payload
    py::dict record = record_snapshot(instance, entity_spec);
    py::object when = branchsync::changed_at(instance, clock());
    py::object global_uid = sup::to_str(sup::getattr_or_none(instance, n_global_uid));
    py::object record_id = branchsync::id_or_none(sup::getattr_or_none(instance, n_id));
    py::dict payload("entity_type"_a = entity, "operation"_a = operation, "global_uid"_a = global_uid,
                     "patient_uid"_a = patient_uid, "owner_branch_code"_a = owner, "origin_branch_code"_a = origin,
                     "revision"_a = revision, "occurred_at_utc"_a = safe_value(when),
                     "source_record_id"_a = record_id,
                     "source_doctor_ref"_a = source_text(instance, n_source_doctor_ref),
                     "source_doctor_name"_a = source_text(instance, n_source_doctor_name),
                     "source_actor_ref"_a = source_text(instance, n_source_actor_ref),
                     "source_actor_name"_a = source_text(instance, n_source_actor_name), "record"_a = record);
    branchsync::outbox::Payload text = branchsync::outbox::canonical_payload(st.canonical_json.get(), payload);

    // 15. the row; its sequence number is taken now, in build order
    branchsync::outbox::Event ev;
    ev.event_uid = branchsync::outbox::event_uid("v15-");
    ev.branch_code = py::reinterpret_borrow<py::object>(branch_code);
    ev.origin_branch_code = origin;
    ev.target_branch_code = py::str("");
    ev.sequence_no = next_live_sequence(session);
    ev.entity = prefixed("clinical_", entity);
    ev.entity_id = record_id;
    ev.global_uid = global_uid;
    ev.event_type = sup::steal(PyUnicode_FromFormat("%S.%S.v15", entity.ptr(), sup::to_str(operation).ptr()));
    ev.operation = operation;
    ev.payload = text.text;
    ev.payload_hash = text.hash;
    ev.schema_version = py::int_(3);
    ev.base_revision = branchsync::capture::base_revision(revision);
    ev.engine_version = py::int_(15);
    ev.shadow_only = py::bool_(false);
    bool main = sup::equals(role, st.outpostdesk.get().attr(n_role_main.get()));
    ev.status = py::str(main ? "hub" : "pending");
    py::object row = branchsync::outbox::build_row(st.SyncOutbox.get(), ev);

    // 16-17. epochs (a failure is logged, the event still goes out), then the session
    branchsync::outbox::stamp_or_warn(row, "clinical_outbox_stamp_failed");
    session.attr("add")(row);
    return row;
}

// Whether capture is on and not quieted for this session (it then runs on a
// multi-branch server).
bool capture_on(py::handle session) {
    if (!sup::truthy(sup::mapping_get(runtime_flags(), n_enabled_flag))) return false;
    if (branchsync::capture::suppressed(session, {n_capture_suppressed.ptr()})) return false;
    return !branchsync::capture::suppressed(session, {n_sync_apply.ptr(), n_legacy_apply.ptr()});
}

// The refusal a flushed change of `instance` would meet in capture (the
// record has no patient uid, or another branch owns it), or None when capture
// would take it or does not run. Reads only; the record is left unchanged.
py::object capture_refusal(py::handle session, py::handle instance) {
    if (!sup::isinstance(instance, st.model_types.get())) return py::none();
    py::str table = sup::lower(sup::str_or_empty(sup::getattr_or_none(instance, n_tablename)));
    py::object entity = sup::mapping_get(st.table_to_entity.get(), table);
    if (entity.is_none()) return py::none();
    if (sup::equals(entity, n_lab_case_status.get()) && !is_lab_case(instance)) return py::none();
    if (!capture_on(session)) return py::none();
    Identity id = role_identity();
    if (!id.multi_branch) return py::none();
    py::object entity_spec = sup::steal(PyObject_GetItem(st.specs.ptr(), entity.ptr()));
    if (PyUnicode_GET_LENGTH(patient_uid_of(session, instance, entity_spec).text.ptr()) == 0)
        return prefixed("v15_missing_patient_uid:", entity);
    if (!sup::equals(captured_owner(instance, id.branch_code), id.branch_code))
        return prefixed("v15_foreign_record_mutation_blocked:", entity);
    return py::none();
}

py::object before_flush(py::handle orm_session, py::handle, py::handle) {
    if (!sup::truthy(sup::mapping_get(runtime_flags(), n_enabled_flag))) return py::none();
    // every flush of the process passes here: the type test comes before
    // anything that reads a file or the database
    if (!branchsync::capture::touches(orm_session, st.model_types.get())) return py::none();
    if (!capture_on(orm_session)) return py::none();
    Identity id = role_identity();
    if (!id.multi_branch) return py::none();
    branchsync::capture_changes(orm_session, st.model_types.get(), n_seen, [&](py::handle obj, py::handle raw) {
        capture_v15_event(orm_session, obj, raw, id.branch_code, id.role);
    });
    return py::none();
}

py::object after_flush(py::handle orm_session, py::handle) {
    branchsync::capture::forget(orm_session, {n_seen.ptr()});
    return py::none();
}

py::object after_transaction(py::handle orm_session) {
    py::object live_key = st.outpostdesk.get().attr(n_live_sequence_key.get());
    branchsync::capture::forget(orm_session, {n_seen.ptr(), n_legacy_sequence.ptr(), n_actor_key.ptr(), live_key});
    return py::none();
}

py::object capture_v15_event_fn(py::handle session, py::handle instance, py::handle raw_operation,
                                py::handle branch_code, py::handle role) {
    return capture_v15_event(session, instance, raw_operation, branch_code, role);
}
py::object status_changed_fn(py::handle instance, py::handle entity_spec) {
    return py::bool_(status_changed(instance, entity_spec));
}

}  // namespace

py::object tombstoned_fn(py::handle instance, py::handle entity_spec, py::handle operation) {
    return py::bool_(tombstoned(instance, entity_spec, operation));
}
bool is_tombstoned(py::handle instance, py::handle entity_spec, py::handle operation) {
    return tombstoned(instance, entity_spec, operation);
}

void register_capture(py::module_ &m) {
    sup::def(m, "_status_changed(instance, spec)", &status_changed_fn);
    sup::def(m, "_tombstoned(instance, spec, operation)", &tombstoned_fn);
    sup::def(m, "_next_live_sequence(session)", &next_live_sequence);
    sup::def(m, "_capture_refusal(session, instance)", &capture_refusal);
    sup::def(m, "_capture_v15_event(session, instance, *, raw_operation, branch_code, role)", &capture_v15_event_fn);
    sup::def(m, "_capture_transactional_v15_events(orm_session, flush_context, instances)", &before_flush);
    sup::def(m, "_v15_after_flush(orm_session, flush_context)", &after_flush);
    sup::def(m, "_v15_after_commit(orm_session)", &after_transaction);
    sup::def(m, "_v15_after_rollback(orm_session)", &after_transaction);
    // once per process: a reload of the module finds its handlers in place
    branchsync::capture::listen_once(st.orm_session.get(), "chartrelay",
                              {{"before_flush", m.attr("_capture_transactional_v15_events")},
                               {"after_flush", m.attr("_v15_after_flush")},
                               {"after_commit", m.attr("_v15_after_commit")},
                               {"after_rollback", m.attr("_v15_after_rollback")}});
}

}  // namespace chartrelay
