// The two reading commands, status and slots, and the handler table of the
// dispatcher (built after the last handler).
#include "internal.hpp"

namespace slotdesk {

namespace {

// Looks the outcome up by operation key and replays the stored reply; the work itself is not run
// again. It takes no now, which is why handle_command calls the "booking.status" handler with two
// arguments and the others with three.
py::object booking_status(py::handle session, py::handle payload) {
    py::object parsed = parse_payload(payload, py::make_tuple("op_key", "branch_code", "request_id", "lang"));
    py::object key = op_key(parsed);
    py::object stored = stored_op(session, key);
    if (stored.is_none()) return fail(py::str("unknown_op"));
    return replay(stored, py::none());
}

// A missing or empty value gives None, which goes to list_slots as it is. Otherwise the first ten
// characters are parsed, so "2025-03-09T14:00" is read as "2025-03-09" and the time is dropped.
py::object start_date(py::handle value) {
    if (!sup::truthy(value)) return py::none();
    py::str text = sup::to_str(value);
    try {
        return G("datetime").attr("strptime")(text[py::slice(0, 10, 1)], "%Y-%m-%d").attr("date")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    // refuse has to throw: no value is returned after it. An error other than ValueError has
    // already been rethrown above.
    refuse("invalid_input", "date_from");
}

// A missing value, or the number 0, means 7 days. The range is not checked here, so a negative or
// very large count is passed on to list_slots.
py::object day_count(py::handle value) {
    if (!sup::truthy(value)) return py::int_(7);
    try {
        return sup::to_int(value);
    } catch (py::error_already_set &e) {
        // An infinite float makes Python's int() raise OverflowError, so it is refused as bad
        // input along with wrong text and wrong types.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
    }
    refuse("invalid_input", "days");
}

py::object slots(py::handle session, py::handle payload, py::handle now) {
    py::object parsed = parse_payload(
        payload, py::make_tuple("doctor_public_id", "date_from", "days", "branch_code", "request_id", "lang"));
    // Runs before the date and the day count are read, so a refusal by the gate comes ahead of one
    // about those fields.
    feature_gate(session, true);
    py::object first_day = start_date(sup::mapping_get(parsed, "date_from"));
    py::object days = day_count(sup::mapping_get(parsed, "days"));
    py::object listing = G("availability").attr("list_slots")(
        session, "doctor_public_id"_a = sup::str_or_empty(sup::mapping_get(parsed, "doctor_public_id")),
        "date_from"_a = first_day, "days"_a = days, "now"_a = now);
    // An error in the listing becomes a refusal naming the doctor field, whatever the error's
    // text, so the ok reply below is built only for a listing without one.
    if (sup::truthy(sup::mapping_get(listing, "error"))) refuse("invalid_input", "doctor_public_id");
    return py::dict("ok"_a = true, "op"_a = "slots", "result"_a = listing);
}

}  // namespace

void register_queries(py::module_ &m) {
    sup::def(m, "booking_status(session, payload)", &booking_status,
             "Patient command: replays the stored result of an operation key, so a client that lost\n"
             "the reply learns what happened. Returns the stored reply, or the 'unknown_op' reply.\n"
             "Raises BookingRefused 'invalid_input'.");
    sup::def(m, "slots(session, payload, now=None)", &slots,
             "Patient command: the free slots of a doctor (or any doctor) over some days, as\n"
             "list_slots gives them. Returns {'ok': True, 'doctor', 'days'} or the listing's refusal\n"
             "reply. Raises BookingRefused 'invalid_input'.");
    // Each attribute is read from the module here, so the other command handlers must be
    // registered first. The table keeps the function objects themselves, and handler_for finds
    // them by command type.
    m.attr("_HANDLERS") = py::dict("booking.slots"_a = m.attr("slots"), "booking.create"_a = m.attr("create_booking"),
                                   "booking.status"_a = m.attr("booking_status"),
                                   "booking.view"_a = m.attr("view_booking"),
                                   "booking.cancel"_a = m.attr("cancel_booking"),
                                   "booking.reschedule"_a = m.attr("reschedule_booking"));
}

}  // namespace slotdesk
