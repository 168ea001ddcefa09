// Identity of clinical records across branches: stamping before a write, the
// patient and doctor of a record, lab-case tests, ownership and the owner
// write guard, and record documents carrying their ownership.
#include "internal.hpp"

namespace chartrelay {

namespace {

sup::Keep s_columns, s_keys, s_attrs, s_history, s_has_changes, s_guard_flag;
sup::Keep g_ownership_kwnames;  // ("local_branch", "owner_branch", "origin_branch")

enum Name {
    N_patient_id,
    N_patient_field,
    N_related_treatment_plan_item_id,
    N_parent_field,
    N_patient_uid,
    N_global_uid,
    N_doctor_user_id,
    N_source_doctor_ref,
    N_source_doctor_name,
    N_lab_id,
    N_related_patient_id,
    N_owner_branch_code,
    N_origin_branch_code,
    N_tablename,
    N_source_actor_ref,
    N_source_actor_name,
    N_id,
    N_table,
    N_is_foreign,
    N_COUNT
};

const char *const NAME_TEXT[N_COUNT] = {
    "patient_id",
    "patient_field",
    "related_treatment_plan_item_id",
    "parent_field",
    "patient_uid",
    "global_uid",
    "doctor_user_id",
    "source_doctor_ref",
    "source_doctor_name",
    "lab_id",
    "related_patient_id",
    "owner_branch_code",
    "origin_branch_code",
    "__tablename__",
    "source_actor_ref",
    "source_actor_name",
    "id",
    "__table__",
    "is_foreign",
};
sup::Keep g_names[N_COUNT];  // interned attribute names

inline py::handle nm(Name n) { return g_names[n].get(); }

// sup::getattr(obj, name, dflt) / sup::setattr(obj, name, value) with an interned name
py::object attr_or(py::handle obj, Name name, py::handle dflt = Py_None) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), nm(name).ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}
// sup::getattr(obj, name, None) for a name given as text
py::object attr_by(py::handle obj, py::handle name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}
void put(py::handle obj, Name name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), nm(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

const char *const LAB_FIELDS[] = {
    "lab_id",    "lab_sent_at",           "lab_received_at",
    "lab_payable_recognized_at",          "lab_status",
    "related_patient_id",                 "related_treatment_plan_item_id",
    "patient_uid",                        "voided_at",
};

// An id read from a record: int(value or 0).
struct Id {
    py::object value;
    bool positive;
};

Id read_id(py::handle raw) {
    py::object n = sup::int_or_zero(raw);
    int gt = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    return {n, gt == 1};
}

Id id_attr(py::handle obj, Name name) { return read_id(attr_or(obj, name)); }

bool has_attr(py::handle obj, Name name) { return PyObject_HasAttr(obj.ptr(), nm(name).ptr()) == 1; }

// mapping.get(name)
py::object dget_name(py::handle mapping, Name name) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), nm(name).ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return mapping.attr("get")(nm(name));
}

// Missing, null, or blank text.
bool is_empty_value(py::handle v) {
    if (v.is_none()) return true;
    return PyUnicode_GET_LENGTH(sup::strip(sup::to_str(v)).ptr()) == 0;
}
bool is_empty_attr(py::handle obj, Name name) { return is_empty_value(attr_or(obj, name)); }

// str(value) when set, "" for null
py::str text_or_empty(py::handle v) { return v.is_none() ? py::str("") : sup::to_str(v); }

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object load(py::handle session, py::handle model, py::handle id) {
    return session.attr(s_get.get())(model, id);
}

// "<branch>:<id>"
py::str user_ref(py::handle branch_code, py::handle id) {
    return sup::steal(PyUnicode_FromFormat("%S:%S", sup::to_str(branch_code).ptr(), id.ptr()));
}

py::object patient_of_prescription(py::handle session, const Id &prescription_id) {
    if (!prescription_id.positive) return py::none();
    py::object prescription = load(session, g_Prescription.get(), prescription_id.value);
    if (prescription.is_none()) return py::none();
    Id patient_id = id_attr(prescription, N_patient_id);
    if (!patient_id.positive) return py::none();
    return load(session, g_Patient.get(), patient_id.value);
}

py::object patient_for_instance(py::handle session, py::handle instance, py::handle entity_spec) {
    py::str field = sup::str_or_empty(dget_name(entity_spec, N_patient_field));
    if (PyUnicode_GET_LENGTH(field.ptr()) > 0) {
        Id patient_id = read_id(attr_by(instance, field));
        if (patient_id.positive) return load(session, g_Patient.get(), patient_id.value);
        if (is_instance(instance, g_Expense.get())) {
            Id item_id = id_attr(instance, N_related_treatment_plan_item_id);
            if (item_id.positive) {
                py::object item = load(session, g_TreatmentPlanItem.get(), item_id.value);
                if (!item.is_none()) {
                    Id owner = id_attr(item, N_patient_id);
                    if (owner.positive) return load(session, g_Patient.get(), owner.value);
                }
            }
        }
        return py::none();
    }
    py::object parent = dget_name(entity_spec, N_parent_field);
    Id parent_id{py::int_(0), false};
    if (sup::truthy(parent)) parent_id = read_id(attr_by(instance, sup::to_str(parent)));
    return patient_of_prescription(session, parent_id);
}

