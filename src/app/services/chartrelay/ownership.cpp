// Identity of clinical records across branches: stamping before a write, the
// patient and doctor of a record, lab-case tests, ownership and the owner
// write guard, and record documents carrying their ownership.
#include "internal.hpp"

namespace chartrelay {

namespace {

// The only attributes whose change makes an update of a lab case count in
// lab_sync_relevant_change. The snapshot fields date, category and note are not among them, so an
// update touching just those is reported as not relevant.
const char *const LAB_FIELDS[] = {
    "lab_id",    "lab_sent_at",           "lab_received_at",
    "lab_payable_recognized_at",          "lab_status",
    "related_patient_id",                 "related_treatment_plan_item_id",
    "patient_uid",                        "voided_at",
};

// held for the flush while one is captured (capture.cpp)
py::object load(py::handle session, py::handle model, py::handle id) { return branchsync::load(session, model, id); }

}  // namespace

// Follows two links, prescription and then its patient_id. An id that is not above 0 or a
// prescription that is not found ends the walk with None, without a further load.
py::object patient_of_prescription(py::handle session, const RecordId &prescription_id) {
    if (!prescription_id.positive) return py::none();
    py::object prescription = load(session, st.Prescription.get(), prescription_id.value);
    if (prescription.is_none()) return py::none();
    RecordId patient_id = branchsync::record_id(prescription, n_patient_id);
    if (!patient_id.positive) return py::none();
    return load(session, st.Patient.get(), patient_id.value);
}

// Finds the patient by one of two routes chosen by the spec: the record's own patient column, with
// a detour through the treatment plan item for expenses, or the parent prescription. None means
// that no link led to a patient.
py::object patient_for_instance(py::handle session, py::handle instance, py::handle entity_spec) {
    py::str field = sup::str_or_empty(sup::mapping_get(entity_spec, n_patient_field));
    if (PyUnicode_GET_LENGTH(field.ptr()) > 0) {
        RecordId patient_id = branchsync::record_id(sup::getattr_or_none(instance, sup::utf8(field).c_str()));
        // A positive id settles the answer. The plan item below is not tried, even if this load
        // finds no row.
        if (patient_id.positive) return load(session, st.Patient.get(), patient_id.value);
        // An expense may be tied to a patient only through its plan item. With related_patient_id
        // 0 and related_treatment_plan_item_id 12, item 12 is loaded, and if its patient_id is 7,
        // patient 7 is returned.
        if (sup::isinstance(instance, st.Expense.get())) {
            RecordId item_id = branchsync::record_id(instance, n_related_treatment_plan_item_id);
            if (item_id.positive) {
                py::object item = load(session, st.TreatmentPlanItem.get(), item_id.value);
                if (!item.is_none()) {
                    RecordId owner = branchsync::record_id(item, n_patient_id);
                    if (owner.positive) return load(session, st.Patient.get(), owner.value);
                }
            }
        }
        // A spec that names a patient column never falls through to the parent route.
        return py::none();
    }
    py::object parent = sup::mapping_get(entity_spec, n_parent_field);
    // Stays at 0 and not positive when the spec names no parent, so patient_of_prescription
    // returns None without touching the database.
    RecordId parent_id{py::int_(0), false};
    // The value is taken as a prescription id whatever the column is called, so parent_field may
    // only name a reference to a prescription.
    if (sup::truthy(parent)) parent_id = branchsync::record_id(sup::getattr_or_none(instance, sup::utf8(sup::to_str(parent)).c_str()));
    return patient_of_prescription(session, parent_id);
}

// Prefers the patient's patient_uid, then the patient's global_uid. Only when no patient is found
// does it use the record's own patient_uid, and from_patient is then false. The text is stripped
// and may be empty in both cases.
PatientUid patient_uid_of(py::handle session, py::handle instance, py::handle entity_spec) {
    py::object patient = patient_for_instance(session, instance, entity_spec);
    if (patient.is_none()) return {sup::strip(sup::str_or_empty(sup::getattr_or_none(instance, n_patient_uid))), false};
    py::object uid = sup::getattr_or_none(patient, n_patient_uid);
    if (!sup::truthy(uid)) uid = sup::getattr_or_none(patient, n_global_uid);
    return {sup::strip(sup::str_or_empty(uid)), true};
}

py::str resolve_patient_uid(py::handle session, py::handle instance, py::handle entity_spec) {
    PatientUid found = patient_uid_of(session, instance, entity_spec);
    // A uid read from the record itself needs no writing back, and an empty one from the patient
    // must not wipe a value the record already holds. The uid is returned whether or not it was
    // stored.
    if (found.from_patient && PyUnicode_GET_LENGTH(found.text.ptr()) > 0 && sup::hasattr(instance, n_patient_uid))
        sup::setattr(instance, n_patient_uid, found.text);
    return found.text;
}

// Returns a (reference, name) pair. Without a positive doctor_user_id, the pair comes from the
// source values stored on the record, with None turned into an empty string; otherwise it is built
// from the id and the given branch.
py::object doctor_snapshot(py::handle session, py::handle instance, py::handle branch_code) {
    RecordId doctor_id = branchsync::record_id(instance, n_doctor_user_id);
    if (!doctor_id.positive)
        return py::make_tuple(sup::str_none_as_empty(sup::getattr_or_none(instance, n_source_doctor_ref)),
                              sup::str_none_as_empty(sup::getattr_or_none(instance, n_source_doctor_name)));
    py::object user = load(session, st.User.get(), doctor_id.value);
    // A doctor id whose user row is gone still yields a reference, just with an empty name.
    py::str name = user.is_none() ? py::str("") : display_name(user);
    return py::make_tuple(branchsync::user_ref(branch_code, doctor_id.value), name);
}

// Filters expenses only; an object of another type passes as true. An expense needs a positive
// lab_id and at least one tie to a patient. With lab_id 4 and no patient or plan item id, a
// non-blank patient_uid is enough; with lab_id 0 the answer is false whatever else is set.
bool is_lab_case(py::handle instance) {
    if (!sup::isinstance(instance, st.Expense.get())) return true;
    if (!branchsync::record_id(instance, n_lab_id).positive) return false;
    if (branchsync::record_id(instance, n_related_patient_id).positive) return true;
    if (branchsync::record_id(instance, n_related_treatment_plan_item_id).positive) return true;
    return !branchsync::is_blank_attr(instance, n_patient_uid);
}

bool lab_sync_relevant_change(py::handle instance, py::handle operation) {
    // The comparison returns -1 when it raises, so the error has to be tested before the result is
    // used as a truth value.
    int is_update = PyObject_RichCompareBool(operation.ptr(), n_update.ptr(), Py_EQ);
    if (is_update < 0) throw py::error_already_set();
    // Any operation other than "update" is relevant without looking at the fields.
    if (!is_update) return true;
    py::object state;
    try {
        state = st.inspect.call(instance);
    } catch (py::error_already_set &e) {
        // A record that cannot be inspected counts as unchanged. Exceptions that sup::is_ordinary
        // rejects are passed on.
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
    py::object attrs = state.attr(n_attrs.get());
    for (const char *name : LAB_FIELDS) {
        py::str key(name);
        int present = PySequence_Contains(attrs.ptr(), key.ptr());
        if (present < 0) throw py::error_already_set();
        // A listed name that is not a mapped attribute is skipped; reading it from attrs would
        // raise.
        if (!present) continue;
        py::object attr = sup::steal(PyObject_GetItem(attrs.ptr(), key.ptr()));
        // SQLAlchemy's history covers changes since the last flush, so the question has to be
        // asked before the flush is finished. Afterwards the same record would read as unchanged.
        if (sup::truthy(attr.attr(n_history.get()).attr(n_has_changes.get())())) return true;
    }
    return false;
}

// Stamps identity first, then the patient uid, then actor and doctor. The branch found at the
// start is used for the identity and for both user references, so they agree on where the row was
// written. The instance is changed in place, and nothing is flushed or committed by this
// function's own code.
py::object prepare_clinical_record(py::handle session, py::handle instance, py::handle actor, py::handle doctor) {
    if (!sup::isinstance(instance, st.model_types.get())) return py::reinterpret_borrow<py::object>(instance);

    py::object branch = branchsync::writing_branch(instance, role_identity(), st.normalize_branch_code.get());
    branchsync::stamp_identity(instance, branch, st.new_global_uid.get());

    py::str table = sup::lower(sup::to_str(sup::getattr_or_none(instance, n_tablename)));
    // Both lookups return borrowed references, and null means either a missing key or an error.
    // After a failed first lookup the second is not made, so the single PyErr_Occurred test covers
    // both.
    PyObject *entity = PyDict_GetItemWithError(st.table_to_entity.ptr(), table.ptr());
    PyObject *found_spec = entity ? PyDict_GetItemWithError(st.specs.ptr(), entity) : nullptr;
    if (PyErr_Occurred()) throw py::error_already_set();
    // With an empty spec no patient can be found, so resolve_patient_uid only reads the record's
    // own uid and writes nothing.
    py::object entity_spec = found_spec ? py::reinterpret_borrow<py::object>(found_spec) : py::object(py::dict());
    resolve_patient_uid(session, instance, entity_spec);

    // Kept apart from the column test below: a record without source_actor_ref still sets the
    // session's acting user.
    if (!actor.is_none()) set_actor_context(session, actor);
    if (sup::hasattr(instance, n_source_actor_ref) && !actor.is_none()) {
        sup::setattr(instance, n_source_actor_ref, branchsync::user_ref(branch, sup::int_or_zero(sup::getattr_or_none(actor, n_id))));
        sup::setattr(instance, n_source_actor_name, display_name(actor));
    }
    if (sup::hasattr(instance, n_source_doctor_ref)) {
        py::object found = py::reinterpret_borrow<py::object>(doctor);
        // A doctor passed in takes precedence; the row's doctor_user_id is read only when none was
        // given.
        if (found.is_none()) {
            RecordId doctor_id = branchsync::record_id(instance, n_doctor_user_id);
            if (doctor_id.positive) found = load(session, st.User.get(), doctor_id.value);
        }
        // When no doctor is found, the source reference and name already on the row stay as they
        // are.
        if (!found.is_none()) {
            sup::setattr(instance, n_source_doctor_ref, branchsync::user_ref(branch, sup::int_or_zero(sup::getattr_or_none(found, n_id))));
            sup::setattr(instance, n_source_doctor_name, display_name(found));
        }
    }
    return py::reinterpret_borrow<py::object>(instance);
}

py::object ownership_for_record(py::handle record) {
    py::object local = local_branch_code();
    py::object owner = sup::getattr_or(record, n_owner_branch_code, n_empty.get());
    py::object origin = sup::getattr_or(record, n_origin_branch_code, n_empty.get());
    // The null first slot is the spare one that PY_VECTORCALL_ARGUMENTS_OFFSET promises: the
    // callee may overwrite it for the length of the call. No positional arguments are passed, so
    // the three values are matched to ownership_kwnames by position and must keep the order local,
    // owner, origin.
    PyObject *args[] = {nullptr, local.ptr(), owner.ptr(), origin.ptr()};
    return sup::steal(PyObject_Vectorcall(st.ownership_metadata.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          st.ownership_kwnames.ptr()));
}

// Returns at the first reason to allow the write: guard off, server not multi-branch, or consent
// of the contract's can_mutate_record. The cheap flag test comes first, so with the guard off the
// role is not looked up.
void assert_local_record_owner(py::handle record, py::handle explicit_transfer) {
    // a missing entry counts as true
    py::dict flags = runtime_flags();
    // Null stands for a missing key or a failed lookup; only the failure may raise, since a
    // missing key leaves the guard on.
    PyObject *enabled = PyDict_GetItemWithError(flags.ptr(), n_guard_flag.ptr());
    if (!enabled && PyErr_Occurred()) throw py::error_already_set();
    if (enabled && !sup::truthy(enabled)) return;
    Identity id = role_identity();
    if (!id.multi_branch) return;
    // A missing or None owner reaches the contract as an empty string, and what that permits is
    // decided there. The same goes for explicit_transfer, which is passed on and does not by
    // itself allow the write here.
    py::str owner = sup::strip(sup::str_none_as_empty(sup::getattr_or_none(record, n_owner_branch_code)));
    if (sup::truthy(st.can_mutate_record.call("local_branch"_a = id.branch_code, "owner_branch"_a = owner,
                                              "explicit_transfer"_a = explicit_transfer)))
        return;
    sup::raise(PyExc_PermissionError, "cross_branch_record_read_only");
}

py::object serialize_record_with_ownership(py::handle record) {
    py::dict doc = branchsync::column_snapshot(record);
    py::object ownership = ownership_for_record(record);
    // On a key that both have, the ownership value replaces the column value.
    if (PyDict_Update(doc.ptr(), ownership.ptr()) < 0) throw py::error_already_set();
    // Reads is_foreign from the merged document, so it has to come after the update.
    doc["sync_state"] = sup::truthy(sup::mapping_get(doc, n_is_foreign)) ? "synced_read_only" : "local_owner";
    return doc;
}

namespace {

py::object patient_for_instance_fn(py::handle session, py::handle instance, py::handle entity_spec) {
    return patient_for_instance(session, instance, entity_spec);
}
// Turns the py::str result into a plain object for registration. Calling it from Python has the
// same effect as in C++: the record's patient_uid may be rewritten.
py::object resolve_patient_uid_fn(py::handle session, py::handle instance, py::handle entity_spec) {
    return resolve_patient_uid(session, instance, entity_spec);
}
// The lab tests return a C++ bool to native callers; this wrapper and the next give Python a bool
// object.
py::object is_lab_case_fn(py::handle instance) { return py::bool_(is_lab_case(instance)); }
py::object lab_sync_relevant_change_fn(py::handle instance, py::handle operation) {
    return py::bool_(lab_sync_relevant_change(instance, operation));
}

}  // namespace

void register_ownership(py::module_ &m) {
    // Built once, so that a call to ownership_for_record does not create the names again. The
    // order must match its argument array: swapping two names here would pass the owner as the
    // origin without any error from the call itself.
    st.ownership_kwnames.set(py::make_tuple("local_branch", "owner_branch", "origin_branch"));

    sup::def(m, "_patient_for_instance(session, instance, spec)", &patient_for_instance_fn);
    sup::def(m, "_resolve_patient_uid(session, instance, spec)", &resolve_patient_uid_fn);
    sup::def(m, "_doctor_snapshot(session, instance, branch_code)", &doctor_snapshot);
    sup::def(m, "_is_lab_case(instance)", &is_lab_case_fn);
    sup::def(m, "_lab_sync_relevant_change(instance, operation)", &lab_sync_relevant_change_fn);
    sup::def(m, "prepare_clinical_record(session, instance, *, actor=None, doctor=None)", &prepare_clinical_record,
             "Stamps a clinical row before it is written: its owner and origin branch and global uid\n"
             "when missing, its patient's uid, and the acting user's and doctor's references and names\n"
             "(the doctor read from the row's doctor id when not given). Other objects are returned\n"
             "untouched. Returns `instance`. Raises the database's errors.");
    sup::def(m, "ownership_for_record(record)", &ownership_for_record,
             "Returns the ownership of a clinical row as this server sees it (owner and origin branch,\n"
             "whether it is foreign and read only), by the sync contract. Raises nothing ordinary.");
    sup::def(m, "assert_local_record_owner(record, *, explicit_transfer=False)", &assert_local_record_owner,
             "Returns None when this server may change the clinical row (the guard is off, the server\n"
             "is standalone, or the owner rules allow it, an explicit transfer included). Raises\n"
             "PermissionError('cross_branch_record_read_only') otherwise.");
    sup::def(m, "serialize_record_with_ownership(record)", &serialize_record_with_ownership,
             "Returns a clinical row's columns with its ownership and sync state. Raises nothing\n"
             "ordinary.");
}

}  // namespace chartrelay
