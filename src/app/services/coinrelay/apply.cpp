// Inbound apply of another server's money event. The sender must own the
// record. A record owned here is compared with the event and never changed:
// a repeat or an older copy is taken silently, anything else is a conflict.
// A record owned elsewhere is held as a read-only replica, one per entity
// type and global uid, rewritten by each newer revision; a revision gap or a
// second payload under one revision marks it "conflict" and opens a
// conflict row. Every event taken on the replica path (written, or found to
// repeat or predate the replica) leaves one ledger entry per event: per
// event uid, and per record revision and record text whatever else of the
// event was spelt otherwise.
// Nothing is committed; the session is flushed only after a replica write.
// The engine is branchsync::apply_replica_event; this file names what is
// financial about it.
#include "internal.hpp"

#include <shared/sync/syncconflict.hpp>
#include <shared/sync/syncreplica.hpp>

#include <shared/money/finiteamount.hpp>

namespace coinrelay {

namespace {

[[noreturn]] void refuse_amount() { sup::raise(PyExc_ValueError, "invalid_financial_amount"); }

// float(value or 0), refused when it is not a bounded amount. A bool is no
// amount a branch writes: refused too, never read as 1.00.
py::float_ finite_amount(py::handle value) {
    if (PyBool_Check(value.ptr()) || !money::reads_as_finite(value)) refuse_amount();
    double number = sup::float_or_zero(value);
    if (!money::finite_amount(number)) refuse_amount();
    return py::float_(number);
}

}  // namespace

namespace {

// Whether a record's voided_at is a form the branch writes: null, a date-time
// or its ISO text. Anything else ("", 0, "null", false) is not guessed at.
bool readable_voided_at(py::handle value) {
    if (value.is_none()) return true;
    py::handle datetime_type = st.datetime.get();
    if (PyObject_IsInstance(value.ptr(), datetime_type.ptr()) == 1) return true;
    if (!PyUnicode_Check(value.ptr())) return false;
    try {
        datetime_type.attr("fromisoformat")(value);
        return true;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
}

// A flag of a payment as the branch writes it: null, a bool, or 0/1.
bool readable_flag(PyObject *value) {
    if (value == Py_None || PyBool_Check(value)) return true;
    if (!PyLong_CheckExact(value)) return false;
    long n = PyLong_AsLong(value);
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return n == 0 || n == 1;
}

}  // namespace

// The record's own numbers feed the balances: none may be NaN or infinite,
// neither as a float nor as a money text that float() reads so ("nan",
// "-inf"), nor the amount they yield (quantity times unit price overflowing).
// What decides whether a row counts (voided_at, the reversal flags) must be a
// form the branch writes: another one is refused, never read by its truth.
void check_money(py::handle entity_type, py::handle record, py::handle amount, bool amount_is_yielded) {
    finite_amount(amount);
    if (!PyDict_Check(record.ptr())) return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(record.ptr(), &pos, &key, &value)) {
        if (PyFloat_Check(value) && !money::finite_amount(PyFloat_AS_DOUBLE(value))) refuse_amount();
        if (!PyUnicode_Check(key)) continue;
        if (sup::str_eq(key, "voided_at") && !readable_voided_at(value))
            sup::raise(PyExc_ValueError, "invalid_financial_state");
        if ((sup::str_eq(key, "is_reversal") || sup::str_eq(key, "is_reversed")) && !readable_flag(value))
            sup::raise(PyExc_ValueError, "invalid_financial_state");
        bool money = false;
        for (const char *name : {"amount", "qty", "unit_price", "discount"}) money = money || sup::str_eq(key, name);
        if (money && (PyBool_Check(value) || !money::reads_as_finite(value))) refuse_amount();
    }
    if (amount_is_yielded) return;  // the amount the caller checked is the record's own
    py::object yielded = st.record_amount.call(entity_type, record);
    if (!money::reads_as_finite(yielded)) refuse_amount();
}

namespace {

// The lines or the payments of one invoice, replicated here, sum to a bounded
// amount, as the invoice's totals do at the branch that owns it: the event's
// amount with every other replica of its kind on its invoice.
void bound_invoice_replicas(py::handle session, py::handle event) {
    py::object entity = sup::getitem(event, n_entity_type);
    if (!sup::str_eq(entity, "invoice_item") && !sup::str_eq(entity, "payment")) return;
    py::str invoice_uid = sup::strip(sup::str_or_empty(sup::mapping_get(event, n_invoice_uid)));
    if (PyUnicode_GET_LENGTH(invoice_uid.ptr()) == 0) return;
    py::handle model = st.FinancialRecordReplica.get();
    py::object others = sup::where(
        st.select.call(model.attr(n_amount.get())),
        {sup::sql_eq(model.attr(n_entity_type.get()), entity), sup::sql_eq(model.attr(n_invoice_uid.get()), invoice_uid),
         model.attr(n_global_uid.get()).attr("__ne__")(sup::getitem(event, n_global_uid))});
    sup::ExactSum sum;
    sum.add(sup::float_or_zero(sup::mapping_get(event, n_amount)));
    for (py::handle amount : sup::all(session, others)) sum.add(sup::float_none_as_zero(amount));
    if (!money::finite_amount(sum.value())) refuse_amount();
}

py::object record_conflict(py::handle session, py::handle event_uid, py::handle source_branch_code, py::handle entity,
                           py::handle entity_id, py::handle kind, py::handle local_payload, py::handle remote_payload) {
    auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    branchsync::conflict::record(session, st.select.get(), st.SyncConflict.get(), st.canonical_json.get(),
                          {own(event_uid), own(source_branch_code), own(entity), own(entity_id), own(kind),
                           own(local_payload), own(remote_payload)});
    return py::none();
}

py::object append_ledger_from_event(py::handle session, py::handle event_uid, py::handle normalized,
                                    py::handle payload_text, py::handle payload_hash, py::handle occurred) {
    py::handle model = st.FinancialLedgerEntry.get();
    // one entry per event: its uid, or the same record revision with the same
    // record text, whatever else of the event was spelt otherwise (the uid in
    // capitals or with blanks, an amount as text)
    py::object revision = sup::to_int(sup::getitem(normalized, n_revision));
    py::object existing =
        sup::first(session, sup::where(st.select.call(model), {sup::sql_eq(model.attr(n_event_uid.get()), event_uid)}));
    if (!existing.is_none()) return py::none();
    py::object same_revision = sup::where(
        st.select.call(model), {sup::sql_eq(model.attr(n_entity_type.get()), sup::getitem(normalized, n_entity_type)),
                                sup::sql_eq(model.attr(n_global_uid.get()), sup::getitem(normalized, n_global_uid)),
                                sup::sql_eq(model.attr(n_revision.get()), revision)});
    py::object record_text = st.canonical_json.call(sup::mapping_get(normalized, n_record));
    for (py::handle entry : sup::all(session, same_revision)) {
        if (sup::equals(sup::getattr(entry, "payload_hash"), payload_hash)) return py::none();
        try {
            py::object held = sup::json_loads(sup::getattr(entry, n_payload_json));
            if (PyDict_Check(held.ptr()) &&
                sup::equals(st.canonical_json.call(sup::mapping_get(held, n_record)), record_text))
                return py::none();
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;  // an unreadable entry names no record text
        }
    }
    py::object entry = st.FinancialLedgerEntry.call(
        "event_uid"_a = event_uid, "entity_type"_a = sup::getitem(normalized, n_entity_type),
        "global_uid"_a = sup::getitem(normalized, n_global_uid), "patient_uid"_a = sup::getitem(normalized, n_patient_uid),
        "invoice_uid"_a = sup::getitem(normalized, n_invoice_uid), "owner_branch_code"_a = sup::getitem(normalized, n_owner_branch_code),
        "origin_branch_code"_a = sup::getitem(normalized, n_origin_branch_code),
        "operation"_a = sup::getitem(normalized, n_operation), "revision"_a = revision,
        "amount"_a = finite_amount(sup::mapping_get(normalized, n_amount)));
    branchsync::copy_source_texts(entry, normalized);
    sup::setattr(entry, n_occurred_at_utc, occurred);
    sup::setattr(entry, "payload_hash", payload_hash);
    sup::setattr(entry, n_payload_json, payload_text);
    session.attr("add")(entry);
    return py::none();
}

const branchsync::OperationState STATES[] = {{"void", "voided"}, {"reversal", "reversed"}};

py::object apply_financial_event(py::handle session, py::handle event_uid, py::handle source_branch_code,
                                 py::handle payload) {
    branchsync::ReplicaSpec engine{
        .entity_prefix = "financial_",
        .mismatch_error = "financial_owner_source_mismatch",
        .foreign_write_kind = "foreign_write_to_financial_owner",
        .gap_kind = "financial_revision_gap",
        .same_revision_kind = "financial_same_revision_different_payload",
        .validate_event_payload = st.validate_event_payload.get(),
        .canonical_json = st.canonical_json.get(),
        .revision_relation = st.revision_relation.get(),
        .normalize_branch_code = st.normalize_branch_code.get(),
        .outpostdesk = st.outpostdesk.get(),
        .select = st.select.get(),
        .conflict_model = st.SyncConflict.get(),
        .replica_model = st.FinancialRecordReplica.get(),
        .now = st.utc_now_naive.obj(),
        .specs = st.shapes.get(),
        .snapshot = [](py::handle record, py::handle shape) { return record_snapshot(record, shape); },
        .states = STATES,
        // the money of the replica: the invoice it belongs to and a finite amount
        .write_extra =
            [](py::handle replica, py::handle event) {
                sup::setattr(replica, n_invoice_uid, sup::getitem(event, n_invoice_uid));
                check_money(sup::getitem(event, n_entity_type), sup::getitem(event, n_record),
                            sup::mapping_get(event, n_amount));
                sup::setattr(replica, n_amount, finite_amount(sup::mapping_get(event, n_amount)));
            },
        // one ledger entry per event taken, with the whole event's text and hash
        .accepted =
            [](const branchsync::AcceptedEvent &e) {
                check_money(sup::getitem(e.event, n_entity_type), sup::getitem(e.event, n_record),
                            sup::mapping_get(e.event, n_amount));
                bound_invoice_replicas(e.session, e.event);
                py::object event_text = st.canonical_json.call(e.event);
                append_ledger_from_event(e.session, e.event_uid, e.event, event_text, sup::sha256_hex(event_text),
                                         e.occurred);
            },
    };
    return branchsync::apply_replica_event(engine, session, event_uid, source_branch_code, payload);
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
    sup::def(m, "apply_financial_event(session, *, event_uid, source_branch_code, payload)", &apply_financial_event,
             "Applies one money event another server sent. A record owned here is compared and never\n"
             "changed (a repeat or older copy is taken, anything else opens a conflict); a record owned\n"
             "elsewhere is kept as a read-only replica, rewritten by each newer revision, with one\n"
             "ledger entry per event taken. A revoked, unknown or non-owning sender, a reused event\n"
             "uid, a revision gap or a second payload under one revision opens a sync conflict and\n"
             "changes nothing. Flushes after a replica write, never commits. Returns 'applied' or\n"
             "'conflict'. Raises ValueError 'financial_owner_source_mismatch' for a sender that is\n"
             "not the owner (off main), 'invalid_financial_amount' or 'invalid_financial_state' for\n"
             "money or flags no branch writes, and the event contract's refusals.");
}

}  // namespace coinrelay
