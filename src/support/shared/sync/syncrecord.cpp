/*
 * Supplies what capture and apply need to know about a record: its column values in JSON-ready
 * form, the branch that writes it, its identity fields, its ids and the user behind a change.
 * role_identity gives the node's role, writing_branch derives a branch from it, and stamp_identity
 * puts that branch on the row. The acting user travels as a small dict in session.info between
 * keep_actor and kept_actor. capture_changes drives the walk over changed records and opens a
 * RowHold, in which load() keeps the rows it fetches.
 */
#include "shared/sync/syncrecord.hpp"
#include "shared/sync/names.hpp"

#include "sup/attrs.hpp"
#include "shared/sync/capture.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/names.hpp"
#include "sup/text.hpp"
#include "sup/time.hpp"
#include "sup/truth.hpp"

#include <datetime.h>

namespace branchsync {

using namespace sup;

namespace {

using namespace pybind11::literals;


// The innermost live RowHold, or null outside of one; load() reads it to find where to keep its
// rows.
RowHold *current = nullptr;  // under the GIL

bool datetime_ready() {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    return true;
}

}  // namespace

py::object plain_value(py::handle value) {
    // Runs once; if the import throws, the static stays uninitialised and the next call tries
    // again.
    static bool ready = datetime_ready();
    (void)ready;
    PyObject *v = value.ptr();
    // bool passes here as a subclass of int, so True stays True.
    if (v == Py_None || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v))
        return py::reinterpret_borrow<py::object>(v);
    if (PyDateTime_Check(v)) {
        // The shortcut takes exact, naive datetimes only; a subclass may override isoformat and a
        // zoned value needs its offset, so both go through the method.
        if (PyDateTime_CheckExact(v) && PyDateTime_DATE_GET_TZINFO(v) == Py_None) return sup::iso_datetime(v);
        return sup::steal(PyObject_CallMethodNoArgs(v, n_isoformat.ptr()));
    }
    // Dates and times have isoformat; a value without it, such as Decimal("12.50"), falls through
    // to its text "12.50".
    PyObject *iso = PyObject_GetAttr(v, n_isoformat.ptr());
    if (iso) {
        PyObject *out = PyObject_CallNoArgs(iso);
        Py_DECREF(iso);
        if (out) return py::reinterpret_steal<py::object>(out);
    }
    // Reached with an error set, by the lookup or by the call. KeyboardInterrupt and SystemExit
    // are not Exception subclasses and go on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return sup::to_str(value);
}

