// Transfer requests: a request that a clinical record's ownership move from
// this branch to another, recorded as a pending row; one pending request per
// record, the one already pending answered when there is one.
#include "internal.hpp"

#include <sup/rollback.hpp>

namespace chartrelay {

namespace {

py::object pending_request(py::handle session, py::handle entity_type, py::handle global_uid) {
    py::object Request = st.ClinicalTransferRequest.obj();
    return sup::first(session, sup::where(st.select.call(Request),
                                          {sup::sql_eq(Request.attr("entity_type"), entity_type),
                                           sup::sql_eq(Request.attr(n_global_uid.get()), global_uid),
                                           sup::sql_eq(Request.attr("status"), py::str("pending"))}));
}

py::object create_transfer_request(py::handle session, py::handle entity_type, py::handle global_uid,
                                   py::handle patient_uid, py::handle to_branch_code, py::handle reason,
                                   py::handle actor_user_id) {
    // 1-3. entity type, role, target
    py::str entity = sup::lower(sup::strip(sup::str_none_as_empty(entity_type)));
    if (!sup::contains(st.entity_types.get(), entity)) sup::raise_value_error("unsupported_clinical_entity");
    Identity id = role_identity();
    if (!id.multi_branch) sup::raise(PyExc_PermissionError, "enterprise_role_required");
    py::object target = normalize_branch_code(to_branch_code);
    if (!sup::truthy(target) || sup::equals(target, id.branch_code)) sup::raise_value_error("invalid_target_branch");

    // 4. the request already pending for the record
    py::str uid = sup::strip(sup::str_none_as_empty(global_uid));
    py::object pending = pending_request(session, entity, uid);
    if (!pending.is_none()) return pending;

    // 5-6. the new request
    py::object row = st.ClinicalTransferRequest.call("entity_type"_a = entity, "global_uid"_a = uid,
                                                     "patient_uid"_a = sup::strip(sup::str_none_as_empty(patient_uid)),
                                                     "from_branch_code"_a = id.branch_code, "to_branch_code"_a = target,
                                                     "reason"_a = sup::strip(sup::str_none_as_empty(reason)),
                                                     "requested_by_user_id"_a = actor_user_id);
    if (PyUnicode_GET_LENGTH(uid.ptr()) == 0 || !sup::truthy(sup::getattr(row, n_patient_uid)))
        sup::raise_value_error("missing_transfer_identity");

    // 7. flushed in a savepoint: when a concurrent transaction's request for
    // the same record wins on the pending index, that one is the answer; any
    // other error (an interrupt too) rolls the savepoint back and goes on, as
    // `with session.begin_nested():` does, so the caller's commit never
    // writes a request that failed
    py::object savepoint = session.attr("begin_nested")();
    try {
        session.attr("add")(row);
        try {
            session.attr("flush")();
        } catch (py::error_already_set &e) {
            if (!e.matches(st.IntegrityError.get())) throw;
            savepoint.attr("rollback")();
            py::object winner = pending_request(session, entity, uid);
            if (winner.is_none()) throw;
            return winner;
        }
        savepoint.attr("commit")();
        return row;
    } catch (py::error_already_set &e) {
        sup::roll_back_savepoint_for(session, savepoint, e);
        throw;
    }
}

}  // namespace

void register_transfer(py::module_ &m) {
    sup::def(m,
             "create_transfer_request(session, *, entity_type, global_uid, patient_uid, to_branch_code, reason, "
             "actor_user_id)",
             &create_transfer_request,
             "Asks to move a clinical record's ownership to another branch: one pending request per\n"
             "record (a concurrent second ask gets the first one back), added in a savepoint, not\n"
             "committed. Returns the pending ClinicalTransferRequest. Raises ValueError\n"
             "'unsupported_clinical_entity', 'invalid_target_branch' (none, or this branch) and\n"
             "'missing_transfer_identity' (no record or patient uid), and PermissionError\n"
             "'enterprise_role_required' on a standalone server.");
}

}  // namespace chartrelay
