// Booking creation. Before any lock: the payload, the operation key and its
// replay (ahead of the feature gate), the gate, the input, the phone key and
// the abuse limits, then the candidate doctors (every online doctor for
// "any", in list order) and those whose slot rules allow the start. The
// protected block locks every eligible doctor at once, looks the key up
// again (a twin may have won the locks), gives the slot to the first
// eligible doctor without an overlap, matches or creates the patient, writes
// the appointment, the booking, the operation record and two audit rows, and
// commits. After the commit come the new file's completion, the cache drops,
// the doctor's notification and the purge; none of them changes the reply.
//
// A twin of the create (the same key) that found no record at first may meet
// a refusal its own first send caused once that committed: the phone's or
// the clinic's limit it just filled, its slot taken. Every refusal is
// therefore answered from the key's record when one exists by then: a
// booking that was made is never answered "not booked".
#include "internal.hpp"

#include <sup/time.hpp>

namespace slotdesk {

namespace {

// Builds the text stored in the booking's review_reason: the marker, a colon, then the candidate
// file references joined by commas. Candidates "A12" and "id:7" give the marker followed by
// ":A12,id:7".
py::str review_reason(py::handle match) {
    py::list refs;
    for (py::handle ref : match["candidates"]) refs.append(sup::to_str(ref));
    py::str text = py::str(G("REVIEW_REASON_POSSIBLE_FILE")) + py::str(":") + py::str(",").attr("join")(refs);
    // The slice counts characters, not bytes, and leaves a shorter text as it is. A long list may
    // end in the middle of a reference, so the text is for people to read, not for parsing back
    // into references.
    return text[py::slice(0, kReviewReasonLength, 1)];
}

py::object create_new(py::handle session, py::handle parsed, py::handle key, py::handle now);

// Wraps create_new with the lookups of the operation key. A refusal can come out in two ways, as a
// raised BookingRefused or as a returned reply whose "ok" is not true, and both are checked
// against the key's record before they are passed on.
py::object create_booking(py::handle session, py::handle payload, py::handle now) {
    py::object parsed = parse_payload(payload, G("CREATE_FIELDS"));
    py::object key = op_key(parsed);
    py::object stored = stored_op(session, key);
    if (!stored.is_none()) return replay(stored, py::str("create"));
    py::object reply;
    try {
        reply = create_new(session, parsed, key, now);
    } catch (py::error_already_set &e) {
        // Only refusals are answered from the record. Any other error leaves here unchanged,
        // because it says nothing about whether the slot was booked.
        if (!sup::is_ordinary(e) || !is_refusal(e)) throw;
        // The rollback ends the refused attempt's transaction, so the lookup starts a new one and
        // can see what a twin has committed since.
        session.attr("rollback")();
        stored = stored_op(session, key);
        if (stored.is_none()) throw;
        return replay(stored, py::str("create"));
    }
    // The reply that is not "ok" is the one from slot_taken. That function rolled back and then
    // read the alternative slots, so the second rollback below ends that read before the key is
    // looked up.
    if (sup::truthy(sup::mapping_get(reply, "ok"))) return reply;
    session.attr("rollback")();
    stored = stored_op(session, key);
    return stored.is_none() ? reply : replay(stored, py::str("create"));
}

// Makes the booking on the assumption that the key had no record a moment ago. Everything up to
// the list of eligible doctors only checks and collects; the writes start inside the protected
// block and become lasting with its single commit.
py::object create_new(py::handle session, py::handle parsed, py::handle key, py::handle now) {
    py::object stored;
    feature_gate(session, true);
    py::object now_local = local_now(now);
    py::object rules = G("rules").attr("get_rules")(session);
    py::object input = validated_create_input(session, parsed, rules);
    py::object phone = input["phone"], full_name = input["full_name"];
    py::object pkey = phone_key(session, phone);
    check_limits(session, rules["limits"], pkey, now_local);

    py::object availability = G("availability");
    py::object doctors = availability.attr("online_doctors")(session);
    py::str requested = sup::strip(sup::str_or_empty(sup::mapping_get(parsed, "doctor_public_id")));
    py::list candidates;
    if (PyUnicode_GET_LENGTH(requested.ptr()) == 0 || sup::str_eq(requested, "any")) {
        // With "any" switched off, a request that names no doctor still passes when exactly one
        // doctor is online, since there is nothing to choose. With none or with two it is refused.
        if (!sup::truthy(rules["any_doctor_enabled"]) && py::len(doctors) != 1)
            refuse("invalid_input", "doctor_public_id");
        for (py::handle doctor : doctors) candidates.append(doctor);
    } else {
        py::object found = availability.attr("find_online_doctor")(doctors, requested);
        if (found.is_none()) refuse("invalid_input", "doctor_public_id");
        candidates.append(found);
    }
    py::object start = input["start"];
    py::list eligible, eligible_ids;
    for (py::handle doctor : candidates) {
        // A truthy violation drops the doctor from the list. If nobody remains, the slot-taken
        // reply goes out below without a lock having been taken.
        if (sup::truthy(availability.attr("slot_rule_violation")(session, rules, doctor, start, now_local))) continue;
        eligible.append(doctor);
        eligible_ids.append(sup::getattr(doctor, "user_id"));
    }
    if (eligible.empty()) return slot_taken(session, requested, start);

    // These are declared outside the try block because the steps after the commit and the final
    // reply still need them.
    bool new_patient = false;
    py::object public_doc, token, appointment_id;
    try {
        availability.attr("lock_doctors")(session, eligible_ids);
        stored = stored_op(session, key);
        if (!stored.is_none()) {
            // Nothing has been written yet; the rollback gives the doctor locks back before the
            // stored answer is returned.
            session.attr("rollback")();
            return replay(stored, py::str("create"));
        }
        py::object chosen = py::none();
        for (py::handle doctor : eligible) {
            // The end depends on the doctor, so it is worked out for each one: a start at 10:00
            // ends at 10:30 for a duration of 30 and at 10:45 for 45. The same start can therefore
            // be free for one doctor and overlap for another.
            py::object end = start + minutes(sup::getattr(doctor, "duration"));
            if (!sup::truthy(availability.attr("strict_overlap_exists")(session, sup::getattr(doctor, "user_id"), start,
                                                                        end, py::none()))) {
                chosen = py::reinterpret_borrow<py::object>(doctor);
                break;
            }
        }
        // slot_taken does its own rollback, which releases the locks, and returns a reply instead
        // of raising, so block_failure is not involved.
        if (chosen.is_none()) return slot_taken(session, requested, start);

        py::object match = match_patient(session, full_name, phone);
        py::object patient = match["patient"];
        py::object edition = G("edition");
        // No patient means that the phone and name gave no single match, either none or several. A
        // new minimal file is then made, and the review flag from the match tells staff to compare
        // it with the candidates.
        if (patient.is_none()) {
            // The limit applies only to requests that would add a patient; a matched patient
            // passes whatever the count is. With a limit of 5, a count of 4 passes and a count of
            // 5 refuses. The refusal goes through block_failure, which rolls back.
            if (sup::greater_equal(new_patients_today(session, now_local),
                                   sup::to_int(rules["limits"]["daily_new_patients"])))
                refuse("rejected", "", py::dict("_reason"_a = "daily_new_patients"));
            patient = edition.attr("create_minimal_patient")(session, full_name, phone);
            new_patient = true;
        }
        py::object end = start + minutes(sup::getattr(chosen, "duration"));
        py::object reason = input["reason"];
        py::object notes = online_notes(reason, input["note"]);
        py::object stamp = G("utc_now_naive")();
        // start_at and end_at are clinic-local times, which active_statement relies on when it
        // compares end_at with now_local. updated_at takes the UTC stamp, so the two kinds must
        // not be mixed.
        py::object appointment = G("Appointment")(
            "start_at"_a = start, "end_at"_a = end, "patient_id"_a = sup::to_int(sup::getattr(patient, "id")),
            "doctor_user_id"_a = sup::getattr(chosen, "user_id"), "visit_type"_a = reason, "notes"_a = notes,
            "status"_a = "Scheduled", "updated_at"_a = stamp);
        G("sync_appointment_arrival_timestamp")(appointment, "");
        edition.attr("prepare_online_appointment")(session, appointment, sup::getattr(chosen, "user"));
        session.attr("add")(appointment);
        // The flush sends the insert so that the database assigns the id, which the booking row
        // needs. The transaction stays open and can still be rolled back.
        session.attr("flush")();
        appointment_id = sup::to_int(sup::getattr(appointment, "id"));

        py::object crypto = G("crypto");
        // The plain token stays in this call and goes to the patient in the reply. The booking row
        // gets only its hash, and the operation record gets a sealed form.
        token = crypto.attr("new_manage_token")();
        bool review = sup::truthy(match["review"]);
        py::object code = new_booking_code(session);
        py::object token_hash = crypto.attr("hash_manage_token")(token);
        // The token's lifetime counts from the end of the appointment, not from the moment of
        // booking, so a booking made far ahead keeps a working token until after the visit.
        py::object expires = sup::plus_or_max(end, hours(kTokenGraceHours));
        py::object booking = G("OnlineBooking")(
            "appointment_id"_a = appointment_id, "booking_code"_a = code, "manage_token_hash"_a = token_hash,
            "token_expires_at"_a = expires, "phone_key"_a = pkey, "review_required"_a = review,
            "review_reason"_a = review ? review_reason(match) : py::str(""));
        edition.attr("stamp_booking_branch")(booking);
        session.attr("add")(booking);
        session.attr("flush")();
        py::object booking_id = sup::to_int(sup::getattr(booking, "id"));

        // One document serves both the operation record and the reply, so the stored result and
        // the first answer hold the same booking data.
        public_doc = public_booking(booking, appointment, sup::getattr(chosen, "display_name"),
                                    sup::getattr(chosen, "public_id"), rules["result_mode"]);
        py::object sealed = crypto.attr("seal")(token);
        // The "create" type and the new_patient flag are what new_patients_today searches for;
        // renaming either would make the daily count of new patients miss these records.
        record_op(session, key, "create", booking_id, public_doc,
                  py::dict("sealed_token"_a = sealed, "new_patient"_a = new_patient));
        audit(session, "online_booking.booking_created", booking_id,
              py::dict("booking_id"_a = booking_id, "booking_code"_a = sup::getattr(booking, "booking_code"),
                       "appointment_id"_a = appointment_id, "doctor_user_id"_a = sup::getattr(chosen, "user_id"),
                       "source"_a = "patient"));
        audit(session, new_patient ? "online_booking.minimal_patient_created" : "online_booking.patient_matched",
              booking_id,
              py::dict("booking_id"_a = booking_id, "patient_id"_a = sup::to_int(sup::getattr(patient, "id")),
                       "review_required"_a = review));
        session.attr("commit")();
    } catch (py::error_already_set &e) {
        // Returns a reply only when a twin's record is found; in all other cases it raises, so
        // control never falls through to the steps after the commit.
        return block_failure(e, session, key, "create", "online_booking_create_busy");
    }

    if (new_patient) {
        try {
            G("edition").attr("after_minimal_patient_committed")(session);
        } catch (py::error_already_set &e) {
            // The booking is already committed, so an ordinary failure here is logged and the
            // patient still gets the success reply.
            if (!sup::is_ordinary(e)) throw;
            G("log_exception")("online_booking_file_start_lock_failed", e.value());
        }
    }
    after_write(new_patient);
    notify_doctor("appointment_booked", appointment_id);
    try {
        G("purge_expired_ops")(session);
    } catch (py::error_already_set &e) {
        // The rollback concerns only the failed purge, as the booking was committed earlier.
        sup::roll_back_for(session, e);
        if (!sup::is_ordinary(e)) throw;
        G("log_exception")("online_booking_op_purge_failed", e.value());
    }
    return py::dict("ok"_a = true, "op"_a = "create", "result"_a = public_doc, "manage_token"_a = token);
}

}  // namespace

// Turns an error from a protected block into a replay, a refusal or the same error again. It must
// be called from inside a catch handler: the bare throw statements rethrow the exception being
// handled, and without one the program would terminate.
py::object block_failure(const py::error_already_set &e, py::handle session, py::handle key, const char *op_type,
                         const char *busy_event) {
    if (!sup::is_ordinary(e)) throw;
    if (is_refusal(e)) {
        session.attr("rollback")();
        throw;
    }
    // In SQLAlchemy IntegrityError is a kind of DBAPIError, so this test stands ahead of the wider
    // one below. A clash may mean that a twin stored the same key first, and then its record is
    // the answer. The rollback comes first because a session whose flush failed accepts no queries
    // until then.
    if (is_error(e, "IntegrityError")) {
        session.attr("rollback")();
        py::object stored = stored_op(session, key);
        if (!stored.is_none()) return replay(stored, py::str(op_type));
        // The clash came from something other than a stored twin, so the patient is told to try
        // again instead of seeing a database error.
        refuse("busy");
    }
    if (is_error(e, "HTTPException") || is_error(e, "OperationalError") || is_error(e, "DBAPIError")) {
        session.attr("rollback")();
        G("log_exception")(busy_event, e.value());
        refuse("busy");
    }
    throw;
}

void register_create(py::module_ &m) {
    sup::def(m, "create_booking(session, payload, now=None)", &create_booking,
             "Patient command: books a slot, once per operation key: checks the input and the abuse\n"
             "limits, locks every eligible doctor, gives the slot to the first one free, matches or\n"
             "creates the patient, writes the appointment, booking, operation record and audit rows\n"
             "and commits; the file number, cache, notification and purge follow. Returns {'ok': True,\n"
             "'booking_code', 'manage_token', ...}. Raises BookingRefused 'invalid_input' (with its\n"
             "field), 'rejected' (limits, blocklist), 'busy' (locks not taken) and the slot-taken\n"
             "refusal with alternatives.");
}

}  // namespace slotdesk