py::str resolve_patient_uid(py::handle session, py::handle instance, py::handle entity_spec) {
    py::object patient = patient_for_instance(session, instance, entity_spec);
    if (patient.is_none()) return sup::strip(sup::str_or_empty(attr_or(instance, N_patient_uid)));
    py::object uid = attr_or(patient, N_patient_uid);
    if (!sup::truthy(uid)) uid = attr_or(patient, N_global_uid);
    py::str text = sup::strip(sup::str_or_empty(uid));
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0 && has_attr(instance, N_patient_uid)) put(instance, N_patient_uid, text);
    return text;
}

py::object doctor_snapshot(py::handle session, py::handle instance, py::handle branch_code) {
    Id doctor_id = id_attr(instance, N_doctor_user_id);
    if (!doctor_id.positive)
        return py::make_tuple(text_or_empty(attr_or(instance, N_source_doctor_ref)),
                              text_or_empty(attr_or(instance, N_source_doctor_name)));
    py::object user = load(session, g_User.get(), doctor_id.value);
    py::str name = user.is_none() ? py::str("") : display_name(user);
    return py::make_tuple(user_ref(branch_code, doctor_id.value), name);
}

bool is_lab_case(py::handle instance) {
    if (!is_instance(instance, g_Expense.get())) return true;
    if (!id_attr(instance, N_lab_id).positive) return false;
    if (id_attr(instance, N_related_patient_id).positive) return true;
    if (id_attr(instance, N_related_treatment_plan_item_id).positive) return true;
    return !is_empty_attr(instance, N_patient_uid);
}

