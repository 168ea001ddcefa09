// The live outbox sequence and single outbox events.
#include "internal.hpp"

#include <cstdio>

namespace outpostdesk {

namespace {

py::object next_fn(py::handle session) { return next_live_outbox_sequence(session); }

// The text joins the exception's type name and value, for example "ValueError: bad epoch". That
// same text goes into both the message and the fields dict, so the two never disagree.
void log_stamp_failure(py::error_already_set &e, py::handle entity, py::handle operation) {
    py::str error = py::str("{}: {}").format(e.type().attr("__name__"), e.value());
    py::dict fields("entity"_a = entity, "operation"_a = operation, "error"_a = error);
    py::str message = py::str("outbox_stamp_failed entity={!r} operation={!r} error={!r}").format(entity, operation,
                                                                                                  error);
    py::dict extra("event"_a = "outbox_stamp_failed", "fields"_a = fields);
    st.logger.attr("warning")(message, "extra"_a = extra);
}

// Builds the row, stamps it and flushes it into the caller's open transaction. The sequence number
// is drawn first, so an error further down reaches the caller with the counter already raised in
// the session. Rolling back the transaction undoes that too.
py::object enqueue_outbox_event(py::handle session, py::handle entity, py::handle operation, py::handle entity_id,
                                py::handle payload, py::handle target_branch_code) {
    py::dict state = role_state();
    py::object sequence_no = next_live_outbox_sequence(session);
    py::str own = normalize_branch_code(state[n_branch_code.get()]);
    py::str target = normalize_branch_code(target_branch_code);
    py::object entity_text = sup::truthy(entity) ? py::object(sup::to_str(entity)) : py::object(py::str("system"));
    py::object operation_text =
        sup::truthy(operation) ? py::object(sup::to_str(operation)) : py::object(py::str("system"));
    // Any falsy payload is stored as an empty object: None, an empty dict and an empty list all
    // become "{}".
    py::object payload_text = sup::truthy(payload) ? py::object(sup::json_dumps(payload)) : py::object(py::str("{}"));
    py::object row =
        st.SyncOutbox.get()("event_uid"_a = py::str(sup::uuid4_hex()), "branch_code"_a = own,
                            "target_branch_code"_a = target, "sequence_no"_a = sequence_no, "entity"_a = entity_text,
                            "entity_id"_a = entity_id, "operation"_a = operation_text, "payload"_a = payload_text);
    // The attribute lookup sits inside the try as well, so a stamp function that cannot be found
    // is logged like one that fails.
    try {
        py::object stamp = st.switchyard.attr("stamp_outbox");
        stamp(row);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        // the event still goes out, with the model's epoch defaults
        log_stamp_failure(e, entity_text, operation_text);
    }
    // The row is added only after stamping. The flush sends it together with the raised counter,
    // and the caller's commit or rollback then decides both.
    session.attr("add")(row);
    session.attr("flush")();
    return row;
}

}  // namespace

// The sequence row is cached in session.info as a (transaction, row) pair, so only the first call
// in a transaction queries for it. If the row holds 41, that call returns 42 and the next returns
// 43 from the same object.
py::object next_live_outbox_sequence(py::handle session) {
    py::object txn = session.attr("get_transaction")();
    py::object info = session.attr("info");
    py::object row;
    PyObject *entry = PyObject_GetItem(info.ptr(), n_sequence_key.ptr());
    if (!entry) {
        // Only a missing key means "not cached yet". Any other lookup error stays set and is
        // rethrown.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    } else {
        py::object held = py::reinterpret_steal<py::object>(entry);
        // The tuple macros check nothing themselves, so type and size must be tested first.
        // Transactions are compared by identity: a pair left by an earlier transaction fails here
        // and the row is looked up again.
        if (PyTuple_Check(held.ptr()) && PyTuple_GET_SIZE(held.ptr()) == 2 &&
            PyTuple_GET_ITEM(held.ptr(), 0) == txn.ptr()) {
            PyObject *candidate = PyTuple_GET_ITEM(held.ptr(), 1);
            int ok = PyObject_IsInstance(candidate, st.SyncSequenceState.ptr());
            if (ok < 0) throw py::error_already_set();
            // The tuple only lends its item, so row takes a reference of its own that outlives
            // held.
            if (ok) row = py::reinterpret_borrow<py::object>(candidate);
        }
    }
    if (!row) {
        row = sup::first(session, st.sequence_row.get());
        if (row.is_none()) {
            // A null result counts as 0, and the first number handed out is then 1.
            py::object seed = sup::int_or_zero(sup::scalar(session, st.sequence_seed.get()));
            row =
                st.SyncSequenceState.get()("stream_key"_a = "enterprise.sync.live.local", "current_sequence"_a = seed);
            session.attr("add")(row);
        }
        // Key the entry by the transaction the lookup ran in: before the
        // first statement no transaction exists yet, and a null key would
        // match any later moment without one.
        if (txn.is_none()) txn = session.attr("get_transaction")();
        if (PyObject_SetItem(info.ptr(), n_sequence_key.ptr(), py::make_tuple(txn, row).ptr()) < 0)
            throw py::error_already_set();
    }
    // The row stores the last number given out, not the next free one, hence the increment before
    // use.
    py::object next = sup::int_or_zero(sup::getattr(row, "current_sequence")) + py::int_(1);
    sup::setattr(row, "current_sequence", next);
    sup::setattr(row, "updated_at", now());
    session.attr("add")(row);
    return next;
}

void register_sequence(py::module_ &m) {
    sup::def(m, "next_live_outbox_sequence(session)", &next_fn,
             "Returns the next number of this server's live outbox sequence, raised on the sequence\n"
             "row the transaction already holds (one read per transaction; the row created from the\n"
             "outbox's highest number when missing). Added, not committed. Raises the database's\n"
             "errors.");
    sup::def(m,
             "enqueue_outbox_event(session, *, entity, operation, entity_id=None, payload=None, "
             "target_branch_code='')",
             &enqueue_outbox_event,
             "Adds one outbox event for the other servers (its entity and operation, 'system' when\n"
             "blank; its payload as JSON; the next sequence number and this server's epochs; a failed\n"
             "epoch stamp is logged and the event still goes) and flushes. Returns the SyncOutbox row.\n"
             "Raises the database's errors.");
}

}  // namespace outpostdesk
