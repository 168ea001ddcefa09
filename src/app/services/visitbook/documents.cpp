// Appointment documents: the appointment's columns with its patient, doctor,
// ownership and sync state, and, for a batch, each patient's next
// appointment and the online-booking flags, in a fixed number of queries.
#include "internal.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace visitbook {

namespace {

// document keys interned: the appointment listing is measured
sup::Name k_patient_name{"patient_name"};
sup::Name k_patient_file_no{"patient_file_no"};
sup::Name k_patient_global_file_no{"patient_global_file_no"};
sup::Name k_patient_uid{"patient_uid"};
sup::Name k_patient_phone{"patient_phone"};
sup::Name k_patient_medical_alerts{"patient_medical_alerts"};
sup::Name k_doctor_name{"doctor_name"};
sup::Name k_doctor_username{"doctor_username"};
sup::Name k_sync_state{"sync_state"};
sup::Name k_next_id{"next_appointment_id"};
sup::Name k_next_start{"next_appointment_start_at"};
sup::Name k_is_online{"is_online_booking"};
sup::Name k_review_required{"online_review_required"};
sup::Name s_read_only{"synced_read_only"};
sup::Name s_local_owner{"local_owner"};
sup::Name s_empty_json{"{}"};

void put(py::handle doc, const sup::Name &key, py::handle value) {
    int rc = PyDict_CheckExact(doc.ptr()) ? PyDict_SetItem(doc.ptr(), key.ptr(), value.ptr())
                                          : PyObject_SetItem(doc.ptr(), key.ptr(), value.ptr());
    if (rc < 0) throw py::error_already_set();
}

py::object serialize_one(py::handle appointment, py::handle patient, py::handle doctor) {
    py::object doc = G("serialize_model")(appointment);

    put(doc, k_patient_name, sup::stripped_str_or_empty(sup::getattr_or_none(patient, n_full_name)));
    py::object file_no = sup::getattr_or_none(patient, n_global_file_no);
    put(doc, k_patient_file_no, file_no);
    put(doc, k_patient_global_file_no, file_no);
    py::object uid = sup::getattr_or_none(appointment, n_patient_uid);
    if (!sup::truthy(uid)) uid = sup::getattr_or_none(patient, n_patient_uid);
    if (!sup::truthy(uid)) uid = sup::getattr_or_none(patient, n_global_uid);
    put(doc, k_patient_uid, sup::str_or_empty(uid));
    put(doc, k_patient_phone, sup::stripped_str_or_empty(sup::getattr_or_none(patient, n_phone)));
    py::object alerts = sup::getattr_or_none(patient, n_medical_alerts);
    put(doc, k_patient_medical_alerts,
        sup::truthy(alerts) ? alerts : py::reinterpret_borrow<py::object>(s_empty_json.get()));
    if (!doctor.is_none()) {
        py::str username = sup::stripped_str_or_empty(sup::getattr_or_none(doctor, n_username));
        py::str name = sup::stripped_str_or_empty(sup::getattr_or_none(doctor, n_full_name));
        put(doc, k_doctor_name, PyUnicode_GET_LENGTH(name.ptr()) ? name : username);
        put(doc, k_doctor_username, username);
    } else {
        py::object source = sup::getattr_or_none(appointment, n_source_doctor_name);
        put(doc, k_doctor_name, sup::truthy(source) ? source : py::reinterpret_borrow<py::object>(s_empty.get()));
        put(doc, k_doctor_username, s_empty.get());
    }

    py::object ownership = G("ownership_for_record")(appointment);
    if (PyDict_CheckExact(doc.ptr())) {
        if (PyDict_Merge(doc.ptr(), ownership.ptr(), 1) < 0) throw py::error_already_set();
    } else {
        doc.attr("update")(ownership);
    }
    bool foreign = sup::truthy(sup::mapping_get(doc, n_is_foreign));
    put(doc, k_sync_state, foreign ? s_read_only.get() : s_local_owner.get());
    return doc;
}

py::object serialize_appointment_with_context(py::handle appointment, py::handle patient, py::handle doctor) {
    return serialize_one(appointment, patient, doctor);
}

// id -> row, from one query of `model` rows whose id is in `ids`
std::unordered_map<long long, py::object> load_by_id(py::handle session, const char *model,
                                                     const std::vector<long long> &ids) {
    std::unordered_map<long long, py::object> out;
    if (ids.empty()) return out;
    py::object M = G(model);
    py::list values;
    for (long long id : ids) values.append(py::int_(id));
    py::object stmt = sup::where(G("select")(M), {M.attr("id").attr("in_")(values)});
    for (py::handle row : sup::all(session, stmt))
        out[sup::ll_or_zero(sup::getattr_or_none(row, n_id))] = py::reinterpret_borrow<py::object>(row);
    return out;
}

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

