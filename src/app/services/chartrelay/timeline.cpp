// The institutional timeline: one patient's clinical history across branches,
// newest first, one page at a time. Local rows come from this server's own
// tables, replica rows from the replicas of other branches' records; the two
// are listed side by side, never matched. Only reads.
#include "internal.hpp"

#include <algorithm>
#include <vector>

namespace chartrelay {

namespace {


// str(patient.patient_uid or patient.global_uid or "")
py::str patient_uid_text(py::handle patient) {
    py::object uid = sup::getattr_or_none(patient, n_patient_uid);
    if (!sup::truthy(uid)) uid = sup::getattr_or_none(patient, n_global_uid);
    return sup::str_or_empty(uid);
}

// int(value or 1)
py::object revision_or_one(py::handle value) {
    // None, 0 and an empty text all become revision 1, while "7" becomes 7, so a row in the
    // timeline does not show revision 0 for a record that was never numbered.
    return sup::truthy(value) ? sup::to_int(value) : py::object(py::int_(1));
}

// Builds a row with the same keys as replica_row, which lets the branch filter, the sort and the
// paging treat both kinds alike. A key added to one belongs in the other too. Attributes read with
// getattr_or_none may be absent from a model, since clinical tables differ in their columns.
py::dict local_row(py::handle entity, py::handle record, py::handle entity_spec, py::handle patient_uid) {
    py::dict snapshot = record_snapshot(record, entity_spec);
    py::object ownership = ownership_for_record(record);
    // One tombstone answer drives both fields below: a tombstoned record shows operation "void"
    // with state "voided", any other "update" with "active".
    bool tomb = is_tombstoned(record, entity_spec, n_update.get());
    // The last change dates the row, and the creation time stands in only when there is none. This
    // value becomes occurred_at_utc and so decides the row's place in the timeline.
    py::object when = sup::getattr_or_none(record, "updated_at");
    if (!sup::truthy(when)) when = sup::getattr_or_none(record, "created_at");
    return py::dict("entity_type"_a = entity,
                    "global_uid"_a = sup::str_or_empty(sup::getattr_or_none(record, n_global_uid)),
                    "patient_uid"_a = patient_uid, "owner_branch_code"_a = sup::getitem(ownership, n_owner_branch_code),
                    "origin_branch_code"_a = sup::getitem(ownership, n_origin_branch_code),
                    "revision"_a = revision_or_one(sup::getattr_or_none(record, "revision")),
                    "operation"_a = tomb ? "void" : "update", "state"_a = tomb ? "voided" : "active",
                    "read_only"_a = sup::truthy(sup::getitem(ownership, "read_only")),
                    "source_doctor_name"_a = sup::str_or_empty(sup::getattr_or_none(record, n_source_doctor_name)),
                    "source_actor_name"_a = sup::str_or_empty(sup::getattr_or_none(record, n_source_actor_name)),
                    "occurred_at_utc"_a = safe_value(when), "record"_a = snapshot, "source"_a = "local_table");
}

// Operation and state are taken as stored with the replica, not derived as for a local row, and
// read_only is always true here because the record belongs to another branch.
py::dict replica_row(py::handle replica) {
    auto col = [&](const char *name) { return sup::getattr(replica, name); };
    py::object when = col("occurred_at_utc");
    if (!sup::truthy(when)) when = col("updated_at");
    // A replica without payload text is parsed as "{}", so its record is an empty dict and the
    // JSON parser is not handed None or an empty text.
    py::object text = col("payload_json");
    return py::dict("entity_type"_a = col("entity_type"), "global_uid"_a = col("global_uid"),
                    "patient_uid"_a = col("patient_uid"), "owner_branch_code"_a = col("owner_branch_code"),
                    "origin_branch_code"_a = col("origin_branch_code"), "revision"_a = revision_or_one(col("revision")),
                    "operation"_a = col("operation"), "state"_a = col("state"), "read_only"_a = true,
                    "source_doctor_name"_a = col("source_doctor_name"), "source_actor_name"_a = col("source_actor_name"),
                    "occurred_at_utc"_a = safe_value(when),
                    "record"_a = sup::json_loads(sup::truthy(text) ? text : py::object(py::str("{}"))),
                    "source"_a = "foreign_replica");
}

// Runs one query for each wanted type and picks the match by what the type offers: lab cases by
// related patient id, types with a patient field by that column, the others by patient uid. The
// rows come out grouped by type, and the caller sorts them.
py::list local_rows_for_patient(py::handle session, py::handle patient, py::handle entity_types) {
    py::str uid = patient_uid_text(patient);
    // a patient without any uid has no uid-matched rows (not every row whose uid is empty)
    bool has_uid = PyUnicode_GET_LENGTH(sup::strip(uid).ptr()) > 0;
    py::object patient_id = sup::getattr_or_none(patient, n_id);
    py::list rows;
    for (auto entry : py::reinterpret_borrow<py::dict>(st.specs.get())) {
        py::handle entity = entry.first, entity_spec = entry.second;
        if (!sup::contains(entity_types, entity)) continue;
        py::object model = sup::getitem(entity_spec, "model");
        bool lab = sup::equals(entity, py::str("lab_case_status"));
        py::str field = sup::str_or_empty(sup::mapping_get(entity_spec, n_patient_field));
        py::object condition;
        // The lab case is tested first, so a patient field named in its spec would have no effect.
        if (lab) {
            condition = sup::sql_eq(model.attr(n_related_patient_id.get()), patient_id);
        } else if (PyUnicode_GET_LENGTH(field.ptr()) > 0) {
            condition = sup::sql_eq(model.attr(field), patient_id);
        } else {
            // Without this skip the query would compare the column with an empty text and could
            // return records of other patients who also lack a uid.
            if (!has_uid) continue;
            condition = sup::sql_eq(model.attr(n_patient_uid.get()), uid);
        }
        py::list records = sup::all(session, sup::where(st.select.call(model), {condition}));
        for (py::handle record : records) {
            // The lab model's table can hold rows that are not lab cases. They match on the
            // related patient id just the same, so they are dropped one by one after loading.
            if (lab && !is_lab_case(record)) continue;
            rows.append(local_row(entity, record, entity_spec, uid));
        }
    }
    return rows;
}

// str(value or "")
py::str key_text(py::handle row, const char *key) { return sup::str_or_empty(sup::mapping_get(row, key)); }
py::str key_text(py::handle row, const sup::Name &key) { return sup::str_or_empty(sup::mapping_get(row, key)); }

// Holds the three sort texts of a row, computed once, so that comparisons during the sort do no
// dict lookups. The row member owns a reference, which keeps the row alive while the vector is
// reordered.
struct Keyed {
    py::str occurred, entity, uid;
    py::object row;
};

// PyUnicode_Compare returns -1 both for "less" and for failure, so the error indicator has to be
// checked before -1 is taken as an answer.
int compare_text(py::handle a, py::handle b) {
    int c = PyUnicode_Compare(a.ptr(), b.ptr());
    if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
    return c;
}

// sorted(rows, key=(occurred, entity type, uid) texts, reverse=True), stable
py::list sorted_newest_first(const py::list &rows) {
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (py::handle row : rows)
        keyed.push_back({key_text(row, "occurred_at_utc"), key_text(row, "entity_type"), key_text(row, n_global_uid),
                         py::reinterpret_borrow<py::object>(row)});
    // Testing c > 0 puts the greater text first, and equal keys keep their input order, as
    // Python's sort does with reverse=True. For example 2024-05-02 comes before 2024-05-01, and at
    // the same time "visit" comes before "allergy". Times are compared as text, so a row with an
    // empty time ends up last.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        int c = compare_text(a.occurred, b.occurred);
        if (c == 0) c = compare_text(a.entity, b.entity);
        if (c == 0) c = compare_text(a.uid, b.uid);
        return c > 0;
    });
    py::list out;
    for (const Keyed &k : keyed) out.append(k.row);
    return out;
}

