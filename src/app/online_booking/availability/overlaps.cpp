// Double-booking guards: the overlap query and test, the busy intervals of
// several doctors for the listing, and the per-doctor slot locks (on SQLite
// the database's write lock).
//
// An appointment conflicts with [start, end) of a doctor when it starts
// before end, ends after start, belongs to the doctor, is not "Cancelled"
// (compared in SQL, so a NULL status does not conflict either) and is not the
// appointment being moved; the statement then passes through
// edition.live_appointments.
#include "internal.hpp"
#include <sup/idsequence.hpp>

#include <set>

namespace availability {

namespace {

py::object conflicting(py::object stmt, py::handle doctor_condition, py::handle start, py::handle end,
                       py::handle exclude_appointment_id) {
    py::object A = st.Appointment.obj();
    stmt = sup::where(stmt, {sup::sql_lt(sup::getattr(A, n_start_at), end),
                             sup::sql_gt(sup::getattr(A, n_end_at), start), doctor_condition, sup::sql_ne(A.attr("status"), py::str("Cancelled"))});
    if (sup::truthy(exclude_appointment_id))
        stmt = sup::where(stmt, {sup::sql_ne(A.attr(n_id.get()), exclude_appointment_id)});
    return st.edition.attr("live_appointments")(stmt, A);
}

py::object overlap_query(py::handle doctor_user_id, py::handle start, py::handle end,
                         py::handle exclude_appointment_id) {
    py::object A = st.Appointment.obj();
    return conflicting(G("select")(A), sup::sql_eq(sup::getattr(A, n_doctor_user_id), doctor_user_id), start, end,
                       exclude_appointment_id);
}

py::object strict_overlap_exists(py::handle session, py::handle doctor_user_id, py::handle start, py::handle end,
                                 py::handle exclude_appointment_id) {
    py::object stmt = overlap_query(sup::to_int(doctor_user_id), start, end, exclude_appointment_id);
    return py::bool_(!session.attr("execute")(stmt.attr("limit")(1)).attr("first")().is_none());
}

py::object lock_doctors(py::handle session, py::handle doctor_user_ids) {
    sup::refuse_text_ids(doctor_user_ids, "doctor_user_ids");
    std::set<long long> ids;
    for (py::handle value : doctor_user_ids) {
        long long id = sup::ll_or_zero(value);
        if (id > 0) ids.insert(id);
    }
    if (ids.empty()) return py::none();
    if (sup::is_postgresql(session)) {
        std::string sql = "SET LOCAL lock_timeout = '" +
                          std::to_string(sup::to_ll(G("LOCK_TIMEOUT_SECONDS"))) + "s'";
        sup::execute(session, sql.c_str());
    } else if (sup::dialect_name(session) == "sqlite") {
        // SQLite has no row or advisory locks: a write that changes nothing
        // takes the database's write lock for the rest of the transaction, so
        // a second booking waits here until the first has committed.
        sup::execute(session, "UPDATE online_booking_doctor SET visible = visible WHERE 1 = 0");
    }
    py::object lock = st.visitbook.attr("_lock_doctor_slot_for_transaction");
    for (long long id : ids) lock(session, id);
    return py::none();
}

}  // namespace

// Only the three columns the listing needs are read.
py::dict busy_by_doctor(py::handle session, py::handle doctor_ids, py::handle start, py::handle end,
                        py::handle exclude_appointment_id) {
    sup::refuse_text_ids(doctor_ids, "doctor_ids");
    py::list id_list = py::reinterpret_steal<py::list>(sup::check(PySequence_List(doctor_ids.ptr())));
    py::dict busy;
    for (py::handle id : id_list) busy[id] = py::list();
    if (id_list.empty()) return busy;
    py::object A = st.Appointment.obj();
    py::object stmt =
        G("select")(sup::getattr(A, n_doctor_user_id), sup::getattr(A, n_start_at), sup::getattr(A, n_end_at));
    stmt = conflicting(stmt, sup::getattr(A, n_doctor_user_id).attr("in_")(id_list), start, end, exclude_appointment_id);
    for (py::handle row : session.attr("execute")(stmt).attr("all")()) {
        py::object key = sup::to_int(sup::getattr(row, n_doctor_user_id));
        PyObject *list = sup::check(PyDict_SetDefault(busy.ptr(), key.ptr(), py::list().ptr()));
        if (PyList_Append(list, py::make_tuple(sup::getattr(row, n_start_at), sup::getattr(row, n_end_at)).ptr()) < 0)
            throw py::error_already_set();
    }
    return busy;
}

void register_overlaps(py::module_ &m) {
    sup::def(m, "_overlap_query(doctor_user_id, start, end, exclude_appointment_id=None)", &overlap_query);
    sup::def(m, "strict_overlap_exists(session, doctor_user_id, start, end, exclude_appointment_id=None)",
             &strict_overlap_exists,
             "Returns whether the doctor has a live, uncancelled appointment overlapping [start, end)\n"
             "(other than `exclude_appointment_id`). Raises ValueError or TypeError for a doctor id\n"
             "int() refuses.");
    sup::def(m, "lock_doctors(session, doctor_user_ids)", &lock_doctors,
             "Takes the slot locks of the given doctors for the transaction, in id order (on\n"
             "PostgreSQL with the booking lock time-out; on SQLite the write lock is taken first), so\n"
             "two bookings of the same doctors are decided one after the other. Returns None. Raises\n"
             "TypeError when `doctor_user_ids` is a text, and the lock's HTTPException 503.");
    sup::def(m, "_busy_by_doctor(session, doctor_ids, start, end, exclude_appointment_id)", &busy_by_doctor);
}

}  // namespace availability
