// Change requests for governed patient fields: creation (relayed to the main
// server), the inbound request and review events, the listing and the review
// on the main server.
#include "records.hpp"

namespace chartroll {

namespace {

// Entries of a mapping as (key, value) pairs. An exact or derived dict goes through PyDict_Items,
// which returns a new list, so the callers' loops walk a snapshot; any other mapping must offer an
// items() method, and an error from it reaches the caller.
py::object items(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) return sup::steal(PyDict_Items(mapping.ptr()));
    return mapping.attr("items")();
}

// The patient's current value of a field; None when the record has no such field.
py::object current(py::handle patient, py::handle field) {
    // Attribute names must be str, so a key of another type is answered with None instead of
    // letting the attribute lookup raise.
    if (!PyUnicode_Check(field.ptr())) return py::none();
    return sup::getattr_or(patient, field, py::none());
}

// Entries of `changes` on governed fields whose value differs from the patient's.
py::dict governed_changes(py::handle patient, py::handle changes) {
    // The set of governed names is looked up on each call and tested before the patient is read,
    // so a field outside it never reaches the comparison. With a stored phone of "1", proposing
    // {"phone": "2"} keeps the entry if phone is governed, and proposing "1" again drops it.
    py::object governed = G("V14_CHANGE_REQUEST_FIELDS");
    py::dict out;
    for (py::handle kv : items(changes)) {
        py::tuple pair = unpack(kv, 2);
        if (!sup::contains(governed, pair[0])) continue;
        if (sup::not_equals(current(patient, pair[0]), pair[1])) out[pair[0]] = pair[1];
    }
    return out;
}

// Sorts each proposed entry into one of two dicts, or drops it. The governed test comes first, so
// a field listed in both sets counts as governed only. Unlike create_request, this compares the
// values as they are given, without passing them through canonical_patient_changes. Both dicts are
// always returned, empty when nothing changed.
py::object partition(py::handle patient, py::handle proposed) {
    py::object governed_fields = G("V14_CHANGE_REQUEST_FIELDS");
    py::object local_fields = G("V14_LOCAL_OPERATIONAL_FIELDS");
    py::dict governed, local;
    for (py::handle kv : items(proposed)) {
        py::tuple pair = unpack(kv, 2);
        if (sup::contains(governed_fields, pair[0])) {
            if (sup::not_equals(current(patient, pair[0]), pair[1])) governed[pair[0]] = pair[1];
        } else if (sup::contains(local_fields, pair[0])) {
            if (sup::not_equals(current(patient, pair[0]), pair[1])) local[pair[0]] = pair[1];
        }
    }
    return py::make_tuple(governed, local);
}

// The request uid is the key shared by the branch's row and the main server's row, since row ids
// differ between databases. Returns None when no request carries it, and the callers decide
// whether that is an error.
py::object find_request(py::handle session, py::handle uid) {
    py::object R = st.Request.obj();
    return sup::first(session, sup::where(select_(R), {sup::sql_eq(R.attr("request_uid"), uid)}));
}

// Stores one pending request and marks the patient as proposed; the proposed values themselves are
// not written to the patient here, that is left to review(). Used both for a local edit and,
// through apply_request_event, for a request arriving from a branch. The caller owns the
// transaction, as nothing here commits.
py::object create_request(py::handle session, py::handle patient, py::handle changes, py::handle actor_user_id,
                          py::handle reason, py::handle request_uid, py::handle source_branch_code,
                          py::handle relay_to_main) {
    // Normalising comes before the comparison, so that a value differing only in its form is
    // judged in the same form that will be stored.
    py::object normalized = G("canonical_patient_changes")(changes);
    // Only governed fields travel in a request: anything else is not the
    // reviewer's to approve and must never reach the patient row.
    py::dict filtered = governed_changes(patient, normalized);
    // Raised before anything is added to the session, so an update without governed changes leaves
    // neither a request nor a changed master_status behind.
    if (PyDict_GET_SIZE(filtered.ptr()) == 0) invalid("no_patient_changes");
    py::object own = local_branch_identity()[1];
    // The old values cover exactly the keys in filtered and must be read while the patient still
    // holds them. A field the record lacks is noted as None.
    py::dict old_values;
    for (auto kv : filtered) old_values[kv.first] = current(patient, kv.first);

    // An empty source branch falls back to this installation's own code, the second element of
    // local_branch_identity(). This decides where the verdict goes later, because review()
    // addresses its event to the request's branch_code.
    py::str given = normalize(source_branch_code);
    py::object canonical = G("canonical_json");
    // A uid that was passed in is kept, which is how the row on the main server gets the same uid
    // as the branch's row; a new one is made only when none is given.
    py::object request = st.Request.get()(
        "request_uid"_a =
            sup::truthy(request_uid) ? py::object(sup::to_str(request_uid)) : py::object(G("new_global_uid")()),
        "patient_id"_a = sup::int_or_zero(sup::getattr(patient, "id")), "patient_uid"_a = uid_text(patient),
        "branch_code"_a = PyUnicode_GET_LENGTH(given.ptr()) ? py::object(given) : own,
        "requested_by_user_id"_a = actor_user_id, "reason"_a = sup::strip(sup::str_or_empty(reason)),
        "old_values_json"_a = canonical(old_values), "changes_json"_a = canonical(filtered),
        "status"_a = st.pending.obj());
    session.attr("add")(request);
    // The patient stays proposed until a review finds no other pending request for it.
    sup::setattr(patient, "master_status", py::str("proposed"));
    session.attr("add")(patient);
    // The flush has to come before the outbox event: the request's primary key is assigned by the
    // insert, and entity_id below would otherwise have no id to read.
    session.attr("flush")();

    // Both conditions must hold. The main server never queues the request to itself, whatever
    // relay_to_main says. The payload carries the patient's uid and official number, not the local
    // patient id, because the receiver finds its own row by those two.
    if (sup::truthy(relay_to_main) && !sup::truthy(st.outpostdesk.attr("is_main")())) {
        py::dict payload("request_uid"_a = sup::getattr(request, "request_uid"),
                         "patient_uid"_a = sup::getattr(request, "patient_uid"),
                         "global_file_no"_a = sup::getattr(patient, "global_file_no"),
                         "branch_code"_a = sup::getattr(request, "branch_code"),
                         "requested_by_user_id"_a = actor_user_id, "reason"_a = sup::getattr(request, "reason"),
                         "old_values"_a = old_values, "changes"_a = filtered);
        // The event is enqueued through the same session as the request, and so belongs to the
        // same unit of work that the caller commits or rolls back.
        st.outpostdesk.attr("enqueue_outbox_event")(
            session, py::arg("entity") = "patient_change_request", py::arg("operation") = "create",
            py::arg("entity_id") = sup::int_or_zero(sup::getattr(request, "id")), py::arg("payload") = payload);
    }
    return request;
}

// Main server's side of the relay. The payload is matched to the master patient and handed to
// create_request, which compares the changes with the master's own values. The old_values and
// requested_by_user_id of the payload are not read: the old values are taken from the master row,
// and the requester is stored as None.
py::object apply_request_event(py::handle session, py::handle payload, py::handle source_branch_code) {
    if (!sup::truthy(st.outpostdesk.attr("is_main")())) denied("main_role_required");
    py::str uid = sup::strip(sup::str_none_as_empty(sup::mapping_get(payload, "request_uid")));
    if (PyUnicode_GET_LENGTH(uid.ptr()) == 0) invalid("missing_request_uid");
    // An event delivered twice ends here: the second delivery returns the first one's row as it
    // stands, even if it has been reviewed since, and does not set the patient back to proposed.
    // The check must therefore stay ahead of the patient lookup and the creation.
    py::object existing = find_request(session, uid);
    if (!existing.is_none()) return existing;

    py::object P = st.Patient.obj();
    py::str patient_uid = sup::strip(sup::str_none_as_empty(sup::mapping_get(payload, "patient_uid")));
    py::object patient = sup::first(session, sup::where(select_(P), {sup::sql_eq(P.attr("patient_uid"), patient_uid)}));
    // The official number is only a second try, after the uid found nothing. None and an empty
    // string are skipped, as there is no number in them to convert; other text is converted, so
    // "120" searches for 120.
    if (patient.is_none()) {
        py::object number = sup::mapping_get(payload, "global_file_no");
        bool empty_text = PyUnicode_Check(number.ptr()) && PyUnicode_GET_LENGTH(number.ptr()) == 0;
        if (!number.is_none() && !empty_text)
            patient = sup::first(session,
                                 sup::where(select_(P), {sup::sql_eq(P.attr("global_file_no"), sup::to_int(number))}));
    }
    if (patient.is_none()) conflict("master_patient_not_found");

    py::object raw = sup::mapping_get(payload, "changes");
    // Calling dict() makes a new dict from a mapping or from a list of pairs, and raises for a
    // value that is neither. A missing, None or empty value becomes an empty dict, which
    // create_request then refuses with no_patient_changes.
    py::dict changes = sup::truthy(raw) ? py::dict(sup::steal(PyObject_CallOneArg(
                                              reinterpret_cast<PyObject *>(&PyDict_Type), raw.ptr())))
                                        : py::dict();
    // The branch's uid is passed on so that later deliveries and the review event find the same
    // request. Relaying is turned off because the request has already reached its destination.
    return create_request(session, patient, changes, py::none(),
                          sup::str_none_as_empty(sup::mapping_get(payload, "reason")), uid, source_branch_code,
                          py::bool_(false));
}

// Branch's side of the verdict that review() queues. Only the request row changes here: its
// status, note and time. The patient's fields and master_status are not touched by this event.
py::object apply_review_event(py::handle session, py::handle payload) {
    py::str uid = sup::strip(sup::str_none_as_empty(sup::mapping_get(payload, "request_uid")));
    // The status is trimmed and lowercased before the test, so " Approved " is accepted and stored
    // as "approved". Anything outside the two verdicts, "pending" included, is refused, so an
    // event cannot reopen a request.
    py::str status = sup::lower(sup::strip(sup::str_none_as_empty(sup::mapping_get(payload, "status"))));
    bool known = sup::str_eq(status, "approved") || sup::str_eq(status, "rejected");
    if (PyUnicode_GET_LENGTH(uid.ptr()) == 0 || !known) invalid("invalid_change_request_review_event");
    py::object request = find_request(session, uid);
    if (request.is_none()) invalid("change_request_not_found");
    py::object stored = sup::getattr(request, "status");
    // The first verdict stands. A repeated or contradicting event returns the row without changing
    // its note or review time.
    if (sup::equals(stored, py::str("approved")) || sup::equals(stored, py::str("rejected"))) return request;
    sup::setattr(request, "status", status);
    sup::setattr(request, "review_note", sup::strip(sup::str_none_as_empty(sup::mapping_get(payload, "review_note"))));
    // This is the time the branch took in the verdict; the payload carries no review time from the
    // main server.
    sup::setattr(request, "reviewed_at", now());
    session.attr("add")(request);
    session.attr("flush")();
    return request;
}

// An empty or None column reads as an empty JSON object, so callers can expect something to
// iterate over.
py::object parsed(py::handle text) { return sup::json_loads(sup::truthy(text) ? text : py::str("{}")); }

py::object list_requests(py::handle session, py::handle status, py::handle limit) {
    py::object R = st.Request.obj();
    py::object stmt = select_(R);
    // A falsy status, such as None or an empty string, adds no filter and lists requests of every
    // status.
    if (sup::truthy(status)) stmt = sup::where(stmt, {sup::sql_eq(R.attr("status"), sup::to_str(status))});
    stmt = order_by(stmt, {R.attr("created_at").attr("desc")()});
    // The limit is forced into 1 to 500, so 0 gives one row and 9000 gives 500.
    stmt = stmt.attr("limit")(clamp(limit, 1, 500));
    py::list out;
    for (py::handle row : sup::all(session, stmt)) {
        // The patient is fetched separately for each request, so the number of lookups grows with
        // the limit.
        py::dict d("id"_a = sup::getattr(row, "id"), "request_uid"_a = sup::getattr(row, "request_uid"),
                   "patient"_a = patient_identity_dict(get_patient(session, sup::getattr(row, "patient_id"))),
                   "branch_code"_a = sup::getattr(row, "branch_code"), "reason"_a = sup::getattr(row, "reason"),
                   "old_values"_a = parsed(sup::getattr(row, "old_values_json")),
                   "changes"_a = parsed(sup::getattr(row, "changes_json")), "status"_a = sup::getattr(row, "status"),
                   "created_at"_a = sup::iso_or_none(sup::getattr(row, "created_at")),
                   "review_note"_a = sup::getattr(row, "review_note"),
                   "reviewed_at"_a = sup::iso_or_none(sup::getattr(row, "reviewed_at")));
        out.append(d);
    }
    return out;
}

// Decides one pending request in this order: lock and check the request, apply or reject,
// recompute the patient's master_status, queue the verdict for the branch, write the audit entry.
// The checks raise before any attribute is set. The row lock lasts until the caller ends the
// transaction, so a second reviewer waits and then meets the status check.
py::object review(py::handle session, py::handle request_id, py::handle approve, py::handle actor_user_id,
                  py::handle note) {
    if (!sup::truthy(st.outpostdesk.attr("is_main")())) denied("main_role_required");
    py::object R = st.Request.obj();
    py::object id = sup::to_int(request_id);
    // Lock the request row and read it afresh, so that of two reviews racing
    // on one request only the first applies it.
    py::object stmt = sup::where(select_(R), {sup::sql_eq(R.attr("id"), id)}).attr("with_for_update")();
    // SQLAlchemy keeps the attributes of an object already loaded in the session when a query
    // returns its row again. Without this option a request loaded earlier could still show pending
    // after another session had decided it, and the check below would pass.
    stmt = stmt.attr("execution_options")(py::arg("populate_existing") = true);
    py::object request = sup::first(session, stmt);
    if (request.is_none()) invalid("change_request_not_found");
    if (!sup::equals(sup::getattr(request, "status"), st.pending.get())) conflict("change_request_already_reviewed");
    py::object patient = get_patient(session, sup::getattr(request, "patient_id"));
    if (patient.is_none()) invalid("patient_not_found");

    // The stored changes are normalised and filtered again at review time, so the rules in force
    // now decide what is written. If a field has left the governed set since the request was made,
    // it is dropped here while the remaining fields still go through.
    py::object canonical_all = G("canonical_patient_changes")(parsed(sup::getattr(request, "changes_json")));
    // Only governed fields that are columns of the patient are written.
    py::object governed = G("V14_CHANGE_REQUEST_FIELDS");
    py::dict changes;
    for (py::handle kv : items(canonical_all)) {
        py::tuple pair = unpack(kv, 2);
        if (sup::contains(governed, pair[0]) && sup::contains(st.patient_columns.get(), pair[0])) changes[pair[0]] = pair[1];
    }

    bool approved = sup::truthy(approve);
    if (approved) {
        // A failing attribute set is turned into a C++ exception at once, so the request is not
        // marked approved after a partial write; undoing the fields already set is up to the
        // caller's rollback.
        for (auto kv : changes)
            if (PyObject_SetAttr(patient.ptr(), kv.first.ptr(), kv.second.ptr()) < 0) throw py::error_already_set();
        // Only an approval raises the revision: 4 becomes 5, and a missing revision counts as 0
        // and becomes 1.
        sup::setattr(patient, "revision", add(sup::int_or_zero(sup::getattr(patient, "revision")), 1));
        sup::setattr(patient, "updated_at", now());
        session.attr("add")(patient);
        sup::setattr(request, "status", py::str("approved"));
    } else {
        sup::setattr(request, "status", py::str("rejected"));
    }
    sup::setattr(request, "reviewed_by_user_id", actor_user_id);
    sup::setattr(request, "review_note", sup::strip(sup::str_or_empty(note)));
    sup::setattr(request, "reviewed_at", now());
    session.attr("add")(request);
    // The new status must be in the database before the query for other pending requests below
    // runs.
    session.attr("flush")();

    py::object patient_id = sup::int_or_zero(sup::getattr(patient, "id"));
    // Looks for another pending request of the same patient, leaving this one out by id. With
    // requests 7 and 8 pending, reviewing 7 finds 8 and keeps the patient proposed; reviewing 8
    // then finds none and sets approved. This holds for a rejection too: master_status tells
    // whether anything is still waiting, not how the last review ended.
    py::object other =
        sup::where(select_(R.attr("id")),
                   {sup::sql_eq(R.attr("patient_id"), patient_id), sup::sql_eq(R.attr("status"), st.pending.get()),
                    sup::sql_ne(R.attr("id"), sup::int_or_zero(sup::getattr(request, "id")))});
    bool still_pending = !sup::first(session, other.attr("limit")(1)).is_none();
    sup::setattr(patient, "master_status", py::str(still_pending ? "proposed" : "approved"));
    sup::setattr(patient, "updated_at", now());
    session.attr("add")(patient);

    // Both codes go through normalize, so a difference in form alone does not make the main
    // server's own branch look like another one. No event is queued for a request of its own
    // branch or one without a branch code.
    py::str target = normalize(sup::getattr(request, "branch_code"));
    py::str own = normalize(sup::mapping_get(st.outpostdesk.attr("role_state")(), "branch_code"));
    if (PyUnicode_GET_LENGTH(target.ptr()) > 0 && !sup::equals(target, own)) {
        py::dict payload("request_uid"_a = sup::getattr(request, "request_uid"),
                         "patient_uid"_a = sup::getattr(request, "patient_uid"),
                         "status"_a = sup::getattr(request, "status"),
                         "review_note"_a = sup::getattr(request, "review_note"));
        py::object outbox = st.outpostdesk.attr("enqueue_outbox_event")(
            session, py::arg("entity") = "patient_change_request", py::arg("operation") = "review",
            py::arg("entity_id") = sup::int_or_zero(sup::getattr(request, "id")), py::arg("payload") = payload,
            py::arg("target_branch_code") = target);
        // Replaces the status the event was queued with, so it has to follow the enqueue call.
        sup::setattr(outbox, "status", py::str("hub"));
        session.attr("add")(outbox);
    }

    // The filtered changes are recorded for a rejection as well, where they show what was turned
    // down, not what was written.
    py::dict meta("request_uid"_a = sup::getattr(request, "request_uid"),
                  "branch_code"_a = sup::getattr(request, "branch_code"), "changes"_a = changes,
                  "note"_a = sup::getattr(request, "review_note"));
    session.attr("add")(st.AuditLog.get()("actor_user_id"_a = actor_user_id, "entity"_a = "patient",
                                          "entity_id"_a = patient_id,
                                          "action"_a = approved ? "approve_patient_change" : "reject_patient_change",
                                          "meta"_a = G("canonical_json")(meta)));
    // Second flush, for what was set after the first one: the patient's master_status, the outbox
    // event and the audit entry.
    session.attr("flush")();
    return request;
}

}  // namespace

