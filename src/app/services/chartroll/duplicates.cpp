// Probable duplicate patients: the migration dry run (read-only report of
// missing and conflicting identities), the stored candidate pairs and their
// listing.
#include "records.hpp"

#include <sup/typedtext.hpp>

#include <string_view>

namespace chartroll {

namespace {

// The fields handed to the duplicate scorer. The id must stay first, because scored_row skips
// index 0 and takes the id from its caller.
const char *const kRowKeys[] = {"id", "full_name", "phone", "birth_date", "birth_year", "email"};

// The fields as stored, the phone with its digits read by value (Arabic-Indic,
// Persian, full-width: one number is one phone to the scorer) and without its
// invisible format characters, the name without them too (a joiner or a bidi
// mark does not make another person).
py::dict scored_row(py::handle patient, py::handle id) {
    py::dict row("id"_a = id);
    for (size_t i = 1; i < std::size(kRowKeys); ++i) {
        // The string_view makes the comparisons below compare text; two plain char pointers would
        // be compared by address.
        std::string_view key = kRowKeys[i];
        py::object value = sup::getattr(patient, kRowKeys[i]);
        if (key == "phone") value = sup::folded_text(value);
        if (key == "full_name") value = sup::visible_text(value);
        row[kRowKeys[i]] = value;
    }
    return row;
}

// Adds an id to the list kept under a key, starting the list on first sight. Adding 4 and then 9
// under 12 gives {12: [4, 9]}. The key must be hashable.
void append_to(py::dict &groups, py::handle key, py::handle id) {
    PyObject *hit = PyDict_GetItemWithError(groups.ptr(), key.ptr());
    if (!hit) {
        // A null result means either a missing key or a failed lookup, and only the error
        // indicator tells them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        py::list ids;
        ids.append(id);
        groups[key] = ids;
        return;
    }
    // The list found is a borrowed reference, kept alive by the dict, so it is extended in place
    // and not released here.
    if (PyList_Append(hit, id.ptr()) < 0) throw py::error_already_set();
}

// [{key_name: key, "patient_ids": ids}] of the groups holding two or more ids, by key
py::list conflicts(py::dict &groups, const char *key_name) {
    // Sorting gives the report a stable order and needs keys that compare with each other; each
    // caller's groups hold either numbers or strings, not both. For example {15: [7], 12: [9, 4]}
    // under "file_no" yields one entry, file_no 12 with patient_ids [4, 9], as 15 has a single
    // holder.
    py::list keys = py::reinterpret_steal<py::list>(sup::check(PyDict_Keys(groups.ptr())));
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    py::list out;
    for (py::handle key : keys) {
        py::list ids = py::reinterpret_borrow<py::list>(groups[key]);
        if (PyList_GET_SIZE(ids.ptr()) < 2) continue;
        if (PyList_Sort(ids.ptr()) < 0) throw py::error_already_set();
        out.append(py::dict(py::arg(key_name) = key, "patient_ids"_a = ids));
    }
    return out;
}

// Same as seq[:n] in Python: a limit beyond the end returns everything, and the input is left
// uncut for later tests.
py::object head(py::handle seq, py::handle n) {
    py::object slice = sup::steal(PySlice_New(nullptr, n.ptr(), nullptr));
    return sup::steal(PyObject_GetItem(seq.ptr(), slice.ptr()));
}

// Builds the report from a single pass over all patients, archived ones included, followed by the
// scorer. It only reads: nothing is added to the session or flushed.
py::object dry_run(py::handle session, py::handle minimum_duplicate_score, py::handle detail_limit) {
    py::object P = st.Patient.obj();
    py::list patients = sup::all(session, order_by(select_(P), {P.attr("id").attr("asc")()}));
    py::dict local, official, uids;
    py::list rows;
    long long missing_uid = 0, missing_number = 0;
    py::object zero = py::int_(0);
    for (py::handle patient : patients) {
        py::object id = sup::int_or_zero(sup::getattr(patient, "id"));
        // Trimmed first, so a uid of blanks counts as missing instead of forming a group of its
        // own.
        py::str uid = sup::strip(uid_text(patient));
        if (PyUnicode_GET_LENGTH(uid.ptr()) > 0)
            append_to(uids, uid, id);
        else
            ++missing_uid;
        py::object local_no = number_or_zero(sup::getattr(patient, "file_no"));
        // Zero and negative numbers mean no number here; grouping them would report all patients
        // without a number as one large conflict.
        if (sup::less(zero, local_no)) append_to(local, local_no, id);
        bool archived = sup::truthy(sup::getattr(patient, "is_archived"));
        py::object official_no = number_or_zero(sup::getattr(patient, "global_file_no"));
        // An archived patient's official number still takes part in conflicts, but its absence is
        // not counted as missing.
        if (sup::less(zero, official_no))
            append_to(official, official_no, id);
        else if (!archived)
            ++missing_number;
        // Archived patients leave only at this point, after the uid and number checks: two
        // patients sharing a local number conflict even if one is archived, but an archived one is
        // never scored as a probable duplicate.
        if (archived) continue;
        rows.append(scored_row(patient, id));
    }
    py::list local_conflicts = conflicts(local, "file_no");
    py::list official_conflicts = conflicts(official, "global_file_no");
    py::list uid_conflicts = conflicts(uids, "patient_uid");

    // A falsy score is replaced before the clamp, so 0 means the default 55 and not 1, while 140
    // becomes 100.
    py::object score = clamp(sup::to_int(sup::truthy(minimum_duplicate_score) ? minimum_duplicate_score : py::int_(55)), 1, 100);
    py::object candidates = G("best_duplicate_candidates")(rows, py::arg("minimum_score") = score);
    // The same pattern for the limit: None or 0 gives 200, and 5000 gives 1000. It applies to each
    // list of the report separately.
    py::object limit = clamp(sup::to_int(sup::truthy(detail_limit) ? detail_limit : py::int_(200)), 1, 1000);

    py::list kept;
    for (py::handle entry : head(candidates, limit)) {
        py::tuple e = unpack(entry, 4);
        py::dict c("left_patient_id"_a = e[0], "right_patient_id"_a = e[1], "score"_a = e[2], "reasons"_a = e[3]);
        kept.append(c);
    }
    // Tested on the full lists, not on the shortened ones in the report. The counts of missing
    // uids and numbers do not enter into this flag; they are reported beside it.
    bool safe = py::len(local_conflicts) == 0 && py::len(official_conflicts) == 0 && py::len(uid_conflicts) == 0 &&
                !sup::truthy(candidates);

    py::dict report("dry_run"_a = true, "mutated"_a = false, "patient_count"_a = py::len(patients),
                    "missing_patient_uid"_a = missing_uid, "missing_global_file_number"_a = missing_number,
                    "local_file_number_conflicts"_a = head(local_conflicts, limit),
                    "global_file_number_conflicts"_a = head(official_conflicts, limit),
                    "patient_uid_conflicts"_a = head(uid_conflicts, limit), "probable_duplicate_candidates"_a = kept,
                    "safe_without_review"_a = safe);
    return report;
}

// Scores the patients that are neither archived nor merged and stores each resulting pair,
// updating a pair already stored. Stored pairs that no longer reach the score are not visited and
// stay as they were. The minimum score goes to the scorer as given, without the clamp used in
// dry_run.
py::object scan(py::handle session, py::handle minimum_score) {
    py::object P = st.Patient.obj();
    py::object stmt = sup::where(select_(P), {sup::sql_eq(P.attr("is_archived"), py::bool_(false)),
                                              sup::sql_ne(P.attr("master_status"), py::str("merged"))});
    py::list patients = sup::all(session, order_by(stmt, {P.attr("id").attr("asc")()}));
    py::list rows;
    for (py::handle patient : patients) rows.append(scored_row(patient, sup::getattr(patient, "id")));
    py::object result = G("best_duplicate_candidates")(rows, py::arg("minimum_score") = minimum_score);
    // A negative length signals a Python error, which is raised here before any candidate is
    // written.
    Py_ssize_t found = PyObject_Length(result.ptr());
    if (found < 0) throw py::error_already_set();

    py::object C = st.Candidate.obj();
    py::object canonical = G("canonical_json");
    long long created = 0, updated = 0;
    for (py::handle entry : result) {
        py::tuple e = unpack(entry, 4);
        // A pair is looked up in the order the scorer returns it, left then right. A stored (3, 8)
        // is found for (3, 8) but not for (8, 3), so a stable order within pairs is what keeps one
        // row per pair.
        py::object row = sup::first(session, sup::where(select_(C), {sup::sql_eq(C.attr("left_patient_id"), e[0]),
                                                                     sup::sql_eq(C.attr("right_patient_id"), e[1])}));
        if (row.is_none()) {
            row = C("left_patient_id"_a = e[0], "right_patient_id"_a = e[1], "score"_a = e[2],
                    "reasons_json"_a = canonical(e[3]));
            ++created;
        } else {
            // Only the score, reasons and time are refreshed. The status is left alone, so a
            // repeated scan does not reopen a candidate that has moved on from its first status.
            sup::setattr(row, "score", e[2]);
            sup::setattr(row, "reasons_json", canonical(e[3]));
            sup::setattr(row, "updated_at", now());
            ++updated;
        }
        session.attr("add")(row);
    }
    // One flush writes all pairs together; committing is left to the caller.
    session.attr("flush")();
    py::dict out("scanned"_a = py::len(patients), "candidates"_a = found, "created"_a = created, "updated"_a = updated);
    return out;
}

py::object list_candidates(py::handle session, py::handle status, py::handle limit) {
    py::object C = st.Candidate.obj();
    py::object stmt = select_(C);
    if (sup::truthy(status)) stmt = sup::where(stmt, {sup::sql_eq(C.attr("status"), sup::to_str(status))});
    // The id settles equal scores, so the rows cut off by the limit are the same from one call to
    // the next.
    stmt = order_by(stmt, {C.attr("score").attr("desc")(), C.attr("id").attr("asc")()});
    stmt = stmt.attr("limit")(clamp(limit, 1, 500));
    py::list out;
    for (py::handle row : sup::all(session, stmt)) {
        py::object reasons = sup::getattr(row, "reasons_json");
        // Empty stored reasons read as an empty list. Both patients are fetched for each row, two
        // lookups per candidate.
        py::dict d("id"_a = sup::getattr(row, "id"), "score"_a = sup::getattr(row, "score"),
                   "reasons"_a = sup::json_loads(sup::truthy(reasons) ? reasons : py::str("[]")),
                   "status"_a = sup::getattr(row, "status"),
                   "left"_a = patient_identity_dict(get_patient(session, sup::getattr(row, "left_patient_id"))),
                   "right"_a = patient_identity_dict(get_patient(session, sup::getattr(row, "right_patient_id"))),
                   "created_at"_a = sup::iso_or_none(sup::getattr(row, "created_at")));
        out.append(d);
    }
    return out;
}

}  // namespace

void register_duplicates(py::module_ &m) {
    sup::def(m, "patient_master_migration_dry_run(session, *, minimum_duplicate_score=55, detail_limit=200)", &dry_run,
             "Read-only report before the patient-master migration: patient count, patients missing a\n"
             "uid or an official number, local number, official number and uid conflicts (at most\n"
             "`detail_limit` each), probable duplicate pairs scoring at least\n"
             "`minimum_duplicate_score`, and whether it is safe without review. Changes nothing.\n"
             "Raises the database's errors.");
    sup::def(m, "scan_duplicate_candidates(session, *, minimum_score=55)", &scan,
             "Scores every pair of unmerged patients for being the same person (the duplicate\n"
             "scorer) and stores the pairs scoring at least `minimum_score` as duplicate\n"
             "candidates (new or updated); flushed, not committed. Returns {'scanned', 'candidates',\n"
             "'created', 'updated'}. Raises the database's errors.");
    sup::def(m, "list_duplicate_candidates(session, *, status='open', limit=200)", &list_candidates,
             "Returns the stored duplicate candidates of a status (all for none), best score first, at\n"
             "most `limit` (1 to 500),\n"
             "each with its score, reasons, status, both patients' identities and created_at. Raises\n"
             "the database's errors.");
}

}  // namespace chartroll