bool lab_sync_relevant_change(py::handle instance, py::handle operation) {
    int is_update = PyObject_RichCompareBool(operation.ptr(), s_update.ptr(), Py_EQ);
    if (is_update < 0) throw py::error_already_set();
    if (!is_update) return true;
    py::object state;
    try {
        state = g_inspect.call(instance);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
    py::object attrs = state.attr(s_attrs.get());
    for (const char *name : LAB_FIELDS) {
        py::str key(name);
        int present = PySequence_Contains(attrs.ptr(), key.ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) continue;
        py::object attr = sup::steal(PyObject_GetItem(attrs.ptr(), key.ptr()));
        if (sup::truthy(attr.attr(s_history.get()).attr(s_has_changes.get())())) return true;
    }
    return false;
}

py::object prepare_clinical_record(py::handle session, py::handle instance, py::handle actor, py::handle doctor) {
    if (!is_instance(instance, g_model_types.get())) return py::reinterpret_borrow<py::object>(instance);

    Identity id = role_identity();
    py::object branch = id.branch_code;
    if (!id.multi_branch) {
        branch = normalize_branch_code(attr_or(instance, N_owner_branch_code, s_empty.get()));
        if (!sup::truthy(branch)) branch = s_legacy.obj();
    }

    if (is_empty_attr(instance, N_global_uid)) put(instance, N_global_uid, g_new_global_uid.call());
    if (is_empty_attr(instance, N_owner_branch_code)) put(instance, N_owner_branch_code, branch);
    if (is_empty_attr(instance, N_origin_branch_code)) {
        py::object owner = attr_or(instance, N_owner_branch_code);
        put(instance, N_origin_branch_code, is_empty_value(owner) ? branch : owner);
    }

    py::str table = sup::lower(sup::to_str(attr_or(instance, N_tablename)));
    PyObject *entity = PyDict_GetItemWithError(g_table_to_entity.ptr(), table.ptr());
    PyObject *found_spec = entity ? PyDict_GetItemWithError(g_specs.ptr(), entity) : nullptr;
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object entity_spec = found_spec ? py::reinterpret_borrow<py::object>(found_spec) : py::object(py::dict());
    resolve_patient_uid(session, instance, entity_spec);

    if (!actor.is_none()) set_actor_context(session, actor);
    if (has_attr(instance, N_source_actor_ref) && !actor.is_none()) {
        put(instance, N_source_actor_ref, user_ref(branch, sup::int_or_zero(attr_or(actor, N_id))));
        put(instance, N_source_actor_name, display_name(actor));
    }
    if (has_attr(instance, N_source_doctor_ref)) {
        py::object found = py::reinterpret_borrow<py::object>(doctor);
        if (found.is_none()) {
            Id doctor_id = id_attr(instance, N_doctor_user_id);
            if (doctor_id.positive) found = load(session, g_User.get(), doctor_id.value);
        }
        if (!found.is_none()) {
            put(instance, N_source_doctor_ref, user_ref(branch, sup::int_or_zero(attr_or(found, N_id))));
            put(instance, N_source_doctor_name, display_name(found));
        }
    }
    return py::reinterpret_borrow<py::object>(instance);
}

py::object ownership_for_record(py::handle record) {
    Identity id = role_identity();
    py::object owner = attr_or(record, N_owner_branch_code, s_empty.get());
    py::object origin = attr_or(record, N_origin_branch_code, s_empty.get());
    PyObject *args[] = {nullptr, id.branch_code.ptr(), owner.ptr(), origin.ptr()};
    return sup::steal(PyObject_Vectorcall(g_ownership_metadata.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          g_ownership_kwnames.ptr()));
}

void assert_local_record_owner(py::handle record, py::handle explicit_transfer) {
    // a missing entry counts as true
    py::dict flags = runtime_flags();
    PyObject *enabled = PyDict_GetItemWithError(flags.ptr(), s_guard_flag.ptr());
    if (!enabled && PyErr_Occurred()) throw py::error_already_set();
    if (enabled && !sup::truthy(enabled)) return;
    Identity id = role_identity();
    if (!id.multi_branch) return;
    py::str owner = sup::strip(text_or_empty(attr_or(record, N_owner_branch_code)));
    py::dict kw;
    kw["local_branch"] = id.branch_code;
    kw["owner_branch"] = owner;
    kw["explicit_transfer"] = explicit_transfer;
    if (sup::truthy(sup::call_kw(g_can_mutate_record.get(), kw))) return;
    sup::raise(PyExc_PermissionError, "cross_branch_record_read_only");
}

py::object serialize_record_with_ownership(py::handle record) {
    py::object table = attr_or(record, N_table);
    py::dict doc;
    if (!table.is_none()) {
        py::object keys = table.attr(s_columns.get()).attr(s_keys.get())();
        for (py::handle key : keys) {
            PyObject *raw = PyObject_GetAttr(record.ptr(), key.ptr());
            if (!raw) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                raw = Py_NewRef(Py_None);
            }
            py::object value = safe_value(py::reinterpret_steal<py::object>(raw));
            if (PyDict_SetItem(doc.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
    }
    py::object ownership = ownership_for_record(record);
    if (PyDict_Update(doc.ptr(), ownership.ptr()) < 0) throw py::error_already_set();
    doc["sync_state"] = sup::truthy(dget_name(doc, N_is_foreign)) ? "synced_read_only" : "local_owner";
    return doc;
}

py::object patient_for_instance_fn(py::handle session, py::handle instance, py::handle entity_spec) {
    return patient_for_instance(session, instance, entity_spec);
}
py::object resolve_patient_uid_fn(py::handle session, py::handle instance, py::handle entity_spec) {
    return resolve_patient_uid(session, instance, entity_spec);
}
py::object is_lab_case_fn(py::handle instance) { return py::bool_(is_lab_case(instance)); }
py::object lab_sync_relevant_change_fn(py::handle instance, py::handle operation) {
    return py::bool_(lab_sync_relevant_change(instance, operation));
}

}  // namespace

void register_ownership(py::module_ &m) {
    s_guard_flag.set(py::str("owner_write_guard_enabled"));
    g_ownership_kwnames.set(py::make_tuple("local_branch", "owner_branch", "origin_branch"));
    for (int i = 0; i < N_COUNT; ++i) g_names[i].set(sup::steal(PyUnicode_InternFromString(NAME_TEXT[i])));
    s_columns.set(py::str("columns"));
    s_keys.set(py::str("keys"));
    s_attrs.set(py::str("attrs"));
    s_history.set(py::str("history"));
    s_has_changes.set(py::str("has_changes"));

    sup::def(m, "_patient_for_instance(session, instance, entity_spec)", &patient_for_instance_fn);
    sup::def(m, "_resolve_patient_uid(session, instance, entity_spec)", &resolve_patient_uid_fn);
    sup::def(m, "_doctor_snapshot(session, instance, branch_code)", &doctor_snapshot);
    sup::def(m, "_is_lab_case(instance)", &is_lab_case_fn);
    sup::def(m, "_lab_sync_relevant_change(instance, operation)", &lab_sync_relevant_change_fn);
    sup::def(m, "prepare_clinical_record(session, instance, *, actor=None, doctor=None)", &prepare_clinical_record);
    sup::def(m, "ownership_for_record(record)", &ownership_for_record);
    sup::def(m, "assert_local_record_owner(record, *, explicit_transfer=False)", &assert_local_record_owner);
    sup::def(m, "serialize_record_with_ownership(record)", &serialize_record_with_ownership);
}

}  // namespace chartrelay