    py::object earliest = py::none();
    for (const auto &row : rows) {
        py::object start = sup::getattr_or_none(row, n_start_at);
        if (!sup::truthy(start)) continue;
        if (earliest.is_none() || sup::less(start, earliest)) earliest = start;
    }
    py::object search_start = py::none();
    if (!earliest.is_none()) {
        py::object now = G("_now_local_naive")();
        search_start = sup::greater(now, earliest) ? now : earliest;
    }

    auto patients = load_by_id(session, "Patient", patient_ids);
    auto doctors = load_by_id(session, "User", doctor_ids);

    std::unordered_map<long long, std::vector<Upcoming>> upcoming;
    if (!patient_ids.empty() && !search_start.is_none()) {
        py::object A = G("Appointment");
        py::list values;
        for (long long id : patient_ids) values.append(py::int_(id));
        py::object stmt = sup::where(G("select")(A), {A.attr("patient_id").attr("in_")(values),
                                                 sup::sql_gt(A.attr("start_at"), search_start),
                                                 sup::sql_ne(A.attr("status"), s_cancelled.get())});
        stmt = stmt.attr("order_by")(A.attr("patient_id").attr("asc")(), A.attr("start_at").attr("asc")(),
                                     A.attr("id").attr("asc")());
        for (py::handle row : sup::all(session, stmt)) {
            py::object start = sup::getattr_or_none(row, n_start_at);
            upcoming[sup::ll_or_zero(sup::getattr_or_none(row, n_patient_id))].push_back(Upcoming{
                sup::ll_or_zero(sup::getattr_or_none(row, n_id)), start, py::reinterpret_borrow<py::object>(row)});
        }
    }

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
        long long rid = rids[index++];
        py::object row_id = py::int_(rid);

        auto p = patients.find(patient_key);
        auto d = doctors.find(sup::ll_or_zero(sup::getattr_or_none(row, n_doctor_user_id)));
        py::object doc = serialize_one(row, p == patients.end() ? py::none() : p->second,
                                       d == doctors.end() ? py::none() : d->second);

        const Upcoming *next = nullptr;
        auto group = upcoming.find(patient_key);
        if (group != upcoming.end() && !start.is_none()) {
            for (const auto &cand : group->second) {
                if (cand.id == rid || cand.start.is_none()) continue;
                if (sup::greater(cand.start, start) && sup::greater(cand.start, search_start)) {
                    next = &cand;
                    break;
                }
            }
        }
        if (next) {
            put(doc, k_next_id, py::int_(next->id));
            put(doc, k_next_start, sup::truthy(next->start) ? py::object(sup::iso_datetime(next->start))
                                                            : py::reinterpret_borrow<py::object>(s_empty.get()));
        } else {
            put(doc, k_next_id, py::none());
            put(doc, k_next_start, s_empty.get());
        }

        int has = PySequence_Contains(flags.ptr(), row_id.ptr());
        if (has < 0) throw py::error_already_set();
        bool review = false;
        if (has) {
            py::object entry = sup::steal(PyObject_GetItem(flags.ptr(), row_id.ptr()));
            review = sup::truthy(entry) && sup::truthy(sup::mapping_get(entry, n_review));
        }
        put(doc, k_is_online, has ? Py_True : Py_False);
        put(doc, k_review_required, review ? Py_True : Py_False);
        out.append(doc);
    }
    return out;
}

py::object online_booking_flags(py::handle session, py::handle appointment_ids) {
    // with session.begin_nested(): return online_flags_for_appointments(...)
    try {
        py::object lookup = sup::import("app.online_booking.slotdesk", "online_flags_for_appointments");
        py::object nested = session.attr("begin_nested")();
        py::object exit = nested.attr("__exit__");
        nested.attr("__enter__")();
        py::object flags;
        try {
            flags = lookup(session, appointment_ids);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            exit(e.type(), e.value(), e.trace() ? e.trace() : py::none());
            throw;
        }
        exit(py::none(), py::none(), py::none());
        return flags;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::dict();
}

py::object serialize_single_appointment_with_context(py::handle session, py::handle appointment) {
    if (appointment.is_none()) return py::none();
    py::list one;
    one.append(appointment);
    py::object docs = serialize_appointments_with_context(session, one);
    if (PyObject_Length(docs.ptr()) == 0) return py::none();
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(docs.ptr(), 0));
}


}  // namespace

void register_documents(py::module_ &m) {

    sup::def(m, "serialize_appointment_with_context(appointment, patient=None, doctor=None)",
             &serialize_appointment_with_context);
    sup::def(m, "serialize_appointments_with_context(session, appointments)", &serialize_appointments_with_context);
    sup::def(m, "serialize_single_appointment_with_context(session, appointment)",
             &serialize_single_appointment_with_context);
    sup::def(m, "_online_booking_flags(session, appointment_ids)", &online_booking_flags);
}

}  // namespace visitbook
