// The manage link: a manage token to its booking and appointment, the
// branch-ownership gate in front of a change, the manage view and the view
// command. Every token failure is the one refusal "invalid_link", so a reply
// never tells a malformed token from an unknown or expired one.
#include "internal.hpp"

namespace slotdesk {

namespace {

// The form of booking_by_token that Python calls; a refusal passes through it as the Python
// exception.
py::object booking_by_token_fn(py::handle session, py::handle token, py::handle now_local) {
    return booking_by_token(session, token, now_local);
}

// Python gets None when the gate lets the appointment through; the other outcome is an exception.
py::object owner_or_refuse_fn(py::handle appointment) {
    owner_or_refuse(appointment);
    return py::none();
}

// The match is exact, so "scheduled" in lower case is not active. A result of -1 means Python has
// already set an error, which has to be thrown here rather than read as "not found".
bool is_active(py::handle status) {
    int found = PySequence_Contains(G("ACTIVE_STATUSES").ptr(), status.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Takes the pair booking_by_token returned and does no token check of its own.
py::object manage_view(py::handle session, py::handle booking, py::handle appointment, py::handle now_local) {
    py::object status = sup::getattr(appointment, "status");
    py::object code = sup::getattr(booking, "booking_code");
    // A cancelled appointment is answered before the rules are read, with two members only, so a
    // reader of the view must not count on "start" or "can_cancel".
    if (sup::str_eq(status, "Cancelled")) return py::dict("status"_a = "cancelled", "booking_code"_a = code);
    py::object rules = G("rules").attr("get_rules")(session);
    py::tuple identity = doctor_identity(session, sup::int_or_zero(sup::getattr(appointment, "doctor_user_id")));
    bool active = is_active(status);
    py::object start = sup::getattr(appointment, "start_at");
    long long count = sup::ll_or_zero(sup::getattr(booking, "reschedule_count"));
    // The limit itself is still allowed: with a window of 120 minutes and a 15:00 start, 13:00
    // passes and 13:01 does not. Both times have to be on the same clock, either both naive or
    // both aware, or Python refuses to compare them.
    bool can_cancel = active && sup::less_equal(now_local + minutes(rules["cancel_window_minutes"]), start);
    bool can_reschedule = active && sup::less_equal(now_local + minutes(rules["reschedule_window_minutes"]), start) &&
                          count < sup::to_ll(rules["max_reschedules"]);
    // This goes below zero when the rule is lowered after the moves were made: 3 moves under a
    // maximum of 2 give -1, which the reply shows as 0. It ignores the time window, so moves can
    // be left while can_reschedule is false.
    long long left = sup::to_ll(rules["max_reschedules"]) - count;
    // "Cancelled" has already returned above, so "closed" covers every status other than these
    // two.
    const char *word = sup::str_eq(status, "Confirmed") ? "confirmed" : sup::str_eq(status, "Scheduled") ? "pending" : "closed";
    py::object format_slot = G("availability").attr("format_slot");
    return py::dict("status"_a = word, "booking_code"_a = code, "start"_a = format_slot(start),
                    "end"_a = format_slot(sup::getattr(appointment, "end_at")), "doctor"_a = identity[0],
                    "doctor_public_id"_a = identity[1], "can_cancel"_a = can_cancel,
                    "can_reschedule"_a = can_reschedule, "reschedules_left"_a = left > 0 ? left : 0);
}

// The payload check and the feature gate come before the token lookup. One now_local serves both
// the token's expiry and the change windows, so the two cannot be judged at different moments.
py::object view_booking(py::handle session, py::handle payload, py::handle now) {
    parse_payload(payload, py::make_tuple("token", "branch_code", "request_id", "lang"));
    feature_gate(session, false);
    py::object now_local = local_now(now);
    py::tuple found = booking_by_token(session, sup::mapping_get(payload, "token"), now_local);
    return py::dict("ok"_a = true, "op"_a = "view", "result"_a = manage_view(session, found[0], found[1], now_local));
}

}  // namespace

// Returns (booking, appointment) in that order, which view_booking relies on by index.
py::tuple booking_by_token(py::handle session, py::handle token, py::handle now_local) {
    py::str text = sup::truthy(token) ? sup::to_str(token) : py::str("");
    py::object crypto = G("crypto");
    // A badly shaped token is refused before it costs a hash or a query.
    if (!sup::truthy(crypto.attr("looks_like_token")(text))) refuse("invalid_link");
    py::object B = G("OnlineBooking");
    py::object hash = crypto.attr("hash_manage_token")(text);
    // The row is found by the token's hash; the plain token does not go into the query.
    py::object booking = sup::first(session, sup::where(G("select")(B), {sup::sql_eq(B.attr("manage_token_hash"), hash)}));
    if (booking.is_none()) refuse("invalid_link");
    if (!sup::truthy(G("edition").attr("booking_is_local")(booking))) refuse("invalid_link");
    py::object appointment = session.attr("get")(G("Appointment"), sup::to_int(sup::getattr(booking, "appointment_id")));
    // A missing row and a soft-deleted one are refused alike.
    if (appointment.is_none() || !sup::getattr_or_none(appointment, "deleted_at").is_none()) refuse("invalid_link");
    py::object expires = sup::getattr(booking, "token_expires_at");
    // An empty expiry means the link does not expire. The comparison is strict: with an expiry of
    // 18:00 the link still opens at 18:00 and is refused just after.
    if (sup::truthy(expires) && sup::greater(now_local, expires)) refuse("invalid_link");
    return py::make_tuple(booking, appointment);
}

void owner_or_refuse(py::handle appointment) {
    try {
        G("edition").attr("assert_local_owner")(appointment);
    } catch (py::error_already_set &e) {
        // Only a PermissionError, or a subclass of it, becomes the refusal; another failure, such
        // as a database error, goes on to the caller unchanged.
        if (!e.matches(PyExc_PermissionError)) throw;
        refuse("invalid_link");
    }
}

void register_manage(py::module_ &m) {
    sup::def(m, "_booking_by_token(session, token, now_local)", &booking_by_token_fn);
    sup::def(m, "_manage_view(session, booking, appointment, now_local)", &manage_view);
    sup::def(m, "view_booking(session, payload, now=None)", &view_booking,
             "Patient command: the booking a manage token opens, with what the patient may still do.\n"
             "Returns {'ok': True, ...} with the booking's document. Raises BookingRefused\n"
             "'invalid_link' for any token failure.");
    sup::def(m, "_owner_or_refuse(appointment)", &owner_or_refuse_fn);
}

}  // namespace slotdesk
