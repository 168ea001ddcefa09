// New-patient identity: the prepared payload (uid, branch codes, official
// number), and the registration of the number in the ledger and of the
// local number as a "legacy_local" alias.
#include "internal.hpp"

namespace chartroll {

namespace {

// Must run while the caught Python error is still at hand: it builds the conflict exception, hangs
// the original error on it, then throws. As it never returns, the code after a catch block that
// calls it can rely on the conversion having worked.
[[noreturn]] void conflict_from(const char *code, py::error_already_set &cause) {
    // raise PatientMasterConflict(code) from cause
    py::object exc = sup::steal(PyObject_CallOneArg(st.conflict.ptr(), py::str(code).ptr()));
    py::object value = cause.value();
    // PyException_SetCause and PyException_SetContext each steal a reference, so each gets one of
    // its own; sharing one would release the original error once too often.
    PyException_SetCause(exc.ptr(), Py_NewRef(value.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(value.ptr()));
    // The error_already_set constructor takes over Python's current error, so the error has to be
    // set before the throw.
    PyErr_SetObject(st.conflict.ptr(), exc.ptr());
    throw py::error_already_set();
}

// The uid is settled first because the collision check compares the number's holder with it. The
// block id in the result stays None unless the number is drawn here; pass it on to
// register_patient_identity so that the ledger row gets its block.
py::object prepare_new_patient_identity(py::handle session, py::handle patient_data, py::handle remote_identity) {
    py::dict data;
    // dict() makes a shallow copy, so the keys written below do not change the caller's mapping.
    // None or an empty mapping starts from an empty dict.
    if (sup::truthy(patient_data)) data = py::reinterpret_steal<py::dict>(sup::check(PyObject_CallOneArg(
                                       reinterpret_cast<PyObject *>(&PyDict_Type), patient_data.ptr())));
    py::tuple identity = local_branch_identity();
    py::object code = identity[1];

    py::object uid_src = sup::mapping_get(data, "patient_uid");
    if (!sup::truthy(uid_src)) uid_src = sup::mapping_get(data, "global_uid");
    if (!sup::truthy(uid_src)) uid_src = G("new_global_uid")();
    py::str uid = sup::strip(sup::to_str(uid_src));
    data["patient_uid"] = uid;
    py::object given = sup::mapping_get(data, "global_uid");
    // With patient_uid "u1" and no global_uid, both become "u1"; a global_uid that was given is
    // kept even when it differs from patient_uid.
    data["global_uid"] = sup::truthy(given) ? py::object(sup::to_str(given)) : py::object(uid);
    given = sup::mapping_get(data, "origin_branch_code");
    data["origin_branch_code"] = sup::truthy(given) ? py::object(sup::to_str(given)) : code;
    given = sup::mapping_get(data, "owner_branch_code");
    // Reads the origin just stored, so the origin must be filled in first: origin "B2" without an
    // owner gives owner "B2", and neither gives this server's code for both.
    data["owner_branch_code"] =
        sup::truthy(given) ? py::object(sup::to_str(given)) : py::object(data["origin_branch_code"]);

    py::object block_id = py::none();
    py::object supplied = sup::mapping_get(data, "global_file_no");
    // Tests for None and "" rather than for truth, so a supplied 0 counts as a given number and
    // does not lead to an allocation.
    if (!supplied.is_none() && !sup::str_eq(supplied, "")) {
        py::object number;
        try {
            number = sup::to_int(supplied);
        } catch (py::error_already_set &e) {
            // Only errors that is_ordinary accepts become a refusal; the others pass through
            // unchanged.
            if (!sup::is_ordinary(e)) throw;
            conflict_from("invalid_global_file_number", e);
        }
        py::dict q("n"_a = number);
        py::object holder = sup::first(session, st.q_patient_by_no.get(), q);
        if (!holder.is_none()) {
            // A number already held under the same uid passes, so preparing an existing patient
            // again is no collision. The holder's global_uid counts only when its patient_uid is
            // empty.
            py::str held = first_text({sup::getattr(holder, "patient_uid"), sup::getattr(holder, "global_uid")});
            if (!sup::equals(held, uid)) conflict("global_file_number_collision");
        }
        // Stores the converted integer, so "120" goes on as 120.
        data["global_file_no"] = number;
        py::object status = sup::mapping_get(data, "master_status");
        data["master_status"] = sup::truthy(status) ? py::object(sup::to_str(status)) : py::object(py::str("approved"));
    } else if (sup::truthy(remote_identity)) {
        // A patient with a remote identity draws no number here, and a master_status in the input
        // is overwritten, unlike in the branch above, which keeps it.
        data["global_file_no"] = py::none();
        data["master_status"] = "pending_number";
    } else {
        // The allocation may come back without a number; the patient is then still prepared, as
        // "pending_number", instead of being refused.
        py::tuple r = allocate_global_file_number(session);
        data["global_file_no"] = r[0];
        block_id = r[1];
        data["master_status"] = r[0].is_none() ? "pending_number" : "approved";
    }
    return py::make_tuple(data, block_id);
}

// Looks for the alias by source branch, number and kind, then either points that row at this
// patient or adds a new one. True means a row was written to the session, false that nothing
// changed; flushing is left to the caller.
bool ensure_alias(py::handle session, py::handle patient, py::handle alias_file_no, py::handle alias_kind,
                  py::handle source_branch_code, py::handle allow_conflict) {
    py::object pid = sup::getattr(patient, "id");
    // The alias row needs the patient's id, so an unsaved patient gets no alias and no error.
    if (pid.is_none() || alias_file_no.is_none() || sup::str_eq(alias_file_no, "")) return false;
    py::object number;
    try {
        number = sup::to_int(alias_file_no);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        // A local number that is not an integer, such as "A-17", is skipped rather than refused.
        return false;
    }
    py::object A = st.Alias.obj();
    py::dict q("s"_a = source_branch_code, "n"_a = number, "k"_a = alias_kind);
    py::object row = sup::first(session, st.q_alias.get(), q);
    py::str puid = first_text({sup::getattr(patient, "patient_uid"), sup::getattr(patient, "global_uid")});
    if (!row.is_none()) {
        // It is a collision only when both the id and the uid differ. A row with id 7 and uid "u1"
        // still belongs to a patient with id 9 and uid "u1", and is moved to id 9 below.
        if (!sup::equals(sup::getattr(row, "patient_id"), pid) &&
            !sup::equals(sup::getattr(row, "patient_uid"), sup::getattr(patient, "patient_uid"))) {
            // With allow_conflict the row stays with its present patient and the caller learns of
            // it only through the false result.
            if (sup::truthy(allow_conflict)) return false;
            conflict("patient_file_alias_collision");
        }
        sup::setattr(row, "patient_id", sup::to_int(pid));
        sup::setattr(row, "patient_uid", puid);
        // An alias that had been switched off comes back into use when its patient is registered
        // again.
        sup::setattr(row, "is_active", py::bool_(true));
        session.attr("add")(row);
        return true;
    }
    py::object kind =
        sup::truthy(alias_kind) ? py::object(sup::to_str(alias_kind)) : py::object(py::str("legacy_local"));
    py::object source =
        sup::truthy(source_branch_code) ? py::object(sup::to_str(source_branch_code)) : py::object(py::str("LOCAL"));
    session.attr("add")(A("patient_id"_a = sup::to_int(pid), "patient_uid"_a = puid, "alias_file_no"_a = number,
                          "alias_kind"_a = kind, "source_branch_code"_a = source));
    return true;
}

py::object ensure_alias_fn(py::handle session, py::handle patient, py::handle alias_file_no, py::handle alias_kind,
                           py::handle source_branch_code, py::handle allow_conflict) {
    return py::bool_(ensure_alias(session, patient, alias_file_no, alias_kind, source_branch_code, allow_conflict));
}

py::object register_fn(py::handle session, py::handle patient, py::handle block_id, py::handle local_alias_file_no,
                       py::handle allow_alias_conflict) {
    register_patient_identity(session, patient, block_id, local_alias_file_no, allow_alias_conflict);
    return py::none();
}

}  // namespace

// Works in a fixed order: complete the patient's own fields, flush, claim the number in the
// ledger, then add the local alias. The later rows copy the patient's id, uid and branch codes, so
// these must be final by then.
void register_patient_identity(py::handle session, py::handle patient, py::handle block_id,
                               py::handle local_alias_file_no, py::handle allow_alias_conflict) {
    // Gives an id to a patient already pending in the session; one not added yet gets its id from
    // the add and flush further down.
    if (sup::getattr(patient, "id").is_none()) session.attr("flush")();
    py::object code = local_branch_identity()[1];

    py::object uid_src = sup::getattr(patient, "patient_uid");
    if (!sup::truthy(uid_src)) uid_src = sup::getattr(patient, "global_uid");
    if (!sup::truthy(uid_src)) uid_src = G("new_global_uid")();
    py::str uid = sup::to_str(uid_src);
    sup::setattr(patient, "patient_uid", uid);
    py::object v = sup::getattr(patient, "global_uid");
    sup::setattr(patient, "global_uid", sup::truthy(v) ? py::object(sup::to_str(v)) : py::object(uid));
    v = sup::getattr(patient, "owner_branch_code");
    sup::setattr(patient, "owner_branch_code", sup::truthy(v) ? py::object(sup::to_str(v)) : code);
    // The owner is written first and the origin falls back to it, the reverse of
    // prepare_new_patient_identity: owner "B2" without an origin gives origin "B2".
    sup::setattr(patient, "origin_branch_code", first_text({sup::getattr(patient, "origin_branch_code"), sup::getattr(patient, "owner_branch_code"), code}));
    // Only a patient without an official number has its status set here; with a number,
    // master_status is left as it is.
    if (sup::getattr(patient, "global_file_no").is_none()) {
        bool archived = sup::truthy(sup::getattr(patient, "is_archived"));
        // a merged patient stays "merged": resolution follows that status
        if (!(archived && sup::equals(sup::getattr(patient, "master_status"), py::str("merged"))))
            sup::setattr(patient, "master_status", py::str(archived ? "archived" : "pending_number"));
    }
    session.attr("add")(patient);
    session.attr("flush")();

    py::object number_raw = sup::getattr(patient, "global_file_no");
    if (!number_raw.is_none()) {
        py::object number = sup::to_int(number_raw);
        py::object L = st.Ledger.obj();
        py::dict q("n"_a = number);
        py::object row = sup::first(session, st.q_ledger_by_no.get(), q);
        if (!row.is_none()) {
            // A ledger row can exist before any patient has it, so an empty uid means the number
            // is free to claim. A row with this same uid is updated again, which makes a repeated
            // registration harmless.
            py::object held = sup::getattr(row, "patient_uid");
            if (!held.is_none() && !sup::str_eq(held, "") && !sup::equals(held, uid))
                conflict("global_file_number_collision");
            sup::setattr(row, "patient_id", sup::to_int(sup::getattr(patient, "id")));
            sup::setattr(row, "patient_uid", uid);
            // The branch already on the row wins, so registering a patient does not move a number
            // away from the branch it is recorded under.
            sup::setattr(row, "branch_code", first_text({sup::getattr(row, "branch_code"), sup::getattr(patient, "owner_branch_code"), code}));
            py::object own_block = sup::getattr(row, "block_id");
            // The block_id argument only fills a gap; a block already on the row is kept.
            sup::setattr(row, "block_id", sup::truthy(own_block) ? own_block : py::reinterpret_borrow<py::object>(block_id));
            py::object status = sup::getattr(row, "status");
            if (!sup::equals(status, py::str("merged")) && !sup::equals(status, py::str("archived")))
                sup::setattr(row, "status", py::str("allocated"));
            sup::setattr(row, "updated_at", now());
        } else {
            py::object owner = sup::getattr(patient, "owner_branch_code");
            row = L("file_no"_a = number, "patient_id"_a = sup::to_int(sup::getattr(patient, "id")),
                    "patient_uid"_a = uid, "branch_code"_a = sup::truthy(owner) ? py::object(sup::to_str(owner)) : code,
                    "block_id"_a = block_id, "status"_a = "allocated");
        }
        session.attr("add")(row);
    }

    // An explicit local number takes the place of the patient's own file_no.
    py::object alias_no = local_alias_file_no.is_none() ? sup::getattr(patient, "file_no")
                                                        : py::reinterpret_borrow<py::object>(local_alias_file_no);
    py::object origin = sup::getattr(patient, "origin_branch_code");
    // The result is ignored on purpose: a missing or non-numeric local number leaves the patient
    // without an alias, but the registration still succeeds.
    ensure_alias(session, patient, alias_no, py::str("legacy_local"),
                 sup::truthy(origin) ? py::object(sup::to_str(origin)) : code, allow_alias_conflict);
    // Sends the ledger and alias rows now, so a database error about them is raised from this call
    // and not at the caller's commit.
    session.attr("flush")();
}

void register_identity(py::module_ &m) {
    sup::def(m, "prepare_new_patient_identity(session, patient_data, *, remote_identity=False)",
             &prepare_new_patient_identity,
             "Completes a new patient's identity fields: patient and global uid (new when not given),\n"
             "origin and owner branch (this server's by default), and the official file number: the\n"
             "given one (checked free), none with `remote_identity`, else one taken now\n"
             "(allocate_global_file_number); master status 'approved' or 'pending_number'. Returns\n"
             "(patient data, block id or None). Raises PatientMasterConflict\n"
             "'invalid_global_file_number' and 'global_file_number_collision'.");
    sup::def(m,
             "_ensure_alias(session, *, patient, alias_file_no, alias_kind, source_branch_code, allow_conflict=False)",
             &ensure_alias_fn);
    // allow_alias_conflict is False by default, so a plain call refuses a local number that
    // another patient holds under the same source and kind.
    sup::def(m,
             "register_patient_identity(session, patient, *, block_id=None, local_alias_file_no=None, "
             "allow_alias_conflict=False)",
             &register_fn,
             "Records a saved patient's identity: its official number in the file-number ledger\n"
             "(with its block), and its local number as a 'legacy_local' alias; flushed, not\n"
             "committed. Returns None. Raises PatientMasterConflict 'global_file_number_collision',\n"
             "and 'patient_file_alias_collision' unless `allow_alias_conflict`.");
}

}  // namespace chartroll
