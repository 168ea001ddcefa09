// Appointment documents: the appointment's columns with its patient, doctor,
// ownership and sync state, and, for a batch, each patient's next
// appointment and the online-booking flags, in a fixed number of queries.
#include "internal.hpp"
#include <sup/idsequence.hpp>

#include <sup/scope.hpp>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace visitbook {

namespace {

// Builds one document from objects that are already loaded. A patient or doctor may be None: the
// patient's text fields then become empty and the doctor's name falls back to the one recorded on
// the appointment.
py::object serialize_one(py::handle appointment, py::handle patient, py::handle doctor) {
    py::object doc = G("serialize_model")(appointment);

    doc[n_patient_name.get()] = sup::stripped_str_or_empty(sup::getattr_or_none(patient, n_full_name));
    py::object file_no = sup::getattr_or_none(patient, n_global_file_no);
    // The same file number goes out under two keys, and stays None when the patient has none.
    doc[n_patient_file_no.get()] = file_no;
    doc[n_patient_global_file_no.get()] = file_no;
    py::object uid = sup::getattr_or_none(appointment, n_patient_uid);
    // The uid is the first non-empty one of the appointment's own, the patient's patient uid and
    // the patient's global uid, or an empty string when all three are missing.
    if (!sup::truthy(uid)) uid = sup::getattr_or_none(patient, n_patient_uid);
    if (!sup::truthy(uid)) uid = sup::getattr_or_none(patient, n_global_uid);
    doc[n_patient_uid.get()] = sup::str_or_empty(uid);
    doc[n_patient_phone.get()] = sup::stripped_str_or_empty(sup::getattr_or_none(patient, n_phone));
    py::object alerts = sup::getattr_or_none(patient, n_medical_alerts);
    doc[n_patient_medical_alerts.get()] = sup::truthy(alerts) ? alerts.ptr() : n_empty_json.ptr();
    if (!doctor.is_none()) {
        py::str username = sup::stripped_str_or_empty(sup::getattr_or_none(doctor, n_username));
        py::str name = sup::stripped_str_or_empty(sup::getattr_or_none(doctor, n_full_name));
        // A doctor whose full name is blank after stripping is shown by username.
        doc[n_doctor_name.get()] = PyUnicode_GET_LENGTH(name.ptr()) ? name : username;
        doc[n_doctor_username.get()] = username;
    } else {
        py::object source = sup::getattr_or_none(appointment, n_source_doctor_name);
        doc[n_doctor_name.get()] = sup::truthy(source) ? source.ptr() : n_empty.ptr();
        doc[n_doctor_username.get()] = n_empty.get();
    }

    py::object ownership = G("ownership_for_record")(appointment);
    // The ownership keys are merged last and overwrite equal keys already in the document. The
    // foreign flag is read from the merged result, so the sync state must be worked out after this
    // step.
    doc.attr("update")(ownership);
    bool foreign = sup::truthy(sup::mapping_get(doc, n_is_foreign));
    doc[n_sync_state.get()] = foreign ? n_synced_read_only.get() : n_local_owner.get();
    return doc;
}

py::object serialize_appointment_with_context(py::handle appointment, py::handle patient, py::handle doctor) {
    return serialize_one(appointment, patient, doctor);
}

// id -> row, from one query of `model` rows whose id is in `ids`
std::unordered_map<long long, py::object> load_by_id(py::handle session, const char *model,
                                                     const std::vector<long long> &ids) {
    std::unordered_map<long long, py::object> out;
    // No ids means no query. An id without a row is simply absent from the map, and callers must
    // look it up with find.
    if (ids.empty()) return out;
    py::object M = G(model);
    py::list values;
    for (long long id : ids) values.append(py::int_(id));
    py::object stmt = sup::where(G("select")(M), {M.attr(n_id.get()).attr("in_")(values)});
    for (py::handle row : sup::all(session, stmt))
        out[sup::ll_or_zero(sup::getattr_or_none(row, n_id))] = py::reinterpret_borrow<py::object>(row);
    return out;
}

// Collects the ids to query for, skipping None and 0 and dropping repeats: 7, 3, None, 7 gives 3,
// 7. The sort is needed because unique removes only neighbouring repeats.
std::vector<long long> distinct_ids(const std::vector<py::object> &rows, const sup::Name &name) {
    std::vector<long long> ids;
    for (const auto &row : rows) {
        py::object v = sup::getattr_or_none(row, name);
        if (sup::truthy(v)) ids.push_back(sup::to_ll(v));
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

struct Upcoming {
    long long id;
    py::object start;  // never None
    py::object row;
};

// Works in two phases: first the batch-wide queries for patients, doctors, later appointments and
// booking flags, then a loop that builds each document from those maps. Keep queries out of that
// loop, or their number grows with the batch. Output order follows the input, with None entries
// left out.
py::object serialize_appointments_with_context(py::handle session, py::handle appointments) {
    std::vector<py::object> rows;
    if (sup::truthy(appointments)) {
        for (py::handle a : appointments)
            if (!a.is_none()) rows.push_back(py::reinterpret_borrow<py::object>(a));
    }
    py::list out;
    if (rows.empty()) return out;

    std::vector<long long> patient_ids = distinct_ids(rows, n_patient_id);
    std::vector<long long> doctor_ids = distinct_ids(rows, n_doctor_user_id);

    // The earliest start in the batch gives one lower bound that serves all rows; rows without a
    // start don't take part.
    py::object earliest = py::none();
    for (const auto &row : rows) {
        py::object start = sup::getattr_or_none(row, n_start_at);
        if (!sup::truthy(start)) continue;
        if (earliest.is_none() || sup::less(start, earliest)) earliest = start;
    }
    py::object search_start = py::none();
    if (!earliest.is_none()) {
        py::object now = G("_now_local_naive")();
        // The later of now and the earliest start, so a next appointment is never one already
        // past. For a batch of last week's visits the bound is now; for a batch that begins
        // tomorrow it is that first start.
        search_start = sup::greater(now, earliest) ? now : earliest;
    }

    auto patients = load_by_id(session, "Patient", patient_ids);
    auto doctors = load_by_id(session, "User", doctor_ids);

    std::unordered_map<long long, std::vector<Upcoming>> upcoming;
    // When no row has a start there is no bound to search from, so the map stays empty and no row
    // gets a next appointment.
    if (!patient_ids.empty() && !search_start.is_none()) {
        py::object A = G("Appointment");
        py::list values;
        for (long long id : patient_ids) values.append(py::int_(id));
        py::object stmt = sup::where(G("select")(A), {A.attr(n_patient_id.get()).attr("in_")(values),
                                                 sup::sql_gt(A.attr(n_start_at.get()), search_start),
                                                 sup::sql_ne(A.attr(n_status.get()), n_cancelled.get())});
        // Ordering by start within each patient lets the loop below stop at its first match; the
        // id settles ties between equal starts.
        stmt = stmt.attr("order_by")(A.attr(n_patient_id.get()).attr("asc")(), A.attr(n_start_at.get()).attr("asc")(),
                                     A.attr(n_id.get()).attr("asc")());
        for (py::handle row : sup::all(session, stmt)) {
            py::object start = sup::getattr_or_none(row, n_start_at);
            upcoming[sup::ll_or_zero(sup::getattr_or_none(row, n_patient_id))].push_back(Upcoming{
                sup::ll_or_zero(sup::getattr_or_none(row, n_id)), start, py::reinterpret_borrow<py::object>(row)});
        }
    }

    // The ids are kept in row order, one entry per row including repeats, so that the later loop
    // can match them by position.
    std::vector<long long> rids;
    py::list row_ids;
    for (const auto &row : rows) {
        rids.push_back(sup::ll_or_zero(sup::getattr_or_none(row, n_id)));
        row_ids.append(py::int_(rids.back()));
    }
    py::object flags = G("_online_booking_flags")(session, row_ids);

    size_t index = 0;
    for (const auto &row : rows) {
        long long patient_key = sup::ll_or_zero(sup::getattr_or_none(row, n_patient_id));
        py::object start = sup::getattr_or_none(row, n_start_at);
        // The index moves once per row; an early continue placed above this line would pair the
        // following rows with the wrong ids.
        long long rid = rids[index++];
        py::object row_id = py::int_(rid);

        auto p = patients.find(patient_key);
        auto d = doctors.find(sup::ll_or_zero(sup::getattr_or_none(row, n_doctor_user_id)));
        // A patient or doctor id that found no row is passed as None, which serialize_one accepts.
        py::object doc = serialize_one(row, p == patients.end() ? py::none() : p->second,
                                       d == doctors.end() ? py::none() : d->second);

        // Points into the vectors of upcoming, which must not change while this loop runs.
        const Upcoming *next = nullptr;
        auto group = upcoming.find(patient_key);
        if (group != upcoming.end() && !start.is_none()) {
            for (const auto &cand : group->second) {
                if (cand.id == rid || cand.start.is_none()) continue;
                // The shared bound may lie before this row's own start, so both are compared. With
                // now at 10:00 and one patient's visits at 09:00, 11:00 and 15:00, the 09:00 row
                // gets 11:00, the 11:00 row gets 15:00 and the 15:00 row gets none.
                if (sup::greater(cand.start, start) && sup::greater(cand.start, search_start)) {
                    next = &cand;
                    break;
                }
            }
        }
        if (next) {
            doc[n_next_appointment_id.get()] = py::int_(next->id);
            doc[n_next_appointment_start_at.get()] =
                sup::truthy(next->start) ? sup::iso_datetime(next->start).ptr() : n_empty.ptr();
        } else {
            doc[n_next_appointment_id.get()] = py::none();
            doc[n_next_appointment_start_at.get()] = n_empty.get();
        }

        // Being present in the flags marks a booking as online, even if its entry is empty; the
        // review mark also needs a true value inside the entry.
        bool online = sup::contains(flags, row_id);
        bool review = false;
        if (online) {
            py::object entry = flags[row_id];
            review = sup::truthy(entry) && sup::truthy(sup::mapping_get(entry, n_review));
        }
        doc[n_is_online_booking.get()] = py::bool_(online);
        doc[n_online_review_required.get()] = py::bool_(review);
        out.append(doc);
    }
    return out;
}

py::object online_booking_flags(py::handle session, py::handle appointment_ids) {
    // Stands outside the try, so a refusal of text ids reaches the caller instead of turning into
    // an empty result.
    sup::refuse_text_ids(appointment_ids, "appointment_ids");
    // with session.begin_nested(): return online_flags_for_appointments(...)
    try {
        py::object lookup = st.slotdesk.attr("online_flags_for_appointments");
        // The lookup runs in a savepoint, so a database error in it undoes only the nested part
        // and the caller's transaction stays usable.
        return sup::with_scope(session.attr("begin_nested")(),
                               [&](py::handle) { return py::object(lookup(session, appointment_ids)); });
    } catch (py::error_already_set &e) {
        // An ordinary failure yields an empty dict, so the appointments are still listed, each
        // marked as not booked online.
        if (!sup::is_ordinary(e)) throw;
    }
    return py::dict();
}

// Runs a batch of one, so a single document has the same keys as a batch document; its search
// bound is then the later of now and the appointment's own start.
py::object serialize_single_appointment_with_context(py::handle session, py::handle appointment) {
    if (appointment.is_none()) return py::none();
    py::list one;
    one.append(appointment);
    py::list docs = serialize_appointments_with_context(session, one);
    if (docs.empty()) return py::none();
    return docs[0];
}


}  // namespace

void register_documents(py::module_ &m) {
    sup::def(m, "serialize_appointment_with_context(appointment, patient=None, doctor=None)",
             &serialize_appointment_with_context,
             "Returns an appointment's columns with its patient's name, file number, uid, phone and\n"
             "medical alerts, its doctor's name and username (the recorded name without a doctor), and\n"
             "its ownership and sync state. Raises the ownership lookup's errors.");
    sup::def(m, "serialize_appointments_with_context(session, appointments)", &serialize_appointments_with_context,
             "Returns the documents of many appointments (None entries skipped) as\n"
             "serialize_appointment_with_context gives them, plus each patient's next appointment and\n"
             "the online-booking flags, in a fixed number of queries. Raises the database's errors.");
    sup::def(m, "serialize_single_appointment_with_context(session, appointment)",
             &serialize_single_appointment_with_context,
             "Returns one appointment's document as serialize_appointments_with_context gives it, or\n"
             "None for None. Raises the database's errors.");
    sup::def(m, "_online_booking_flags(session, appointment_ids)", &online_booking_flags);
}

}  // namespace visitbook