py::dict snapshot(py::handle instance, py::handle fields) {
    py::dict out;
    for (py::handle name : fields) {
        // A missing attribute is stored as None, so the result has a key for each requested field.
        py::object value = plain_value(sup::getattr_or(instance, name, Py_None));
        if (PyDict_SetItem(out.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

py::dict column_snapshot(py::handle instance) {
    py::object table = sup::getattr_or_none(instance, n_table);
    if (table.is_none()) return py::dict();
    return snapshot(instance, table.attr(n_columns.get()).attr(n_keys.get())());
}

// When the role state can't be read, the answer is a blank identity with multi_branch false, which
// sends writing_branch to the row's own owner. multi_branch needs both a selected role and one of
// the two role constants.
Identity role_identity(py::handle outpostdesk, py::handle normalize_branch_code) {
    py::object state;
    try {
        state = outpostdesk.attr(n_role_state.get())();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return {py::str(""), py::str(""), false};
    }
    py::object role = sup::str_or_empty(sup::mapping_get(state, n_role));
    bool selected = sup::truthy(sup::mapping_get(state, n_role_selected));
    py::object branch = normalize_branch_code(sup::mapping_get(state, n_branch_code));
    bool multi = selected && (sup::equals(role, outpostdesk.attr(n_ROLE_MAIN.get())) ||
                              sup::equals(role, outpostdesk.attr(n_ROLE_BRANCH.get())));
    return {branch, role, multi};
}

// On a multi-branch node the node's own branch wins, whatever owner the row names; otherwise the
// row's normalized owner is used, and LEGACY when that is empty.
py::object writing_branch(py::handle instance, const Identity &id, py::handle normalize_branch_code) {
    if (id.multi_branch) return id.branch_code;
    py::object branch = normalize_branch_code(sup::getattr_or(instance, n_owner_branch_code, n_empty.get()));
    if (!sup::truthy(branch)) branch = py::reinterpret_borrow<py::object>(n_LEGACY.get());
    return branch;
}

// Fills blank fields only, so a row that came from another branch keeps its identity. The owner is
// set before the origin because the origin copies it: a row owned by B2 with no origin gets origin
// B2 even when branch is B1.
void stamp_identity(py::handle instance, py::handle branch, py::handle new_global_uid) {
    if (is_blank_attr(instance, n_global_uid)) sup::setattr(instance, n_global_uid, new_global_uid());
    if (is_blank_attr(instance, n_owner_branch_code)) sup::setattr(instance, n_owner_branch_code, branch);
    if (is_blank_attr(instance, n_origin_branch_code)) {
        py::object owner = sup::getattr_or_none(instance, n_owner_branch_code);
        sup::setattr(instance, n_origin_branch_code, is_blank(owner) ? branch : owner);
    }
}

// Blank means None or text that strips to nothing; the number 0 reads as "0" and is not blank.
bool is_blank(py::handle value) {
    if (value.is_none()) return true;
    return PyUnicode_GET_LENGTH(sup::strip(sup::to_str(value)).ptr()) == 0;
}

bool is_blank_attr(py::handle obj, const sup::Name &name) { return is_blank(sup::getattr_or_none(obj, name)); }

// The flag is true for numbers above zero only: 7 gives (7, true), and -3 keeps its number with
// false.
RecordId record_id(py::handle raw) {
    py::object n = sup::int_or_zero(raw);
    return {n, sup::greater(n, py::int_(0))};
}

RecordId record_id(py::handle obj, const sup::Name &name) { return record_id(sup::getattr_or_none(obj, name)); }

py::object id_or_none(py::handle value) {
    if (!sup::truthy(value)) return py::none();
    py::object n = sup::to_int(value);
    // Tested again after conversion, since the text "0" is truthy but its number is not an id.
    return sup::truthy(n) ? n : py::none();
}

// now() is called only when the row has neither an update nor a creation time.
py::object changed_at(py::handle instance, py::handle now) {
    py::object when = sup::getattr_or_none(instance, n_updated_at);
    if (!sup::truthy(when)) when = sup::getattr_or_none(instance, n_created_at);
    if (!sup::truthy(when)) when = now();
    return when;
}

py::str user_ref(py::handle branch_code, py::handle id) {
    return sup::steal(PyUnicode_FromFormat("%S:%S", sup::to_str(branch_code).ptr(), sup::to_str(id).ptr()));
}

py::str display_name(py::handle user) {
    py::object name = sup::getattr_or_none(user, "full_name");
    if (!sup::truthy(name)) name = sup::getattr_or_none(user, "username");
    return sup::strip(sup::str_or_empty(name));
}

void copy_source_texts(py::handle row, py::handle event) {
    for (const char *key : {"source_doctor_ref", "source_doctor_name", "source_actor_ref", "source_actor_name"})
        sup::setattr(row, key, sup::str_or_empty(sup::mapping_get(event, key)));
}

py::dict actor_document(py::handle actor) {
    return py::dict("id"_a = sup::int_or_zero(sup::getattr_or_none(actor, n_id)), "name"_a = display_name(actor));
}

// With no actor, a document kept earlier under the key stays in place. A plain dict is stored
// instead of the user object, so reading it later needs no attribute load from the ORM.
void keep_actor(py::handle session, const sup::Name &key, py::handle actor) {
    if (actor.is_none()) return;
    py::dict doc = actor_document(actor);
    py::object info = sup::getattr(session, n_info);
    if (PyObject_SetItem(info.ptr(), key.ptr(), doc.ptr()) < 0) throw py::error_already_set();
}

py::dict kept_actor(py::handle session, const sup::Name &key) {
    py::object info = sup::getattr(session, n_info);
    py::object doc = sup::mapping_get(info, key);
    // Handed out as a copy, so a caller that adds or replaces keys does not change the document in
    // the session.
    if (PyDict_Check(doc.ptr())) return sup::steal(PyDict_Copy(doc.ptr()));
    if (sup::is_mapping(doc)) return sup::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), doc.ptr()));
    return py::dict();
}

// Holds nest: the previous one is remembered and put back by the destructor, so they must end in
// reverse order of creation, as locals do.
RowHold::RowHold() : rows_(PyList_New(0)), previous_(current) {
    if (!rows_) throw py::error_already_set();
    current = this;
}

RowHold::~RowHold() {
    current = previous_;
    PyObject *type, *value, *trace;  // released while an error may be on its way
    // Dropping the list can free rows and run Python code, which must not see or clear a pending
    // exception.
    PyErr_Fetch(&type, &value, &trace);
    Py_DECREF(rows_);
    PyErr_Restore(type, value, trace);
}

// A SQLAlchemy session refers to its unmodified rows weakly, so a row nobody holds can vanish and
// be queried again. Inside a RowHold the row stays alive, and a repeated get can find it in the
// session.
py::object load(py::handle session, py::handle model, py::handle id) {
    py::object row = session.attr(n_get.get())(model, id);
    if (current && !row.is_none() && PyList_Append(current->rows_, row.ptr()) < 0) throw py::error_already_set();
    return row;
}

void capture_changes(py::handle session, py::handle model_types, const sup::Name &seen_key,
                     const std::function<void(py::handle instance, py::handle operation)> &fn) {
    py::object seen = branchsync::capture::seen_set(session, seen_key);
    py::str insert("insert"), update("update"), remove("delete");
    // Opened before the walk, so rows loaded by fn for one record are still there for the next;
    // they are released at the end, also when fn throws.
    RowHold hold;
    branchsync::capture::for_each_change(session, model_types, seen, [&](py::handle obj, const char *op) {
        // The first letter is enough to tell insert, update and delete apart; a new operation name
        // would need a test of its own.
        fn(obj, op[0] == 'i' ? insert : op[0] == 'u' ? update : remove);
    });
}

}  // namespace branchsync
