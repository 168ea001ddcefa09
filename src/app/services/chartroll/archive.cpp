// Archiving a patient's identity, the hard-delete guard, and the status
// document of the patient-master features.
#include "records.hpp"

namespace chartroll {

namespace {

// Changes the patient and, where there is one, the ledger row of the official number. Both are
// only added to the session, so the caller decides when to flush and commit.
py::object archive_patient_identity(py::handle session, py::handle patient) {
    sup::setattr(patient, "is_archived", py::bool_(true));
    // A merged patient keeps the status "merged", which says more than "archived" would. The
    // is_archived flag above is set in both cases.
    if (!sup::equals(sup::getattr(patient, "master_status"), py::str("merged")))
        sup::setattr(patient, "master_status", py::str("archived"));
    // Without an official number there is nothing to look up in the ledger, and the patient alone
    // is archived.
    py::object number = sup::getattr(patient, "global_file_no");
    if (!number.is_none()) {
        py::object L = st.Ledger.obj();
        py::object row = sup::first(session, sup::where(select_(L), {sup::sql_eq(L.attr("file_no"), number)}));
        // A number missing from the ledger is passed over and no row is created for it. A merged
        // row stays wholly as it is, its updated_at included.
        if (!row.is_none() && !sup::equals(sup::getattr(row, "status"), py::str("merged"))) {
            sup::setattr(row, "status", py::str("archived"));
            sup::setattr(row, "updated_at", now());
            session.attr("add")(row);
        }
    }
    // Only the local number is cleared. The official number stays on the patient, so
    // can_hard_delete_patient() still answers False after archiving.
    sup::setattr(patient, "file_no", py::none());
    sup::setattr(patient, "updated_at", now());
    session.attr("add")(patient);
    return py::none();
}

// Either identity is enough to refuse, and 0 or an empty text counts as none. An empty uid with
// official number 1205 gives False, and an empty uid with no number gives True.
py::object can_hard_delete_patient(py::handle patient) {
    return py::bool_(!sup::truthy(sup::getattr(patient, "patient_uid")) && !sup::truthy(sup::getattr(patient, "global_file_no")));
}

py::object v14_feature_status(py::handle session) {
    py::object state = st.outpostdesk.attr("role_state")();
    py::object P = st.Patient.obj();
    // This is the same condition by which assign_pending in blocks.cpp picks its patients, so the
    // figure shows what that step still has to number. Change the two together.
    py::object pending = sup::where(select_(P.attr("id")), {P.attr("global_file_no").attr("is_")(py::none()),
                                                            sup::sql_eq(P.attr("is_archived"), py::bool_(false))});
    // Only ids are selected, so the count loads no full patient objects, though it does fetch one
    // id per waiting patient.
    Py_ssize_t pending_count = py::len(sup::all(session, pending));
    py::object B = st.Block.obj();
    // Several blocks can be active at once. The one with the lowest start is reported, and the
    // order makes that choice stable between calls.
    py::object active = order_by(sup::where(select_(B), {sup::sql_eq(B.attr("status"), py::str("active"))}),
                                 {B.attr("block_start").attr("asc")()});
    py::object block = sup::first(session, active);

    // The last argument is the default, so a feature whose setting is not stored is reported as
    // enabled.
    auto flag = [&](const char *key) { return py::bool_(setting_bool(session, G(key), true)); };
    // A missing or empty role or branch code is reported as an empty text, so the document holds a
    // text there and not None.
    py::object role = sup::mapping_get(state, "role"), code = sup::mapping_get(state, "branch_code");
    return py::dict("master_patient_enabled"_a = flag("V14_MASTER_ENABLED_KEY"),
                    "global_file_number_enabled"_a = flag("V14_GLOBAL_NUMBER_ENABLED_KEY"),
                    "change_requests_enabled"_a = flag("V14_CHANGE_REQUESTS_ENABLED_KEY"),
                    "duplicate_center_enabled"_a = flag("V14_DUPLICATE_CENTER_ENABLED_KEY"),
                    "role"_a = sup::truthy(role) ? role : py::str(""),
                    "branch_code"_a = sup::truthy(code) ? code : py::str(""),
                    "pending_global_numbers"_a = pending_count,
                    "active_block"_a = block.is_none() ? py::object(py::none()) : py::object(serialize_block(block)));
}

}  // namespace

void register_archive(py::module_ &m) {
    sup::def(m, "archive_patient_identity(session, patient)", &archive_patient_identity,
             "Archives a patient's identity: archived (master status 'archived' unless merged), its\n"
             "official number's ledger row archived too (unless merged), the local number cleared; added,\n"
             "not committed. Returns None. Raises the database's errors.");
    sup::def(m, "can_hard_delete_patient(patient)", &can_hard_delete_patient,
             "Returns whether a patient may be deleted for good: only one with neither a patient uid\n"
             "nor an official file number. Raises nothing ordinary.");
    sup::def(m, "v14_feature_status(session)", &v14_feature_status,
             "Returns the patient-master feature state: the master, official number, change request\n"
             "and duplicate centre flags, this server's role and branch code, how many unarchived\n"
             "patients still wait for an official number, and the active file-number block. Raises the\n"
             "database's errors.");
}

}  // namespace chartroll
