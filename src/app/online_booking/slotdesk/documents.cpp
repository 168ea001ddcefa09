// The payload check every handler runs first, the feature gate, fresh
// booking codes, the public booking document and the doctor identity shown
// in the manage view.
#include "internal.hpp"

namespace slotdesk {

namespace {

// The binding for Python, which turns the flag into a bool and returns None when the gate lets the
// call through.
py::object feature_gate_fn(py::handle session, py::handle accepting) {
    feature_gate(session, sup::truthy(accepting));
    return py::none();
}

}  // namespace

// Accepts a mapping whose keys all appear in `allowed` and returns that same object, not a copy.
// The values are not looked at here; each handler checks its own.
py::object parse_payload(py::handle payload, py::handle allowed) {
    if (!sup::is_mapping(payload)) refuse("invalid_input");
    py::list unknown;
    for (py::handle key : payload) {
        // The result is 1, 0 or -1, and -1 means that a Python error is already set, which has to
        // be thrown before the next Python call.
        int known = PySequence_Contains(allowed.ptr(), key.ptr());
        if (known < 0) throw py::error_already_set();
        if (!known) unknown.append(key);
    }
    if (!unknown.empty()) {
        // Sorting makes the reported field independent of the order sent: unknown keys "zeta" and
        // "alpha" always name "alpha".
        if (PyList_Sort(unknown.ptr()) < 0) throw py::error_already_set();
        sup::raise_instance(G("BookingRefused")("invalid_input", unknown[0]));
    }
    return py::reinterpret_borrow<py::object>(payload);
}

// The enabled state is needed by every caller, while accepting_bookings matters only when
// `accepting` is true. With new bookings paused, a creation is refused but a call that passes
// false still gets through.
void feature_gate(py::handle session, bool accepting) {
    py::object state = G("rules").attr("feature_state")(session);
    if (!sup::truthy(state["effective_enabled"]) || (accepting && !sup::truthy(state["accepting_bookings"])))
        refuse("unavailable");
}

// Draws codes until one is not in the table, and refuses as busy when the attempts run out. The
// lookup reserves nothing; the code is taken only when the caller inserts the booking.
py::object new_booking_code(py::handle session) {
    py::object model = G("OnlineBooking");
    for (long long attempt = 0; attempt < sup::to_ll(G("MAX_BOOKING_CODE_ATTEMPTS")); ++attempt) {
        py::object code = G("crypto").attr("new_booking_code")();
        py::object stmt = sup::where(G("select")(model.attr("id")), {sup::sql_eq(model.attr("booking_code"), code)});
        if (session.attr("execute")(stmt).attr("first")().is_none()) return code;
    }
    refuse("busy");
}

// Takes just the code and the two times from the rows; the doctor's name, public id and result
// mode come from the caller. Patient data is left out, since this document goes to the browser
// side and into the operation record.
py::object public_booking(py::handle booking, py::handle appointment, py::handle doctor_name,
                          py::handle doctor_public_id, py::handle result_mode) {
    py::object format_slot = G("availability").attr("format_slot");
    return py::dict("booking_code"_a = sup::getattr(booking, "booking_code"),
                    "start"_a = format_slot(sup::getattr(appointment, "start_at")),
                    "end"_a = format_slot(sup::getattr(appointment, "end_at")), "doctor"_a = doctor_name,
                    "doctor_public_id"_a = doctor_public_id, "result_mode"_a = result_mode);
}

// The name falls back in steps: the online display name, the user's full name, the username, then
// an empty text. A doctor without an online row still gets a name, but an empty public id.
py::object doctor_identity(py::handle session, py::handle doctor_user_id) {
    py::object OnlineBookingDoctor = st.app_online_booking_models.attr("OnlineBookingDoctor");
    py::object id = sup::to_int(doctor_user_id);
    py::object row = session.attr("get")(OnlineBookingDoctor, id);
    py::object user = session.attr("get")(G("User"), id);
    py::object name = py::str("");
    py::object own = row.is_none() ? py::none() : sup::getattr(row, "display_name");
    if (sup::truthy(own)) {
        name = own;
    } else if (!user.is_none()) {
        // A full name made only of blanks becomes empty here and so gives way to the username.
        py::str full = sup::strip(sup::str_or_empty(sup::getattr(user, "full_name")));
        py::object username = sup::getattr(user, "username");
        if (PyUnicode_GET_LENGTH(full.ptr()) > 0) name = full;
        else if (sup::truthy(username)) name = sup::to_str(username);
    }
    py::object public_id = row.is_none() ? py::object(py::str("")) : sup::getattr(row, "public_id");
    return py::make_tuple(name, public_id);
}

// A given time is used as it is, which lets a caller fix the clock; it must be naive clinic-local
// time like the default.
py::object local_now(py::handle now) {
    return now.is_none() ? G("_now_local_naive")() : py::reinterpret_borrow<py::object>(now);
}

void register_documents(py::module_ &m) {
    sup::def(m, "_public_booking(booking, appointment, doctor_name, doctor_public_id, result_mode)", &public_booking);
    sup::def(m, "_doctor_identity(session, doctor_user_id)", &doctor_identity);
    sup::def(m, "_new_booking_code(session)", &new_booking_code);
    sup::def(m, "_feature_gate(session, *, accepting)", &feature_gate_fn);
    sup::def(m, "_parse_payload(payload, allowed)", &parse_payload);
}

}  // namespace slotdesk
