// Appointment documents: the appointment's columns with its patient, doctor,
// ownership and sync state, and, for a batch, each patient's next
// appointment and the online-booking flags, in a fixed number of queries.
#include "internal.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace vb {

namespace {

sup::Keep k_patient_name, k_patient_file_no, k_patient_global_file_no, k_patient_uid, k_patient_phone,
    k_patient_medical_alerts, k_doctor_name, k_doctor_username, k_sync_state, k_next_id, k_next_start,
    k_is_online, k_review_required;
sup::Keep s_read_only, s_local_owner, s_empty_json;

void put(py::handle doc, const sup::Keep &key, py::handle value) {
    int rc = PyDict_CheckExact(doc.ptr()) ? PyDict_SetItem(doc.ptr(), key.ptr(), value.ptr())
                                          : PyObject_SetItem(doc.ptr(), key.ptr(), value.ptr());
    if (rc < 0) throw py::error_already_set();
}

py::object item_of(py::handle doc, const sup::Keep &key) {
    if (PyDict_Check(doc.ptr())) {
        PyObject *v = PyDict_GetItemWithError(doc.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return doc.attr("get")(key.get());
}

// str(v or "").strip()
py::str trimmed(py::handle v) { return sup::strip(sup::str_or_empty(v)); }

py::object serialize_one(py::handle appointment, py::handle patient, py::handle doctor) {
    py::object doc = G("serialize_model")(appointment);

    put(doc, k_patient_name, trimmed(attr(patient, a_full_name)));
    py::object file_no = attr(patient, a_global_file_no);
    put(doc, k_patient_file_no, file_no);
    put(doc, k_patient_global_file_no, file_no);
    py::object uid = attr(appointment, a_patient_uid);
    if (!sup::truthy(uid)) uid = attr(patient, a_patient_uid);
    if (!sup::truthy(uid)) uid = attr(patient, a_global_uid);
    put(doc, k_patient_uid, sup::str_or_empty(uid));
    put(doc, k_patient_phone, trimmed(attr(patient, a_phone)));
    py::object alerts = attr(patient, a_medical_alerts);
    put(doc, k_patient_medical_alerts, sup::truthy(alerts) ? alerts : py::reinterpret_borrow<py::object>(s_empty_json.get()));
    if (!doctor.is_none()) {
        py::str username = trimmed(attr(doctor, a_username));
        py::str name = trimmed(attr(doctor, a_full_name));
        put(doc, k_doctor_name, PyUnicode_GET_LENGTH(name.ptr()) ? name : username);
        put(doc, k_doctor_username, username);
    } else {
        py::object source = attr(appointment, a_source_doctor_name);
        put(doc, k_doctor_name, sup::truthy(source) ? source : py::reinterpret_borrow<py::object>(s_empty.get()));
        put(doc, k_doctor_username, s_empty.get());
    }

    py::object ownership = G("ownership_for_record")(appointment);
    if (PyDict_CheckExact(doc.ptr())) {
        if (PyDict_Merge(doc.ptr(), ownership.ptr(), 1) < 0) throw py::error_already_set();
    } else {
        doc.attr("update")(ownership);
    }
    bool foreign = sup::truthy(item_of(doc, a_is_foreign));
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
    for (long long id : ids) values.append(integer(id));
    py::object stmt = where(G("select")(M), {M.attr("id").attr("in_")(values)});
    for (py::handle row : sup::all(session, stmt)) out[id_of(attr(row, a_id))] = py::reinterpret_borrow<py::object>(row);
    return out;
}

std::vector<long long> distinct_ids(const std::vector<py::object> &rows, const sup::Keep &name) {
    std::vector<long long> ids;
    for (const auto &row : rows) {
        py::object v = attr(row, name);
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

    std::vector<long long> patient_ids = distinct_ids(rows, a_patient_id);
    std::vector<long long> doctor_ids = distinct_ids(rows, a_doctor_user_id);

    py::object earliest = py::none();
    for (const auto &row : rows) {
        py::object start = attr(row, a_start_at);
        if (!sup::truthy(start)) continue;
        if (earliest.is_none() || py_lt(start, earliest)) earliest = start;
    }
    py::object search_start = py::none();
    if (!earliest.is_none()) {
        py::object now = G("_now_local_naive")();
        search_start = py_gt(now, earliest) ? now : earliest;
    }

    auto patients = load_by_id(session, "Patient", patient_ids);
    auto doctors = load_by_id(session, "User", doctor_ids);

    std::unordered_map<long long, std::vector<Upcoming>> upcoming;
    if (!patient_ids.empty() && !search_start.is_none()) {
        py::object A = G("Appointment");
        py::list values;
        for (long long id : patient_ids) values.append(integer(id));
        py::object stmt = where(G("select")(A), {A.attr("patient_id").attr("in_")(values),
                                                 cmp(A.attr("start_at"), search_start, Py_GT),
                                                 cmp(A.attr("status"), s_cancelled.get(), Py_NE)});
        stmt = stmt.attr("order_by")(A.attr("patient_id").attr("asc")(), A.attr("start_at").attr("asc")(),
                                     A.attr("id").attr("asc")());
        for (py::handle row : sup::all(session, stmt)) {
            py::object start = attr(row, a_start_at);
            upcoming[id_of(attr(row, a_patient_id))].push_back(
                Upcoming{id_of(attr(row, a_id)), start, py::reinterpret_borrow<py::object>(row)});
        }
    }

    std::vector<long long> rids;
    py::list row_ids;
    for (const auto &row : rows) {
        rids.push_back(id_of(attr(row, a_id)));
        row_ids.append(integer(rids.back()));
    }
    py::object flags = G("_online_booking_flags")(session, row_ids);

    size_t index = 0;
    for (const auto &row : rows) {
        long long patient_key = id_of(attr(row, a_patient_id));
        py::object start = attr(row, a_start_at);
        long long rid = rids[index++];
        py::object row_id = integer(rid);

        auto p = patients.find(patient_key);
        auto d = doctors.find(id_of(attr(row, a_doctor_user_id)));
        py::object doc = serialize_one(row, p == patients.end() ? py::none() : p->second,
                                       d == doctors.end() ? py::none() : d->second);

        const Upcoming *next = nullptr;
        auto group = upcoming.find(patient_key);
        if (group != upcoming.end() && !start.is_none()) {
            for (const auto &cand : group->second) {
                if (cand.id == rid || cand.start.is_none()) continue;
                if (py_gt(cand.start, start) && py_gt(cand.start, search_start)) {
                    next = &cand;
                    break;
                }
            }
        }
        if (next) {
            put(doc, k_next_id, integer(next->id));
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
            review = sup::truthy(entry) && sup::truthy(item_of(entry, a_review));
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

void intern(sup::Keep &k, const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    k.set(py::reinterpret_steal<py::object>(s));
}

}  // namespace

void register_documents(py::module_ &m) {
    intern(k_patient_name, "patient_name");
    intern(k_patient_file_no, "patient_file_no");
    intern(k_patient_global_file_no, "patient_global_file_no");
    intern(k_patient_uid, "patient_uid");
    intern(k_patient_phone, "patient_phone");
    intern(k_patient_medical_alerts, "patient_medical_alerts");
    intern(k_doctor_name, "doctor_name");
    intern(k_doctor_username, "doctor_username");
    intern(k_sync_state, "sync_state");
    intern(k_next_id, "next_appointment_id");
    intern(k_next_start, "next_appointment_start_at");
    intern(k_is_online, "is_online_booking");
    intern(k_review_required, "online_review_required");
    intern(s_read_only, "synced_read_only");
    intern(s_local_owner, "local_owner");
    intern(s_empty_json, "{}");

    sup::def(m, "serialize_appointment_with_context(appointment, patient=None, doctor=None)",
             &serialize_appointment_with_context);
    sup::def(m, "serialize_appointments_with_context(session, appointments)", &serialize_appointments_with_context);
    sup::def(m, "serialize_single_appointment_with_context(session, appointment)",
             &serialize_single_appointment_with_context);
    sup::def(m, "_online_booking_flags(session, appointment_ids)", &online_booking_flags);
}

}  // namespace vb
