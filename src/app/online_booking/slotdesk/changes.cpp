// Cancelling and rescheduling with the manage token.
//
// Both answer a stored operation of their key before the gate and the token
// lookup. A cancellation takes no lock: an appointment already "Cancelled"
// succeeds without a change (no audit, no notification), any other
// inactive one or one past the cut-off answers "contact_clinic".
//
// A reschedule checks status, cut-off and move count, the new start, the
// doctor (the current one when none is named) and the slot rules without a
// lock; then it locks the old and the new doctor in one call, looks the key
// up again, and re-reads the booking and the appointment (FOR UPDATE on
// PostgreSQL) so that status, cut-off and move count are checked again
// against what a concurrent move committed: two moves of one booking under
// different keys then serialise on the booking row and cannot pass
// max_reschedules or lose a count. The overlap test runs under the locks.
#include "internal.hpp"

#include <sup/time.hpp>

namespace slotdesk {

namespace {

// PySequence_Contains gives 1, 0 or, on an error, -1. The last must become an exception, or a
// failed comparison would pass for "not active".
bool is_active(py::handle status) {
    int found = PySequence_Contains(G("ACTIVE_STATUSES").ptr(), status.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// now_local + window minutes is later than the appointment's start
bool past_cut_off(py::handle now_local, py::handle window_minutes, py::handle appointment) {
    // With a window of 120 minutes at 10:00 the limit is 12:00: an appointment at 11:30 is past
    // the cut-off, one at exactly 12:00 is not.
    return sup::greater(now_local + minutes(window_minutes), sup::getattr(appointment, "start_at"));
}

// The cancellation, its audit record and the stored operation share one transaction, so a repeat
// of the key finds the result exactly when the change was kept. Cache drops and the notification
// follow only after the commit.
py::object cancel_booking(py::handle session, py::handle payload, py::handle now) {
    py::object parsed = parse_payload(payload, py::make_tuple("op_key", "token", "branch_code", "request_id", "lang"));
    py::object key = op_key(parsed);
    py::object stored = stored_op(session, key);
    // Looked up first so that a repeat gets its first answer even after the cut-off has passed in
    // the meantime.
    if (!stored.is_none()) return replay(stored, py::str("cancel"));
    feature_gate(session, false);
    py::object now_local = local_now(now);
    py::tuple found = booking_by_token(session, sup::mapping_get(parsed, "token"), now_local);
    py::object booking = found[0], appointment = found[1];
    owner_or_refuse(appointment);
    py::object booking_id = sup::to_int(sup::getattr(booking, "id"));
    py::object appointment_id = sup::to_int(sup::getattr(appointment, "id"));
    // Built with a fixed status, so a fresh cancellation and one that finds the appointment
    // already cancelled give the same document; this is also what the key stores.
    py::object public_doc = py::dict("booking_code"_a = sup::getattr(booking, "booking_code"), "status"_a = "cancelled");

    // Set only when this call really cancelled the appointment; it decides whether the doctor is
    // notified.
    bool changed = false;
    try {
        py::object status = sup::getattr(appointment, "status");
        if (!sup::str_eq(status, "Cancelled")) {
            if (!is_active(status)) refuse("contact_clinic");
            py::object rules = G("rules").attr("get_rules")(session);
            if (past_cut_off(now_local, rules["cancel_window_minutes"], appointment)) refuse("contact_clinic");
            // Taken before the status is overwritten, because the arrival timestamp step needs the
            // old value; an empty status counts as "Scheduled".
            py::object previous = sup::truthy(status) ? sup::to_str(status) : py::str("Scheduled");
            sup::setattr(appointment, "status", py::str("Cancelled"));
            G("sync_appointment_arrival_timestamp")(appointment, previous);
            sup::setattr(appointment, "updated_at", G("utc_now_naive")());
            sup::setattr(booking, "updated_at", G("utc_now_naive")());
            session.attr("add")(appointment);
            session.attr("add")(booking);
            audit(session, "online_booking.cancelled", booking_id,
                  py::dict("booking_id"_a = booking_id, "appointment_id"_a = appointment_id, "source"_a = "patient"));
            changed = true;
        }
        // Also reached when nothing changed, so the key is stored for an already cancelled
        // appointment and a repeat is replayed.
        record_op(session, key, "cancel", booking_id, public_doc);
        session.attr("commit")();
    } catch (py::error_already_set &e) {
        // A Python error from the block, the commit included, is handed to block_failure, whose
        // result is the reply; the after-commit steps below are then skipped.
        return block_failure(e, session, key, "cancel", "online_booking_cancel_busy");
    }
    // The argument says that no patient was added, so only the report caches are dropped.
    after_write(false);
    if (changed) notify_doctor("appointment_cancelled_by_patient", appointment_id);
    return py::dict("ok"_a = true, "op"_a = "cancel", "result"_a = public_doc);
}

// Replaces the values the session already holds with those in the database. On PostgreSQL the row
// is locked as well and stays locked until the transaction ends; on other databases it is a plain
// reload.
void reread(py::handle session, py::handle row) {
    if (sup::is_postgresql(session)) session.attr("refresh")(row, "with_for_update"_a = true);
    else session.attr("refresh")(row);
}

// Everything that can be refused cheaply is refused before the locks, so that doctors are locked
// only for a move likely to succeed. The results of these first checks may be out of date once the
// locks are held, which is why status, cut-off and count are tested twice.
py::object reschedule_booking(py::handle session, py::handle payload, py::handle now) {
    py::object parsed = parse_payload(
        payload, py::make_tuple("op_key", "token", "start", "doctor_public_id", "branch_code", "request_id", "lang"));
    py::object key = op_key(parsed);
    py::object stored = stored_op(session, key);
    if (!stored.is_none()) return replay(stored, py::str("reschedule"));
    feature_gate(session, true);
    py::object now_local = local_now(now);
    py::tuple found = booking_by_token(session, sup::mapping_get(parsed, "token"), now_local);
    py::object booking = found[0], appointment = found[1];
    owner_or_refuse(appointment);
    py::object rules = G("rules").attr("get_rules")(session);
    if (!is_active(sup::getattr(appointment, "status"))) refuse("contact_clinic");
    if (past_cut_off(now_local, rules["reschedule_window_minutes"], appointment)) refuse("contact_clinic");
    // With a maximum of 2, counts 0 and 1 pass and 2 is refused; a missing count is 0.
    if (sup::ll_or_zero(sup::getattr(booking, "reschedule_count")) >= sup::to_ll(rules["max_reschedules"]))
        refuse("contact_clinic");

    py::object availability = G("availability");
    py::object start = availability.attr("parse_slot_start")(sup::mapping_get(parsed, "start"));
    if (start.is_none()) refuse("invalid_input", "start");
    py::object doctors = availability.attr("online_doctors")(session);
    py::str requested = sup::strip(sup::str_or_empty(sup::mapping_get(parsed, "doctor_public_id")));
    // Used twice: as the default doctor and as the first of the two to lock. An appointment
    // without a doctor gives 0.
    py::object old_doctor = sup::int_or_zero(sup::getattr(appointment, "doctor_user_id"));
    py::object doctor = py::none();
    if (PyUnicode_GET_LENGTH(requested.ptr()) > 0) {
        doctor = availability.attr("find_online_doctor")(doctors, requested);
    } else {
        // Keeping the current doctor still requires that doctor to be in the online list;
        // otherwise the search ends with None and is refused below like an unknown id.
        for (py::handle listed : doctors)
            if (sup::equals(sup::getattr(listed, "user_id"), old_doctor)) {
                doctor = py::reinterpret_borrow<py::object>(listed);
                break;
            }
    }
    if (doctor.is_none()) refuse("invalid_input", "doctor_public_id");
    py::object public_id = sup::getattr(doctor, "public_id");
    // A broken slot rule is answered with slot_taken's reply instead of a refusal; nothing has
    // been written at this point.
    if (sup::truthy(availability.attr("slot_rule_violation")(session, rules, doctor, start, now_local)))
        return slot_taken(session, public_id, start);
    // The length comes from the chosen doctor, not from the old appointment: a start at 10:00 with
    // a duration of 30 ends at 10:30 even if the old visit took an hour.
    py::object end = start + minutes(sup::getattr(doctor, "duration"));
    py::object doctor_id = sup::getattr(doctor, "user_id");

    py::object public_doc;
    py::object booking_id = sup::to_int(sup::getattr(booking, "id"));
    try {
        // Both doctors go in one call, which leaves the order of locking to lock_doctors; two
        // separate calls could let moves in opposite directions wait for each other. When the
        // doctor stays the same, the tuple names that doctor twice.
        availability.attr("lock_doctors")(session, py::make_tuple(old_doctor, doctor_id));
        // A request with the same key may have committed while this one waited for the lock. The
        // rollback ends the transaction, and with it the locks, before the stored answer is given.
        stored = stored_op(session, key);
        if (!stored.is_none()) {
            session.attr("rollback")();
            return replay(stored, py::str("reschedule"));
        }
        // The booking row is read before the appointment in each move, so concurrent moves queue
        // on the booking and do not hold one row each while waiting for the other's.
        reread(session, booking);
        reread(session, appointment);
        if (!is_active(sup::getattr(appointment, "status"))) refuse("contact_clinic");
        if (past_cut_off(now_local, rules["reschedule_window_minutes"], appointment)) refuse("contact_clinic");
        // If two moves both saw 0 with a maximum of 1, the first commits 1 and the second now
        // reads 1 and is refused. The same fresh value is the base of the increment below, so no
        // move is lost from the count.
        long long count = sup::ll_or_zero(sup::getattr(booking, "reschedule_count"));
        if (count >= sup::to_ll(rules["max_reschedules"])) refuse("contact_clinic");
        py::object appointment_id = sup::to_int(sup::getattr(appointment, "id"));
        // The appointment's own id goes along because its row still holds the old time: a
        // half-hour visit moved from 10:00 to 10:15 would otherwise overlap itself.
        if (sup::truthy(availability.attr("strict_overlap_exists")(session, doctor_id, start, end, appointment_id)))
            return slot_taken(session, public_id, start);

        py::object format_slot = availability.attr("format_slot");
        // The old start and doctor must be kept before the fields are overwritten; the audit
        // record below needs them.
        py::object old_start = format_slot(sup::getattr(appointment, "start_at"));
        // Read again from the refreshed row, since old_doctor dates from before the lock.
        py::object from_doctor = sup::int_or_zero(sup::getattr(appointment, "doctor_user_id"));
        sup::setattr(appointment, "start_at", start);
        sup::setattr(appointment, "end_at", end);
        sup::setattr(appointment, "doctor_user_id", doctor_id);
        sup::setattr(appointment, "updated_at", G("utc_now_naive")());
        // The edition's preparation runs only when the doctor changes, and after the new doctor
        // and times are set on the appointment.
        if (sup::not_equals(doctor_id, from_doctor))
            G("edition").attr("prepare_online_appointment")(session, appointment, sup::getattr(doctor, "user"));
        sup::setattr(booking, "reschedule_count", py::int_(count + 1));
        // The manage token's expiry follows the new end, so a booking moved to a later day can
        // still be managed with the same link.
        sup::setattr(booking, "token_expires_at", sup::plus_or_max(end, hours(kTokenGraceHours)));
        sup::setattr(booking, "updated_at", G("utc_now_naive")());
        session.attr("add")(appointment);
        session.attr("add")(booking);
        // Sends the changes to the database now, so an error there stops the move before the
        // document and the stored operation are made.
        session.attr("flush")();
        // Made from the changed rows, so its start is the new one; the audit record takes its "to"
        // from here.
        public_doc = public_booking(booking, appointment, sup::getattr(doctor, "display_name"), public_id,
                                    rules["result_mode"]);
        record_op(session, key, "reschedule", booking_id, public_doc);
        audit(session, "online_booking.rescheduled", booking_id,
              py::dict("booking_id"_a = booking_id, "appointment_id"_a = appointment_id, "source"_a = "patient",
                       "from"_a = old_start, "to"_a = public_doc["start"], "from_doctor"_a = from_doctor,
                       "to_doctor"_a = doctor_id));
        session.attr("commit")();
    } catch (py::error_already_set &e) {
        return block_failure(e, session, key, "reschedule", "online_booking_reschedule_busy");
    }
    // Reached only after a successful commit; a move adds no patient, so the patient caches stay.
    after_write(false);
    return py::dict("ok"_a = true, "op"_a = "reschedule", "result"_a = public_doc);
}

}  // namespace

// The optional now argument of both commands goes through local_now, and that one reading serves
// every cut-off check of the call, before and after the locks.
void register_changes(py::module_ &m) {
    sup::def(m, "cancel_booking(session, payload, now=None)", &cancel_booking,
             "Patient command: cancels a booking with its manage token, once per operation key (a\n"
             "repeat answers the stored result); an appointment already cancelled succeeds unchanged.\n"
             "Returns {'ok': True, ...} with the booking's document. Raises BookingRefused\n"
             "'invalid_input', 'invalid_link' (any token failure) and 'contact_clinic' (inactive, or\n"
             "past the cancellation cut-off); handle_command turns these into replies.");
    sup::def(m, "reschedule_booking(session, payload, now=None)", &reschedule_booking,
             "Patient command: moves a booking to a new start (and doctor), once per operation key,\n"
             "with the old and new doctor locked and status, cut-off and move count checked again\n"
             "under the lock, so two moves of one booking serialise. Returns {'ok': True, ...} with\n"
             "the booking's document. Raises BookingRefused 'invalid_input', 'invalid_link',\n"
             "'contact_clinic', 'busy', and the slot-taken refusal with alternative times.");
}

}  // namespace slotdesk
