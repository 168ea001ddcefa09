// The operation log: one OnlineBookingOp per operation key, holding the
// public result ("public" first, then the writer's internal values) that a
// repeated command and the status query replay; purged after seven days, at
// most OP_PURGE_BATCH records a run.
#include "internal.hpp"

namespace slotdesk {

namespace {

// Looked up at each call, since the model is bound only when the module's init runs.
py::object op_model() { return G("OnlineBookingOp"); }

// The result is a dict whatever the column holds: missing or empty text, broken JSON and JSON of
// another type all give an empty one, so replay can read members without further checks.
py::object op_payload(py::handle row) {
    py::object text = sup::getattr_or_none(row, "result_json");
    py::object doc;
    try {
        doc = sup::json_loads(sup::truthy(text) ? text : py::str("{}"));
    } catch (py::error_already_set &e) {
        // Errors that sup::is_ordinary does not accept are passed on; the others count as an
        // unreadable record.
        if (!sup::is_ordinary(e)) throw;
        return py::dict();
    }
    // Valid JSON may still be a list or null, which has no members to read.
    if (!PyDict_Check(doc.ptr())) return py::dict();
    return doc;
}

// The manage token kept sealed in a stored creation; "" when it is missing,
// was emptied by a reissue, or does not open.
py::str unsealed_token(py::handle stored) {
    py::str sealed = sup::str_or_empty(sup::mapping_get(stored, "sealed_token"));
    if (PyUnicode_GET_LENGTH(sealed.ptr()) == 0) return py::str("");
    py::object token;
    try {
        // A sealed value that fails to open must not spoil the replay: the patient still gets the
        // stored result, with an empty token.
        token = G("crypto").attr("unseal")(sealed);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::str("");
    }
    return sup::str_or_empty(token);
}

py::object replay_fn(py::handle row, py::handle expected_type) { return replay(row, expected_type); }

py::object record_op_fn(py::handle session, py::handle key, py::handle op_type, py::handle booking_id,
                        py::handle public_doc, py::handle internal) {
    // Stored as, for example, {"public": {...}, "sealed_token": "..."}. The internal values are
    // merged in second, so one named "public" would replace the public result.
    py::dict stored("public"_a = public_doc);
    stored.attr("update")(internal);
    session.attr("add")(op_model()("op_key"_a = key, "booking_id"_a = booking_id, "op_type"_a = op_type,
                                   "result_json"_a = sup::json_dumps(stored)));
    // Sends the insert now but leaves the commit to the caller, so the record stands or falls with
    // the rest of the transaction. A key the database rejects as a duplicate raises here.
    session.attr("flush")();
    return py::none();
}

py::object purge_expired_ops(py::handle session, py::handle now_utc) {
    py::object reference = now_utc.is_none() ? G("utc_now_naive")() : py::reinterpret_borrow<py::object>(now_utc);
    // With seven days, a run at noon on 10 May has its cutoff at noon on 3 May; a record created
    // exactly then is kept, because the comparison is strict.
    py::object cutoff = reference - G("timedelta")("days"_a = G("OP_RETENTION_DAYS"));
    py::object model = op_model();
    py::object stmt = sup::where(G("select")(model), {sup::sql_lt(model.attr("created_at"), cutoff)});
    // No order is set, so which expired rows fill the batch is up to the database. A return value
    // equal to the batch size means more may be waiting.
    py::list rows = sup::all(session, stmt.attr("limit")(G("OP_PURGE_BATCH")));
    for (py::handle row : rows) session.attr("delete")(row);
    // The commit also takes in whatever else is pending in the session; with no expired rows the
    // session is left uncommitted.
    if (!rows.empty()) session.attr("commit")();
    return py::int_(rows.size());
}

}  // namespace

// Trims and lower-cases the key, so a resend in another letter case finds the same record. An
// empty payload or a missing key becomes "", which fails the pattern and is refused.
py::object op_key(py::handle payload) {
    py::object value = sup::truthy(payload) ? sup::mapping_get(payload, "op_key") : py::none();
    py::str key = sup::lower(sup::strip(sup::str_or_empty(value)));
    if (G("_UUID4_RE").attr("fullmatch")(key).is_none()) refuse("invalid_input", "op_key");
    return key;
}

// Compares for equality only, so the key should be the folded one from op_key. Gives None when no
// operation has it.
py::object stored_op(py::handle session, py::handle key) {
    py::object model = op_model();
    return sup::first(session, sup::where(G("select")(model), {sup::sql_eq(model.attr("op_key"), key)}));
}

py::object replay(py::handle row, py::handle expected_type) {
    py::object op_type = sup::getattr(row, "op_type");
    // A key already used by one command cannot fetch its result through another: a "create" key
    // sent with a cancel gets invalid_input. This is a returned reply, not a raised refusal. An
    // empty expected_type accepts a record of any type.
    if (sup::truthy(expected_type) && sup::not_equals(expected_type, op_type))
        return fail(py::str("invalid_input"), py::str("op_key"));
    py::object stored = op_payload(row);
    py::object public_doc = sup::mapping_get(stored, "public");
    py::dict reply("ok"_a = true, "op"_a = op_type, "replayed"_a = true,
                   "result"_a = sup::truthy(public_doc) ? public_doc : py::dict());
    // only a create reply carries the manage token, last
    if (sup::str_eq(op_type, "create")) reply["manage_token"] = unsealed_token(stored);
    return reply;
}

// The form for C++ callers; it shares its body with the Python function, where the extra keyword
// arguments arrive as the internal dict.
void record_op(py::handle session, py::handle key, const char *op_type, py::handle booking_id, py::handle public_doc,
               py::dict internal) {
    record_op_fn(session, key, py::str(op_type), booking_id, public_doc, internal);
}

void register_oplog(py::module_ &m) {
    sup::def(m, "_op_key(payload)", &op_key);
    sup::def(m, "_stored_op(session, op_key)", &stored_op);
    sup::def(m, "_op_payload(row)", &op_payload);
    sup::def(m, "_replay(row, expected_type=None)", &replay_fn);
    sup::def(m, "_record_op(session, op_key, op_type, booking_id, public, **internal)", &record_op_fn);
    sup::def(m, "purge_expired_ops(session, now_utc=None)", &purge_expired_ops,
             "Deletes operation records older than seven days (from `now_utc`, now by default), at\n"
             "most OP_PURGE_BATCH a run, committing when any. Returns how many were deleted. Raises\n"
             "the database's errors.");
}

}  // namespace slotdesk