// The id is tried first, and the uid is used only when the id is not positive or finds nothing. An
// id that finds a patient settles the matter without a look at the uid.
py::object find_patient(py::handle session, py::handle patient_id, py::handle patient_uid) {
    py::object patient = py::none();
    py::object pid = sup::int_or_zero(patient_id);
    if (sup::greater(pid, py::int_(0))) patient = session.attr("get")(st.Patient.get(), pid);
    if (patient.is_none()) {
        py::str uid = sup::strip(sup::str_or_empty(patient_uid));
        if (PyUnicode_GET_LENGTH(uid.ptr()) > 0) {
            py::object Patient = st.Patient.obj();
            // Matches either column because patient_uid_text() can take a patient's uid from
            // either, so a uid shown by the timeline finds its patient again.
            py::object either = st.or_.call(sup::sql_eq(Patient.attr(n_patient_uid.get()), uid),
                                           sup::sql_eq(Patient.attr(n_global_uid.get()), uid));
            patient = sup::first(session, sup::where(st.select.call(Patient), {either}));
        }
    }
    if (patient.is_none()) sup::raise_value_error("patient_not_found");
    return patient;
}

// the wanted entity types: the given ones that are clinical types, else all
py::set wanted_types(py::handle entity_types) {
    // Given names are stripped and lowercased before the check, so " Visit " counts as "visit" if
    // that is a known type. Unknown names are dropped without an error.
    py::object all_types = st.entity_types.obj();
    py::set wanted;
    py::object members = sup::truthy(entity_types) ? py::reinterpret_borrow<py::object>(entity_types) : all_types;
    for (py::handle member : members) {
        py::str text = sup::lower(sup::strip(sup::str_none_as_empty(member)));
        if (sup::contains(all_types, text)) wanted.add(text);
    }
    // Nothing usable left means no restriction: a list holding only unknown names gives every
    // clinical type, not an empty timeline.
    if (wanted.size() == 0)
        for (py::handle member : all_types) wanted.add(member);
    return wanted;
}

