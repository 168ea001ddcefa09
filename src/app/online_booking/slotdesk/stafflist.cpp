// The staff inbox of online bookings and its header counts: today's clinic
// day, the last 24 hours, the bookings flagged for review, all, or the one
// booking of a code. The counts run the list's own view conditions. One
// query for the (booking, appointment) pairs, narrowed by the host to live
// appointments of this branch, then at most three for their patients,
// doctors and patient cancellations, none per row. It only reads.
#include "internal.hpp"
#include <sup/idsequence.hpp>

namespace slotdesk {

namespace {

constexpr long long kDefaultListLimit = 100;
constexpr long long kMaxListLimit = 300;
constexpr const char *kUnknownView = "عرض غير معروف";

py::object column(const char *model, const char *name) { return sup::getattr(G(model), name); }

// str(view or "today").strip().lower(), 400 outside the four views
py::str normalised_view(py::handle view) {
    // A missing or empty view means "today", and case and outer spaces are ignored, so " Review "
    // becomes "review".
    py::str text = sup::lower(sup::strip(sup::to_str(sup::truthy(view) ? py::reinterpret_borrow<py::object>(view)
                                                                        : py::object(py::str("today")))));
    for (const char *known : {"today", "new", "review", "all"})
        if (sup::str_eq(text, known)) return text;
    // Throws, so with_view is not reached from list_bookings with an unknown view, which it would
    // treat as "all".
    sup::raise_instance(G("HTTPException")("status_code"_a = 400, "detail"_a = sup::text(kUnknownView)));
}

// max(1, min(300, int(limit or 100)))
// (compared as the interpreter's integers, so a limit beyond 64 bits is bounded too)
long long bounded_limit(py::handle limit) {
    // The number 0 is falsy and so means the default of 100, not the minimum of 1. A limit of 500
    // gives 300, and -5 gives 1.
    py::object n = sup::to_int(sup::truthy(limit) ? py::reinterpret_borrow<py::object>(limit)
                                                  : py::object(py::int_(kDefaultListLimit)));
    if (sup::greater(n, py::int_(kMaxListLimit))) return kMaxListLimit;
    if (sup::less(n, py::int_(1))) return 1;
    // The value is between 1 and 300 by now, so the conversion to 64 bits cannot overflow.
    return sup::to_ll(n);
}

// {int(id): row} of the rows of model whose id is among ids (no query without ids)
py::dict rows_by_id(py::handle session, const char *model, const py::set &ids) {
    py::dict found;
    if (py::len(ids) == 0) return found;
    py::object stmt = sup::where(G("select")(G(model)), {sup::in_sorted(column(model, "id"), ids)});
    // Keys are turned into plain integers, so callers must look rows up with an integer as well.
    // An id without a row is simply absent.
    for (auto row : sup::all(session, stmt)) found[sup::to_int(sup::getattr(row, "id"))] = row;
    return found;
}

// str(user.full_name or "").strip() or str(user.username or "")
py::object display_name(py::handle user) {
    py::str name = sup::stripped_str_or_empty(sup::getattr(user, "full_name"));
    return sup::truthy(name) ? py::object(name) : py::object(sup::str_or_empty(sup::getattr(user, "username")));
}

}  // namespace

// The inner join drops bookings whose appointment row is gone and makes the Appointment columns
// available to with_view. The list and the counts both start from this scope, which keeps them on
// the same set of bookings; a filter added to only one of them would make the numbers disagree.
py::object staff_scope(py::object stmt) {
    stmt = stmt.attr("join")(G("Appointment"), sup::sql_eq(column("Appointment", "id"), column("OnlineBooking", "appointment_id")));
    stmt = G("edition").attr("live_appointments")(stmt, G("Appointment"));
    return G("edition").attr("booking_branch_filter")(stmt, G("OnlineBooking"));
}

// Adds the condition of one view to a statement already joined by staff_scope, because "today"
// filters on the appointment.
py::object with_view(py::object stmt, py::handle view) {
    if (sup::str_eq(view, "today")) {
        // The window is half open: at 14:30 it runs from 00:00 today up to, but not including,
        // 00:00 tomorrow. An appointment at midnight therefore belongs to one day only.
        py::object start = G("_now_local_naive")().attr("replace")("hour"_a = 0, "minute"_a = 0, "second"_a = 0,
                                                                    "microsecond"_a = 0);
        py::object end = start + G("timedelta")("days"_a = 1);
        return sup::where(stmt, {sup::sql_ge(column("Appointment", "start_at"), start),
                                 sup::sql_lt(column("Appointment", "start_at"), end)});
    }
    // This view measures when the booking was made, against UTC, while "today" measures when the
    // visit starts, against the local clock. The two clocks must not be exchanged.
    if (sup::str_eq(view, "new"))
        return sup::where(stmt, {sup::sql_ge(column("OnlineBooking", "created_at"), G("utc_now_naive")() - hours(24))});
    if (sup::str_eq(view, "review"))
        return sup::where(stmt, {sup::sql_eq(column("OnlineBooking", "review_required"), py::bool_(true))});
    // "all" has no condition, and an unknown name would land here too, so the view must be checked
    // beforehand, as list_bookings does.
    return stmt;
}

// Reads the stored "cancel" operations instead of the appointment's status, so an appointment
// cancelled without such an operation is not counted. Without ids it returns an empty set and runs
// no query.
py::object cancelled_by_patient_ids(py::handle session, py::handle booking_ids) {
    sup::refuse_text_ids(booking_ids, "booking_ids");
    py::set ids;
    if (!sup::truthy(booking_ids)) return ids;
    py::object stmt = sup::where(G("select")(column("OnlineBookingOp", "booking_id")),
                                 {sup::sql_eq(column("OnlineBookingOp", "op_type"), py::str("cancel")),
                                  column("OnlineBookingOp", "booking_id").attr("in_")(booking_ids)});
    for (auto value : sup::all(session, stmt))
        if (sup::truthy(value)) ids.add(sup::to_int(value));
    return ids;
}

py::object admin_row(py::handle booking, py::handle appointment, py::handle patient, py::handle doctor_name,
                     py::handle cancelled_by_patient) {
    py::list candidates;
    py::object reason = sup::getattr(booking, "review_reason");
    py::str marker = py::str(G("REVIEW_REASON_POSSIBLE_FILE")) + py::str(":");
    // The reason may be null or have another prefix; the candidate list then stays empty.
    if (PyUnicode_Check(reason.ptr()) && sup::startswith(reason, marker)) {
        // Splits at the first colon only. For a reason made of the marker and "12,,15", the rest
        // is "12,,15" and the candidates are the texts "12" and "15"; the empty piece is dropped.
        py::str rest = reason.attr("split")(":", 1)[py::int_(1)];
        for (auto piece : rest.attr("split")(","))
            if (sup::truthy(piece)) candidates.append(piece);
    }
    py::object doctor = sup::getattr(appointment, "doctor_user_id");
    py::object count = sup::getattr(booking, "reschedule_count");
    // A null count becomes 0, so a booking that was never moved gives false and 0 instead of null.
    long long reschedules = sup::ll_or_zero(count);
    py::object no_text = py::str("");
    // An absent attribute or an empty value both end as empty text. The callers below test for a
    // missing patient first, so the row is still built without one.
    auto patient_text = [&](const char *name) {
        return sup::str_or_empty(sup::getattr_or(patient, name, no_text));
    };
    return py::dict(
        "booking_id"_a = sup::getattr(booking, "id"), "booking_code"_a = sup::getattr(booking, "booking_code"),
        "appointment_id"_a = sup::getattr(appointment, "id"),
        "start_at"_a = sup::iso_or_none(sup::getattr(appointment, "start_at")),
        "end_at"_a = sup::iso_or_none(sup::getattr(appointment, "end_at")),
        "status"_a = sup::getattr(appointment, "status"),
        "doctor_user_id"_a = sup::truthy(doctor) ? doctor : py::none(), "doctor_name"_a = doctor_name,
        "patient_id"_a = sup::getattr(appointment, "patient_id"),
        "patient_name"_a = patient.is_none() ? py::str("") : patient_text("full_name"),
        "patient_file_no"_a = patient.is_none() ? py::none() : G("edition").attr("patient_file_ref")(patient),
        "patient_phone"_a = patient.is_none() ? py::str("") : patient_text("phone"),
        "visit_type"_a = sup::str_or_empty(sup::getattr(appointment, "visit_type")),
        "review_required"_a = sup::truthy(sup::getattr(booking, "review_required")),
        "review_candidates"_a = candidates, "rescheduled_by_patient"_a = reschedules > 0,
        "reschedule_count"_a = sup::int_or_zero(count), "cancelled_by_patient"_a = sup::truthy(cancelled_by_patient),
        "created_at"_a = sup::iso_or_none(sup::getattr(booking, "created_at")));
}

py::object list_bookings(py::handle session, py::handle view_arg, py::handle code, py::handle limit_arg) {
    py::str view = normalised_view(view_arg);
    long long limit = bounded_limit(limit_arg);

    py::object stmt = staff_scope(G("select")(G("OnlineBooking"), G("Appointment")));
    // The normalised form is what gets compared with the stored code; the raw text only decides
    // whether a code was given at all.
    py::object wanted = G("crypto").attr("normalize_booking_code")(code);
    py::dict empty("view"_a = view, "items"_a = py::list());
    if (sup::truthy(sup::stripped_str_or_empty(code))) {
        // A code was typed but nothing usable remains of it. Returning the empty list here keeps
        // the search from matching on an empty code or falling back to the whole view.
        if (!sup::truthy(wanted)) return empty;
        // A code search replaces the view's condition, so a booking is found whatever its day. The
        // view still decides the order and is echoed in the reply.
        stmt = sup::where(stmt, {sup::sql_eq(column("OnlineBooking", "booking_code"), wanted)});
    } else {
        stmt = with_view(stmt, view);
    }
    // Today's list runs in visit order, the others newest first. The id breaks ties, so rows with
    // equal times keep a fixed order and the limit cuts at a definite place.
    py::object first_order = sup::str_eq(view, "today") ? column("Appointment", "start_at").attr("asc")()
                                                        : column("OnlineBooking", "created_at").attr("desc")();
    stmt = stmt.attr("order_by")(first_order, column("OnlineBooking", "id").attr("desc")()).attr("limit")(limit);
    py::list rows = session.attr("execute")(stmt).attr("all")();

    // The first pass only gathers ids, so patients, doctors and cancellations can each be fetched
    // in one query. The second pass then builds the items from those lookups, in the order of the
    // rows.
    py::set patient_ids, doctor_ids;
    py::list booking_ids;
    for (auto row : rows) {
        py::object appointment = row[py::int_(1)];
        patient_ids.add(sup::to_int(sup::getattr(appointment, "patient_id")));
        py::object doctor = sup::getattr(appointment, "doctor_user_id");
        if (sup::truthy(doctor)) doctor_ids.add(sup::to_int(doctor));
        booking_ids.append(sup::to_int(sup::getattr(row[py::int_(0)], "id")));
    }
    py::dict patients = rows_by_id(session, "Patient", patient_ids);
    py::dict doctors;
    for (auto item : rows_by_id(session, "User", doctor_ids)) doctors[item.first] = display_name(item.second);
    py::set cancelled = cancelled_by_patient_ids(session, booking_ids);

    py::list items;
    for (auto row : rows) {
        py::object booking = row[py::int_(0)], appointment = row[py::int_(1)];
        py::object patient = sup::mapping_get(patients, sup::to_int(sup::getattr(appointment, "patient_id")));
        // An appointment without a doctor looks up 0, which the first pass did not collect, and so
        // gets an empty name.
        py::object name = sup::mapping_get(doctors, sup::int_or_zero(sup::getattr(appointment, "doctor_user_id")));
        bool by_patient = cancelled.contains(sup::getattr(booking, "id"));
        items.append(admin_row(booking, appointment, patient, name.is_none() ? py::str("") : name, py::bool_(by_patient)));
    }
    return py::dict("view"_a = view, "items"_a = items);
}

// Counts each view with its own query over one shared base. A booking can fall under several views
// at once, so the numbers need not add up to the total, and they are not cut by the list's limit.
py::object bookings_summary(py::handle session) {
    py::object state = G("rules").attr("feature_state")(session);
    bool enabled = sup::truthy(state["effective_enabled"]);
    bool accepting = sup::truthy(state["accepting_bookings"]);
    // The select names only a count, so select_from states the table that staff_scope joins the
    // appointments to.
    py::object base = staff_scope(G("select")(G("func").attr("count")(column("OnlineBooking", "id"))).attr("select_from")(
        G("OnlineBooking")));
    // Adding a condition returns a new statement and leaves base unchanged, so one view's filter
    // does not carry over into the next count.
    auto count = [&](const char *view) { return sup::int_or_zero(sup::scalar(session, with_view(base, py::str(view)))); };
    py::object today = count("today"), fresh = count("new"), review = count("review"), total = count("all");
    return py::dict("feature_enabled"_a = enabled, "accepting_bookings"_a = accepting, "today"_a = today, "new"_a = fresh,
                    "review"_a = review, "total"_a = total);
}

void register_staff_list(py::module_ &m) {
    sup::def(m, "_cancelled_by_patient_ids(session, booking_ids)", &cancelled_by_patient_ids);
    sup::def(m, "_admin_row(booking, appointment, patient, doctor_name, cancelled_by_patient)", &admin_row);
    sup::def(m, "list_bookings(session, view='today', code='', limit=100)", &list_bookings,
             "Staff inbox: the online bookings of a view ('today', the last 24 hours, those flagged for\n"
             "review, all, or the one booking of a code) with their appointment, patient, doctor and\n"
             "cancellation, at most `limit`. Read only. Returns {'view', 'items'}. Raises the\n"
             "database's errors.");
    sup::def(m, "bookings_summary(session)", &bookings_summary,
             "Returns the inbox header: whether the feature is on and accepting bookings, and the\n"
             "counts of each view by the list's own conditions. Read only; raises the database's\n"
             "errors.");
}

}  // namespace slotdesk
