// Review resolution: staff relink a flagged booking's appointment to an
// existing patient, or keep its patient; either way the flag is cleared with
// an audit event and one commit. Every refusal comes before the first change,
// in this order: foreign payload keys, booking (404), appointment (404),
// branch ownership (403), target number, live patient, archived patient.
// Also the two guards of the staff operations on one booking.
#include "internal.hpp"

namespace slotdesk {

namespace {

constexpr const char *kNoBooking = "الحجز الأونلاين غير موجود";
constexpr const char *kForeignOwner = "هذا السجل مملوك لفرع آخر ومتاح للقراءة فقط";
constexpr const char *kUnknownFields = "حقول غير معروفة: ";
constexpr const char *kBadPatientId = "رقم المريض غير صالح";
constexpr const char *kNoPatient = "المريض غير موجود";
constexpr const char *kArchivedPatient = "لا يمكن ربط الموعد بمريض مؤرشف";

// int(target); 400 where it is no whole number
py::object target_number(py::handle target) {
    try {
        return sup::to_int(target);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    http_refuse(400, kBadPatientId);
}

}  // namespace

void http_refuse(int status, const char *detail) {
    sup::raise_instance(G("HTTPException")("status_code"_a = status, "detail"_a = sup::text(detail)));
}

// payload keys other than the allowed ones: 400 "حقول غير معروفة: a, b"
void refuse_foreign_keys(py::handle payload, std::initializer_list<const char *> allowed) {
    py::list foreign;
    for (auto key : payload) {
        bool known = false;
        for (const char *name : allowed) known = known || sup::str_eq(key, name);
        if (!known) foreign.append(key);
    }
    if (py::len(foreign) == 0) return;
    if (PyList_Sort(foreign.ptr()) < 0) throw py::error_already_set();
    py::str detail = py::str(sup::text(kUnknownFields)) + py::str(", ").attr("join")(foreign);
    sup::raise_instance(G("HTTPException")("status_code"_a = 400, "detail"_a = detail));
}

py::object admin_booking(py::handle session, py::handle booking_id) {
    py::object booking = session.attr("get")(G("OnlineBooking"), sup::to_int(booking_id));
    if (booking.is_none() || !sup::truthy(G("edition").attr("booking_is_local")(booking))) http_refuse(404, kNoBooking);
    py::object appointment = session.attr("get")(G("Appointment"), sup::to_int(sup::getattr(booking, "appointment_id")));
    if (appointment.is_none() || !sup::getattr_or_none(appointment, "deleted_at").is_none()) http_refuse(404, kNoBooking);
    return py::make_tuple(booking, appointment);
}

py::object admin_owner(py::handle appointment) {
    try {
        G("edition").attr("assert_local_owner")(appointment);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_PermissionError)) throw;
        py::object refusal = G("HTTPException")("status_code"_a = 403, "detail"_a = sup::text(kForeignOwner));
        sup::raise_from(refusal, e.value());
    }
    return py::none();
}

py::object resolve_review(py::handle session, py::handle booking_id, py::handle payload_arg, py::handle actor_id) {
    py::dict payload = sup::truthy(payload_arg) ? py::dict(py::reinterpret_borrow<py::object>(payload_arg)) : py::dict();
    refuse_foreign_keys(payload, {"patient_id"});
    py::tuple pair = admin_booking(session, booking_id);
    py::object booking = pair[0], appointment = pair[1];
    admin_owner(appointment);

    py::dict meta("booking_id"_a = sup::getattr(booking, "id"), "appointment_id"_a = sup::getattr(appointment, "id"));
    py::object target = sup::mapping_get(payload, "patient_id");
    if (!target.is_none() && !sup::str_eq(target, "") && !sup::equals(target, py::int_(0))) {
        py::object number = target_number(target);
        py::object patient = session.attr("get")(G("Patient"), number);
        if (!sup::truthy(G("edition").attr("patient_is_live")(patient))) http_refuse(400, kNoPatient);
        if (sup::truthy(sup::getattr_or(patient, "is_archived", py::bool_(false)))) http_refuse(400, kArchivedPatient);
        // the patient move is recorded only when there is one
        meta["from_patient_id"] = sup::to_int(sup::getattr(appointment, "patient_id"));
        meta["to_patient_id"] = number;
        sup::setattr(appointment, "patient_id", number);
        // the appointment's uid names the person its id does: one carrying the
        // booked patient's uid (restored or synced) follows the relink
        if (sup::hasattr(appointment, "patient_uid"))
            sup::setattr(appointment, "patient_uid", sup::getattr_or_none(patient, "patient_uid"));
        sup::setattr(appointment, "updated_at", G("utc_now_naive")());
        session.attr("add")(appointment);
    }
    sup::setattr(booking, "review_required", py::bool_(false));
    sup::setattr(booking, "review_reason", py::str(""));
    sup::setattr(booking, "updated_at", G("utc_now_naive")());
    session.attr("add")(booking);
    G("_audit")(session, "online_booking.review_resolved", sup::getattr(booking, "id"), meta, actor_id);
    session.attr("commit")();
    G("invalidate_prefix")("reports");
    return py::dict("ok"_a = true, "booking_id"_a = sup::to_int(sup::getattr(booking, "id")),
                    "patient_id"_a = sup::to_int(sup::getattr(appointment, "patient_id")));
}

void register_staff_review(py::module_ &m) {
    sup::def(m, "_admin_booking(session, booking_id)", &admin_booking);
    sup::def(m, "_admin_owner(appointment)", &admin_owner);
    sup::def(m, "resolve_review(session, booking_id, payload, actor_id)", &resolve_review,
             "Staff: resolves a flagged booking by relinking its appointment to an existing patient or\n"
             "keeping its patient; the flag is cleared with an audit event and one commit. Returns the\n"
             "booking's staff document. Raises HTTPException, before any change: 400 naming unknown\n"
             "payload fields, 404 for an unknown booking or appointment, 403 for another branch's, 400\n"
             "for a target that is no number, no live patient or an archived one (Arabic details).");
}

}  // namespace slotdesk