py::object institutional_clinical_timeline(py::handle session, py::handle patient_id, py::handle patient_uid,
                                           py::handle branch_code, py::handle entity_types, py::handle offset,
                                           py::handle limit) {
    // 1. gate (a missing entry counts as true)
    py::dict flags = runtime_flags();
    // The lookup returns a borrowed pointer, and null means either "missing" or "failed". The next
    // line tells the two apart, so a failed lookup is not taken for an enabled feature.
    PyObject *enabled = PyDict_GetItemWithError(flags.ptr(), py::str("institutional_timeline_enabled").ptr());
    if (!enabled && PyErr_Occurred()) throw py::error_already_set();
    if (enabled && !sup::truthy(enabled)) sup::raise(PyExc_PermissionError, "institutional_timeline_disabled");

    // 2-4. patient, uid, wanted types
    py::object patient = find_patient(session, patient_id, patient_uid);
    py::str uid = sup::strip(patient_uid_text(patient));
    py::set wanted = wanted_types(entity_types);

    // 5-6. local rows, then the replicas of the patient
    py::list rows = local_rows_for_patient(session, patient, wanted);
    // A patient with a blank uid gets no replicas, for the same reason that local rows are not
    // matched by an empty uid.
    if (PyUnicode_GET_LENGTH(uid.ptr()) > 0) {
        py::object Replica = st.ClinicalRecordReplica.obj();
        py::list replicas =
            sup::all(session, sup::where(st.select.call(Replica), {sup::sql_eq(Replica.attr(n_patient_uid.get()), uid)}));
        // The query selects on the patient alone, and the type filter is applied here in memory,
        // before the payload is parsed for rows that are not wanted.
        for (py::handle replica : replicas)
            if (sup::contains(wanted, sup::getattr(replica, "entity_type"))) rows.append(replica_row(replica));
    }

    // 7. branch filter
    py::object branch_filter = normalize_branch_code(branch_code);
    // Both sides of the comparison go through normalize_branch_code, so differences in how a code
    // is written do not hide rows. An empty filter keeps rows of every branch.
    if (sup::truthy(branch_filter)) {
        py::list kept;
        for (py::handle row : rows)
            if (sup::equals(normalize_branch_code(sup::mapping_get(row, n_owner_branch_code)), branch_filter))
                kept.append(row);
        rows = kept;
    }

    // 8-9. newest first, then the page
    py::list ordered = sorted_newest_first(rows);
    // The limit falls through three steps: a limit of 20 is used as given, a limit of 0 takes
    // page_size from the flags, and if that is missing or 0 the page holds 50 rows.
    py::object page_limit = py::reinterpret_borrow<py::object>(limit);
    if (!sup::truthy(page_limit)) {
        py::object size = sup::mapping_get(flags, "page_size");
        page_limit = sup::truthy(size) ? sup::to_int(size) : py::object(py::int_(50));
    }
    py::object page = st.paginate_rows.call(ordered, "offset"_a = offset, "limit"_a = page_limit);

    // 10. the patient's keys
    py::list types = py::reinterpret_steal<py::list>(sup::check(PySequence_List(wanted.ptr())));
    if (PyList_Sort(types.ptr()) < 0) throw py::error_already_set();
    // These keys are merged into the object that paginate_rows returned, so they stand beside its
    // paging fields, and an equal key would be overwritten. The uid is the stripped one that the
    // replicas were matched on.
    page.attr(n_update.get())(py::dict("patient_id"_a = sup::int_or_zero(sup::getattr_or_none(patient, n_id)),
                                 "patient_uid"_a = uid,
                                 "global_file_no"_a = sup::getattr_or_none(patient, "global_file_no"),
                                 "branch_filter"_a = branch_filter, "entity_types"_a = types));
    return page;
}

py::object local_rows_fn(py::handle session, py::handle patient, py::handle entity_types) {
    return local_rows_for_patient(session, patient, entity_types);
}

}  // namespace

void register_timeline(py::module_ &m) {
    sup::def(m,
             "institutional_clinical_timeline(session, *, patient_id=0, patient_uid='', branch_code='', "
             "entity_types=None, offset=0, limit=0)",
             &institutional_clinical_timeline,
             "Returns a page of one patient's clinical records across the branches (by id or uid,\n"
             "optionally one branch and entity types), newest first, this server's own rows and the\n"
             "replicas of others, with the paging fields, patient_id, patient_uid, global_file_no,\n"
             "branch_filter and entity_types; `limit` 0 takes the configured page size. Raises\n"
             "PermissionError 'institutional_timeline_disabled' while the feature is off, and\n"
             "ValueError 'patient_not_found'.");
    sup::def(m, "_local_rows_for_patient(session, patient, *, entity_types)", &local_rows_fn);
}

}  // namespace chartrelay