void register_changes(py::module_ &m) {
    // Collects the mapped column attributes of the patient model once, by attribute key and
    // without relationships. review() writes only names found in this set, so it must be filled
    // before the first review, and the patient model must already be set when this runs.
    py::list columns;
    py::object mapper = st.sqlalchemy.attr("inspect")(st.Patient.get());
    for (py::handle prop : mapper.attr("column_attrs")) columns.append(prop.attr("key"));
    st.patient_columns.set(py::reinterpret_steal<py::object>(sup::check(PyFrozenSet_New(columns.ptr()))));

    sup::def(m, "partition_patient_update(patient, proposed)", &partition,
             "Splits a patient update into (governed, local): the changed values of fields that need a\n"
             "change request on the main server, and of the local operational fields; unchanged and\n"
             "other fields are dropped. Raises nothing ordinary.");
    // The defaults in this signature serve Python callers only; apply_request_event calls the C++
    // function directly and has to pass all eight arguments.
    sup::def(m,
             "create_patient_change_request(session, *, patient, changes, actor_user_id, reason='', request_uid='', "
             "source_branch_code='', relay_to_main=True)",
             &create_request,
             "Records a pending change request for the governed fields a patient update changes (old\n"
             "and new values), flushed, not committed; off the main server it is also queued for the\n"
             "main server unless `relay_to_main` is false. Returns the PatientChangeRequest. Raises\n"
             "ValueError 'no_patient_changes' when no governed field changes.");
    sup::def(m, "apply_change_request_event(session, *, payload, source_branch_code)", &apply_request_event,
             "Main server: takes in a branch's change request (once per request uid), matched to the\n"
             "master patient by uid or official number. Returns the PatientChangeRequest. Raises\n"
             "PermissionError 'main_role_required', ValueError 'missing_request_uid' and\n"
             "PatientMasterConflict 'master_patient_not_found'.");
    sup::def(m, "apply_change_request_review_event(session, *, payload)", &apply_review_event,
             "Branch: records the main server's verdict ('approved' or 'rejected') on a request of\n"
             "its own, once (a reviewed request is left as it is); flushed, not committed. Returns the\n"
             "request. Raises ValueError 'invalid_change_request_review_event' and\n"
             "'change_request_not_found'.");
    sup::def(m, "list_patient_change_requests(session, *, status='pending', limit=200)", &list_requests,
             "Returns the change requests of a status (all for none), newest first, at most `limit`\n"
             "(1 to 500), each with its patient, branch, reason, old values and changes, status and\n"
             "review. Raises the database's errors.");
    sup::def(m, "review_patient_change_request(session, *, request_id, approve, actor_user_id, note='')", &review,
             "Main server: approves (the governed changes applied to the patient) or rejects a pending\n"
             "request under a row lock, and queues the verdict for the requesting branch; flushed, not\n"
             "committed. Returns the request. Raises PermissionError 'main_role_required',\n"
             "ValueError 'change_request_not_found' or 'patient_not_found', and PatientMasterConflict\n"
             "'change_request_already_reviewed'.");
}

}  // namespace chartroll
