// What waits for an administrator, counted by exact status (letter case
// included), and the change-request and duplicate centres, which hand their
// arguments to the patient master unchanged. No feature flag is consulted.
#include "internal.hpp"

namespace chainsteward {

namespace {

// len(session.exec(select(Model).where(condition(Model.status))).all())
template <class Condition>
Py_ssize_t count_where(py::handle session, const char *model, Condition &&condition) {
    py::object Model = G(model);
    // The condition is given the mapped column, not a row's value, so it must return an SQL
    // expression that where() accepts. The matching rows are then loaded in full and counted here,
    // so the cost grows with the number of matches.
    py::object stmt = G("select")(Model).attr("where")(condition(Model.attr(n_status.get())));
    return static_cast<Py_ssize_t>(sup::exec_all(session, stmt).size());
}

// The lambda keeps the bare pointer, not a copy of the text, so the word must outlive it. The
// string literals passed below do.
auto equal_to(const char *word) {
    return [word](py::handle column) { return sup::sql_eq(column, sup::text(word)); };
}

py::object operations_summary(py::handle session) {
    Py_ssize_t requests = count_where(session, "PatientChangeRequest", equal_to("pending"));
    Py_ssize_t duplicates = count_where(session, "PatientDuplicateCandidate", equal_to("open"));
    Py_ssize_t conflicts = count_where(session, "SyncConflict", equal_to("open"));
    // The word reaches the query as written, upper case here and lower case for the three counts
    // above, so changing its case changes what is matched.
    Py_ssize_t dead_letters = count_where(session, "SyncDeadLetter", equal_to("OPEN"));
    // One membership test covers both states, so a job is counted once whichever of the two it is
    // in.
    Py_ssize_t failed = count_where(session, "AttachmentTransferJob", [](py::handle column) {
        return column.attr("in_")(py::make_tuple("FAILED", "QUARANTINED"));
    });
    // The total is the plain sum of the five counts: 3 requests, 1 duplicate, 0 conflicts, 2 dead
    // letters and 4 failed transfers give 10.
    return py::dict("patient_change_requests"_a = requests, "duplicate_candidates"_a = duplicates,
                    "conflicts"_a = conflicts, "dead_letters"_a = dead_letters, "failed_attachments"_a = failed,
                    "total_attention"_a = requests + duplicates + conflicts + dead_letters + failed,
                    "generated_at"_a = serialize(now()));
}

py::object patient_change_request_center(py::handle session, py::handle status, py::handle limit) {
    return G("list_patient_change_requests")(session, "status"_a = status, "limit"_a = limit);
}

py::object duplicate_candidate_center(py::handle session, py::handle status, py::handle limit) {
    return G("list_duplicate_candidates")(session, "status"_a = status, "limit"_a = limit);
}

}  // namespace

void register_operations(py::module_ &m) {
    sup::def(m, "operations_summary(session)", &operations_summary,
             "Returns the counts that need an operator's attention: pending patient change requests,\n"
             "open duplicate candidates, open sync conflicts, open dead letters and failed or\n"
             "quarantined attachment transfers, their total and generated_at. Read only; raises the\n"
             "database's errors.");
    // The defaults live in this signature text; the C++ function has none of its own. The star
    // makes status and limit keyword-only.
    sup::def(m, "patient_change_request_center(session, *, status='pending', limit=200)",
             &patient_change_request_center,
             "Returns the patient change requests of a status, as the patient registry lists them (at\n"
             "most `limit`). Raises what that listing raises.");
    sup::def(m, "duplicate_candidate_center(session, *, status='open', limit=200)", &duplicate_candidate_center,
             "Returns the duplicate patient candidates of a status, as the patient registry lists them\n"
             "(at most `limit`). Raises what that listing raises.");
}

}  // namespace chainsteward
