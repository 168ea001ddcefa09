// Money records across branches: the invoice and patient a record belongs
// to, its patient and invoice uids, the doctor and actor snapshots, stamping
// before a write, ownership and the owner write guard, record documents with
// their ownership, and the tests the capture asks (tombstone, reversal,
// financially relevant expense change).
#include "internal.hpp"

namespace coinrelay {

namespace {

// The attributes whose change makes an expense update matter to money sync.
const char *const EXPENSE_FIELDS[] = {
    "amount",          "date", "category", "note", "charged_to_doctor_id", "charged_to_type", "include_in_clinic_total",
    "related_patient_id", "patient_uid", "voided_at",
};

// The id in the attribute a shape key names; an empty name gives 0.
RecordId id_through(py::handle instance, py::handle shape, const sup::Name &key) {
    // Two steps: the shape gives the attribute's name, then the instance gives its value. For a
    // payment, invoice_field gives "invoice_id" and the id comes from payment.invoice_id. An
    // attribute the instance lacks reads as None and so as 0.
    py::str field = sup::str_or_empty(sup::mapping_get(shape, key));
    if (PyUnicode_GET_LENGTH(field.ptr()) == 0) return {py::int_(0), false};
    return branchsync::record_id(sup::getattr_or(instance, field, Py_None));
}

// held for the flush while one is captured (capture.cpp)
py::object load(py::handle session, py::handle model, py::handle id) { return branchsync::load(session, model, id); }

// The reference and name already on the row, with None read as empty text. The snapshots fall back
// on it when they find no user id, so that stamping a row again keeps its earlier doctor or actor
// instead of blanking it.
py::object stored_pair(py::handle instance, const sup::Name &ref, const sup::Name &name) {
    return py::make_tuple(sup::str_none_as_empty(sup::getattr_or_none(instance, ref)),
                          sup::str_none_as_empty(sup::getattr_or_none(instance, name)));
}

// The cast to a tuple is unchecked, so the pair must really be a tuple of two, as stored_pair,
// user_snapshot and the snapshot functions return.
void write_pair(py::handle instance, py::handle pair, const sup::Name &ref, const sup::Name &name) {
    py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
    sup::setattr(instance, ref, p[0]);
    sup::setattr(instance, name, p[1]);
}

// An invoice counts as its own invoice, which lets the patient and uid lookups treat invoices,
// lines and payments alike. Callers must expect None, the answer for an entity without an invoice
// field or a row whose id is not above 0.
py::object invoice_for_instance(py::handle session, py::handle instance, py::handle shape) {
    if (sup::isinstance(instance, st.Invoice.get())) return py::reinterpret_borrow<py::object>(instance);
    RecordId invoice_id = id_through(instance, shape, n_invoice_field);
    if (!invoice_id.positive) return py::none();
    return load(session, st.Invoice.get(), invoice_id.value);
}

// The row's own patient field comes first, then the patient of its invoice. A payment with
// invoice_id 12, where invoice 12 has patient_id 7, yields patient 7. Once the row has a positive
// patient id of its own, that load is final, and the invoice is not tried even if the load yields
// None.
py::object patient_for_instance(py::handle session, py::handle instance, py::handle shape, InvoiceOf &invoice_of) {
    RecordId patient_id = id_through(instance, shape, n_patient_field);
    if (patient_id.positive) return load(session, st.Patient.get(), patient_id.value);
    py::object invoice = invoice_of.get();
    if (invoice.is_none()) return py::none();
    RecordId invoice_patient = branchsync::record_id(invoice, n_patient_id);
    if (!invoice_patient.positive) return py::none();
    return load(session, st.Patient.get(), invoice_patient.value);
}

// No positive id gives two empty texts. A positive id whose user cannot be loaded still gives a
// reference, with an empty name, so the link to the id survives.
py::object user_snapshot(py::handle session, py::handle user_id, py::handle branch_code) {
    RecordId id = branchsync::record_id(user_id);
    if (!id.positive) return py::make_tuple(py::str(""), py::str(""));
    py::object user = load(session, st.User.get(), id.value);
    py::str name = user.is_none() ? py::str("") : display_name(user);
    return py::make_tuple(branchsync::user_ref(branch_code, id.value), name);
}

py::object prepare_financial_record(py::handle session, py::handle instance, py::handle actor) {
    // Lets callers pass any object of a session without testing its type first.
    if (!sup::isinstance(instance, st.model_types.get())) return py::reinterpret_borrow<py::object>(instance);

    // This one branch goes into the identity stamp and into both user references, so a row's
    // ownership and its references are built from the same code.
    py::object branch = branchsync::writing_branch(instance, role_identity(), st.normalize_branch_code.get());
    branchsync::stamp_identity(instance, branch, st.new_global_uid.get());

    py::object shape = spec_of(entity_of(instance));
    InvoiceOf invoice(session, instance, shape);
    // Called for its side effect: it writes the patient uid onto the row and its invoice. The
    // returned text is not needed here.
    resolve_patient_uid(session, instance, shape, invoice);

    // Must come before actor_snapshot, which prefers the session's acting user over the row's
    // columns. In the other order the row would be stamped without regard to the actor just passed
    // in.
    if (!actor.is_none()) set_actor_context(session, actor);
    py::object doctor = doctor_snapshot(session, instance, shape, branch);
    py::object acting = actor_snapshot(session, instance, shape, branch);
    // The reference attribute stands for the pair: a model that has it is expected to have the
    // name attribute too.
    if (sup::hasattr(instance, n_source_doctor_ref)) write_pair(instance, doctor, n_source_doctor_ref, n_source_doctor_name);
    if (sup::hasattr(instance, n_source_actor_ref)) write_pair(instance, acting, n_source_actor_ref, n_source_actor_name);
    return py::reinterpret_borrow<py::object>(instance);
}

// Compares normalised codes. With local code B1 and owner B2 the row is foreign and read only;
// with owner B1 it is neither.
py::object financial_ownership_for_record(py::handle record) {
    py::object local = role_identity().branch_code;
    py::object owner = normalize_branch_code(sup::getattr_or(record, n_owner_branch_code, n_empty.get()));
    py::object origin = normalize_branch_code(sup::getattr_or(record, n_origin_branch_code, n_empty.get()));
    // A row without an origin is taken to come from its owner.
    if (!sup::truthy(origin)) origin = owner;
    // Both codes must be known before a row counts as foreign, so a row without an owner, or a
    // server without a branch code, gives false.
    bool foreign = sup::truthy(local) && sup::truthy(owner) && sup::not_equals(owner, local);
    return py::dict("owner_branch_code"_a = owner, "origin_branch_code"_a = origin, "is_foreign"_a = foreign,
                    "read_only"_a = foreign);
}

// The tests run in order: flag, then a multi-branch server, then the owner rule. The first two
// return before the record is read at all.
void assert_local_financial_owner(py::handle record) {
    if (!flag_on("owner_write_guard_enabled", true)) return;
    Identity id = role_identity();
    if (!id.multi_branch) return;
    py::object owner = normalize_branch_code(sup::getattr_or(record, n_owner_branch_code, n_empty.get()));
    // A row not yet stamped is judged as this branch's own, in line with
    // financial_ownership_for_record, which does not call it foreign either.
    if (!sup::truthy(owner)) owner = id.branch_code;
    if (sup::truthy(st.can_mutate_financial_record.call("local_branch"_a = id.branch_code, "owner_branch"_a = owner)))
        return;
    sup::raise(PyExc_PermissionError, "cross_branch_financial_record_read_only");
}

py::object serialize_financial_record_with_ownership(py::handle record) {
    py::dict doc = branchsync::column_snapshot(record);
    py::object ownership = financial_ownership_for_record(record);
    // The update overwrites the raw owner and origin columns with their normalised values, and
    // adds is_foreign and read_only. sync_state has to be set after it, because it is derived from
    // read_only.
    if (PyDict_Update(doc.ptr(), ownership.ptr()) < 0) throw py::error_already_set();
    doc["sync_state"] = sup::truthy(sup::mapping_get(doc, n_read_only)) ? "synced_read_only" : "local_owner";
    return doc;
}

// This and the adapters below give Python plain functions over the internal ones. Those that need
// an InvoiceOf build a fresh one for each call, so the kept invoice does not outlive the call.
py::object invoice_for_instance_fn(py::handle session, py::handle instance, py::handle shape) {
    return invoice_for_instance(session, instance, shape);
}
py::object patient_for_instance_fn(py::handle session, py::handle instance, py::handle shape) {
    InvoiceOf invoice(session, instance, shape);
    return patient_for_instance(session, instance, shape, invoice);
}
// Also writes, as the internal function does: calling it from Python can set patient_uid on the
// row and on its invoice.
py::object resolve_patient_uid_fn(py::handle session, py::handle instance, py::handle shape) {
    InvoiceOf invoice(session, instance, shape);
    return resolve_patient_uid(session, instance, shape, invoice);
}
py::object resolve_invoice_uid_fn(py::handle session, py::handle instance, py::handle shape) {
    InvoiceOf invoice(session, instance, shape);
    return resolve_invoice_uid(invoice);
}
py::object tombstoned_fn(py::handle instance, py::handle shape, py::handle raw_operation) {
    return py::bool_(tombstoned(instance, shape, raw_operation));
}
py::object is_reversal_fn(py::handle instance) { return py::bool_(is_reversal(instance)); }
py::object expense_financial_change_fn(py::handle instance, py::handle raw_operation) {
    return py::bool_(expense_financial_change(instance, raw_operation));
}

}  // namespace

// The dict lookup returns null both for a missing key and for a failure, so the pending Python
// error is what tells them apart. An object whose table name is missing or not in SPECS gives
// None, which spec_of turns into an empty shape.
py::object entity_of(py::handle instance) {
    py::str table = sup::lower(sup::str_or_empty(sup::getattr_or_none(instance, n_tablename)));
    PyObject *entity = PyDict_GetItemWithError(st.table_to_entity.ptr(), table.ptr());
    if (!entity && PyErr_Occurred()) throw py::error_already_set();
    return entity ? py::reinterpret_borrow<py::object>(entity) : py::none();
}

// The entity's shape; an unknown entity reads as an empty one.
py::object spec_of(py::handle entity) {
    if (entity.is_none()) return py::dict();
    PyObject *shape = PyDict_GetItemWithError(st.shapes.ptr(), entity.ptr());
    if (!shape && PyErr_Occurred()) throw py::error_already_set();
    return shape ? py::reinterpret_borrow<py::object>(shape) : py::object(py::dict());
}

// Keeps plain handles, which hold no reference, so session, instance and shape must outlive this
// object. prepare_financial_record keeps the shape in a local declared before it for that reason.
InvoiceOf::InvoiceOf(py::handle session, py::handle instance, py::handle shape)
    : session_(session), instance_(instance), shape_(shape) {}

py::object InvoiceOf::get() {
    // Null means not read yet, while None is a finished answer. A record without an invoice is
    // therefore looked up once and not again.
    if (!invoice_) invoice_ = invoice_for_instance(session_, instance_, shape_);
    return invoice_;
}

// Finds the uid and also spreads it. Without a patient it returns the text already on the row and
// writes nothing. With one it takes the patient's patient_uid, or global_uid if that is empty, and
// copies the result to the row and its invoice.
py::str resolve_patient_uid(py::handle session, py::handle instance, py::handle shape, InvoiceOf &invoice_of) {
    py::object patient = patient_for_instance(session, instance, shape, invoice_of);
    if (patient.is_none()) return sup::strip(sup::str_or_empty(sup::getattr_or_none(instance, n_patient_uid)));
    py::object uid = sup::getattr_or_none(patient, n_patient_uid);
    if (!sup::truthy(uid)) uid = sup::getattr_or_none(patient, n_global_uid);
    py::str text = sup::strip(sup::str_or_empty(uid));
    // A blank uid is returned but not written, so a patient without one does not erase a uid
    // already stored.
    bool found = PyUnicode_GET_LENGTH(text.ptr()) > 0;
    if (found && sup::hasattr(instance, n_patient_uid)) sup::setattr(instance, n_patient_uid, text);
    // The invoice is fetched even when the patient came from the row's own field. For an invoice
    // row this is the row itself, and the same value is simply set again.
    py::object invoice = invoice_of.get();
    if (!invoice.is_none() && found && sup::hasattr(invoice, n_patient_uid)) sup::setattr(invoice, n_patient_uid, text);
    return text;
}

py::str resolve_invoice_uid(InvoiceOf &invoice_of) {
    py::object invoice = invoice_of.get();
    if (invoice.is_none()) return py::str("");
    // Gives an invoice without a uid a new one and stores it on the invoice object, so the next
    // call for the same object returns that uid and not another.
    if (branchsync::is_blank_attr(invoice, n_global_uid)) sup::setattr(invoice, n_global_uid, st.new_global_uid.call());
    return sup::strip(sup::str_or_empty(sup::getattr_or_none(invoice, n_global_uid)));
}

// Entities without a doctor field, such as invoices and payments, keep the pair already stored on
// the row.
py::object doctor_snapshot(py::handle session, py::handle instance, py::handle shape, py::handle branch_code) {
    RecordId doctor_id = id_through(instance, shape, n_doctor_field);
    if (!doctor_id.positive) return stored_pair(instance, n_source_doctor_ref, n_source_doctor_name);
    return user_snapshot(session, doctor_id.value, branch_code);
}

// Sources in order: the session's acting user, the row's actor field, reversed_by_user_id, the
// stored pair. If user 9 acts on a payment received by user 4, the reference is built for user 9,
// and the name comes from the context without loading the user.
py::object actor_snapshot(py::handle session, py::handle instance, py::handle shape, py::handle branch_code) {
    py::dict acting = actor_context(session);
    RecordId acting_id = branchsync::record_id(sup::mapping_get(acting, n_id));
    if (acting_id.positive)
        return py::make_tuple(branchsync::user_ref(branch_code, acting_id.value),
                              sup::str_or_empty(sup::mapping_get(acting, n_name)));
    RecordId actor_id = id_through(instance, shape, n_actor_field);
    // Tried only when the actor field gives no positive id: a payment with no receiver but
    // reversed_by_user_id 5 is attributed to user 5.
    if (!actor_id.positive) actor_id = branchsync::record_id(instance, n_reversed_by_user_id);
    if (actor_id.positive) return user_snapshot(session, actor_id.value, branch_code);
    return stored_pair(instance, n_source_actor_ref, n_source_actor_name);
}

// An update counts as well as a delete: once voided_at holds a value, each later operation on that
// row reports it as tombstoned.
bool tombstoned(py::handle instance, py::handle shape, py::handle raw_operation) {
    if (sup::equals(raw_operation, n_delete.get())) return true;
    py::str field = sup::str_or_empty(sup::mapping_get(shape, n_tombstone_field));
    if (PyUnicode_GET_LENGTH(field.ptr()) == 0) return false;
    return !sup::getattr_or(instance, field, Py_None).is_none();
}

// True for either flag. Entities that lack both attributes, such as invoices, read as None twice
// and give false.
bool is_reversal(py::handle instance) {
    return sup::truthy(sup::getattr_or_none(instance, n_is_reversal)) ||
           sup::truthy(sup::getattr_or_none(instance, n_is_reversed));
}

// Inserts and deletes always matter; an update matters only if a listed attribute has a pending
// change. Changing only lab_id gives false, since it is not in EXPENSE_FIELDS, while changing
// lab_id and amount gives true. It must be asked before the flush has finished, because SQLAlchemy
// resets attribute history then.
bool expense_financial_change(py::handle instance, py::handle raw_operation) {
    if (!sup::equals(raw_operation, n_update.get())) return true;
    py::object state;
    try {
        state = st.inspect.call(instance);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return true;  // an event is not lost
    }
    py::object attrs = state.attr(n_attrs.get());
    for (const char *name : EXPENSE_FIELDS) {
        py::str key(name);
        // A listed name that the model does not map is skipped, where indexing it would raise.
        if (!sup::contains(attrs, key)) continue;
        py::object attr = sup::steal(PyObject_GetItem(attrs.ptr(), key.ptr()));
        if (sup::truthy(attr.attr(n_history.get()).attr(n_has_changes.get())())) return true;
    }
    return false;
}

// The Python parameter called spec is the shape of the C++ code. user_snapshot, doctor_snapshot
// and actor_snapshot are bound directly because they take only handles and return an object; the
// functions that need an InvoiceOf or return a C++ value go through the _fn adapters.
void register_records(py::module_ &m) {
    sup::def(m, "_invoice_for_instance(session, instance, spec)", &invoice_for_instance_fn);
    sup::def(m, "_patient_for_instance(session, instance, spec)", &patient_for_instance_fn);
    sup::def(m, "_resolve_patient_uid(session, instance, spec)", &resolve_patient_uid_fn);
    sup::def(m, "_resolve_invoice_uid(session, instance, spec)", &resolve_invoice_uid_fn);
    sup::def(m, "_user_snapshot(session, user_id, branch_code)", &user_snapshot);
    sup::def(m, "_doctor_snapshot(session, instance, spec, branch_code)", &doctor_snapshot);
    sup::def(m, "_actor_snapshot(session, instance, spec, branch_code)", &actor_snapshot);
    sup::def(m, "prepare_financial_record(session, instance, *, actor=None)", &prepare_financial_record,
             "Stamps a financial row (invoice, line, payment, expense...) before it is written: its\n"
             "owner and origin branch and global uid when missing, its patient's uid, and the source\n"
             "doctor's and actor's references and names. Other objects are returned untouched.\n"
             "Returns `instance`. Raises the database's errors.");
    sup::def(m, "financial_ownership_for_record(record)", &financial_ownership_for_record,
             "Returns {'owner_branch_code', 'origin_branch_code', 'is_foreign', 'read_only'} of a\n"
             "financial row as this server sees it: foreign (and read only) when another branch owns\n"
             "it. Raises nothing ordinary.");
    sup::def(m, "assert_local_financial_owner(record)", &assert_local_financial_owner,
             "Returns None when this server may change the financial row (the guard is off, the server\n"
             "is standalone, or the owner rules allow it). Raises\n"
             "PermissionError('cross_branch_financial_record_read_only') otherwise.");
    sup::def(m, "serialize_financial_record_with_ownership(record)", &serialize_financial_record_with_ownership,
             "Returns a financial row's columns with its ownership (financial_ownership_for_record)\n"
             "and sync_state ('synced_read_only' or 'local_owner'). Raises nothing ordinary.");
    sup::def(m, "_tombstoned(instance, spec, raw_operation)", &tombstoned_fn);
    sup::def(m, "_is_reversal(instance)", &is_reversal_fn);
    sup::def(m, "_expense_financial_change(instance, raw_operation)", &expense_financial_change_fn);
}

}  // namespace coinrelay
