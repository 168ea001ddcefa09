// The doctor slot lock (a PostgreSQL transaction advisory lock per doctor)
// and the overlap test against the doctor's live appointments.
#include "internal.hpp"

namespace visitbook {

using namespace pybind11::literals;

namespace {

// Decides whether a doctor's time can be booked. ensure_doctor_slot_available reads the overlap
// setting, takes the doctor's lock and then looks for one conflicting appointment. The lock comes
// before the query so that a booking committed during the wait can be found. PostgreSQL holds the
// lock until the transaction ends, so the new appointment has to be written in that same
// transaction.
constexpr const char *kLockFailed = "تعذر تأمين وقت الطبيب حالياً؛ حاول مرة أخرى";
constexpr const char *kSlotTaken = "Time slot already booked";

py::object lock_doctor_slot_for_transaction(py::handle session, py::handle doctor_user_id) {
    long long doctor_id = sup::ll_or_zero(doctor_user_id);
    // An id that comes out as zero or below takes no lock, and neither does another database; both
    // return None, like success.
    if (doctor_id <= 0) return py::none();
    if (sup::dialect_name(session) != "postgresql") return py::none();
    try {
        py::dict params("namespace"_a = G("APPOINTMENT_SLOT_LOCK_NAMESPACE"), "doctor_id"_a = py::int_(doctor_id));
        py::object stmt = G("sql_text")("SELECT pg_advisory_xact_lock(:namespace, :doctor_id)");
        session.attr("execute")(stmt, params);
    } catch (py::error_already_set &e) {
        // Errors that are not ordinary pass through untouched; the others are logged and become a
        // 503 with the database error as its cause.
        if (!sup::is_ordinary(e)) throw;
        log_handled(e, "appointment_slot_lock_failed", py::dict("doctor_user_id"_a = doctor_user_id));
        http_error_from(503, kLockFailed, e);
    }
    return py::none();
}

py::object ensure_doctor_slot_available(py::handle session, py::handle doctor_user_id, py::handle start_at,
                                        py::handle end_at, py::handle exclude_appointment_id) {
    if (sup::truthy(G("_setting_bool")(session, "appointments.allow_overlaps", "default"_a = false))) return py::none();

    // Called through `G`, so a replaced module attribute is used here too.
    G("_lock_doctor_slot_for_transaction")(session, doctor_user_id);

    py::object A = G("Appointment");
    py::object stmt = G("select")(A);
    // Both bounds are strict, so touching appointments do not clash. With 10:00 to 10:30 booked, a
    // request for 10:30 to 11:00 fails the test 10:30 > 10:30 and is free, while 10:15 to 10:45
    // passes both tests and is taken.
    stmt = sup::where(stmt,
                      {sup::sql_eq(A.attr(n_doctor_user_id.get()), doctor_user_id), sup::sql_lt(A.attr(n_start_at.get()), end_at),
                       sup::sql_gt(A.attr("end_at"), start_at), sup::sql_ne(A.attr(n_status.get()), n_cancelled.get()),
                       A.attr("deleted_at").attr("is_")(py::none())});
    // An appointment being edited would otherwise clash with its own row. None or 0 excludes
    // nothing.
    if (sup::truthy(exclude_appointment_id))
        stmt = sup::where(stmt, {sup::sql_ne(A.attr(n_id.get()), exclude_appointment_id)});
    py::object hit = sup::first(session, stmt.attr("limit")(1));
    if (!hit.is_none()) http_error(400, kSlotTaken);
    return py::none();
}

}  // namespace

void register_slots(py::module_ &m) {
    sup::def(m, "_lock_doctor_slot_for_transaction(session, doctor_user_id)", &lock_doctor_slot_for_transaction);
    sup::def(m, "ensure_doctor_slot_available(session, doctor_user_id, start_at, end_at, exclude_appointment_id=None)",
             &ensure_doctor_slot_available,
             "Returns None when the doctor has no other live, uncancelled appointment overlapping\n"
             "[start_at, end_at) (or the clinic allows overlaps). On PostgreSQL it first takes the\n"
             "doctor's slot lock for the transaction, so two bookings of one slot are decided one after\n"
             "the other. Raises HTTPException 400 'Time slot already booked', and 503 (Arabic detail)\n"
             "when the lock cannot be taken.");
}

}  // namespace visitbook
