// The flush's notes (kFlushed on the session's info) and the stored values
// read before an update (kStoredBefore on the object's), and the check after
// the flush in three steps: the notes read into what the flush wrote, the
// session state they leave written, then the save check's clauses.
#include "shared/restore/flushcheck.hpp"
#include "shared/restore/imports.hpp"

#include "shared/restore/openingtimes.hpp"
#include "shared/restore/rowperson.hpp"
#include "shared/restore/savecheck.hpp"
#include "shared/restore/sessionclock.hpp"
#include "shared/restore/tablerefs.hpp"
#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/ids.hpp"
#include "sup/module.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

namespace restore {

using namespace sup;

namespace {

// on a session's info: [(inserted, table name, object)] of the patient-bound
// rows its flush wrote
const char *const kFlushed = "restore.patient_rows_flushed";
// on the InstanceState.info of a record updated: {patient column: its stored
// value}, for the columns the update writes
const char *const kStoredBefore = "restore.patient_stored_before_update";

// What a flush wrote of the patient-bound tables, read off its notes.
struct FlushedRows {
    bool inserted = false;
    py::list edits;        // (table name, object) of the rows updated or deleted
    py::list merged_back;  // (table name, object) of the stored records written anew
    py::list relinked;     // the updated rows whose uid changed, or whose patient id under a uid
    py::list by_id_alone;  // (table name, row id, patient ids) of new rows naming their patient by id alone
    py::list moves;        // the updated rows naming a patient they did not (refuse_moves_onto_merged_patients)
    py::list landing;      // (table name, row id, the patient ids it names anew) of the new and moved rows
    py::list merged;       // the ids of the patients the flush marks merged
    py::list read_before;  // the states whose stored values the update read first (kStoredBefore)
};

// the row's first identity value, None for one with none
py::object row_id(py::handle obj) {
    py::object identity = st.sqlalchemy.attr("inspect")(obj).attr("identity");
    return identity.is_none() ? identity : py::object(identity[py::int_(0)]);
}

// The notes the flush left on the session, taken off it (the next flush
// starts with none); None where the flush wrote no patient-bound row.
py::object take_flush_notes(py::handle session) {
    py::object info = session.attr("info");
    if (!PyDict_Check(info.ptr())) return py::none();
    PyObject *found = PyDict_GetItemString(info.ptr(), kFlushed);  // borrowed
    if (!found) return py::none();
    py::object notes = py::reinterpret_borrow<py::object>(found);
    if (PyDict_DelItemString(info.ptr(), kFlushed) < 0) throw py::error_already_set();
    return notes;
}

// The first step: what the notes say the flush wrote. Reads only.
FlushedRows read_flushed_rows(py::handle session, py::handle notes) {
    FlushedRows out;
    py::object deleted = session.attr("deleted"), inspect = st.sqlalchemy.attr("inspect");
    py::object with_uid = uid_table_names();
    for (py::handle note : notes) {
        py::object name = note[py::int_(1)], obj = note[py::int_(2)];
        if (truthy(note[py::int_(0)])) {
            out.inserted = true;
            out.landing.append(py::make_tuple(name, row_id(obj), patient_ids_named(name, obj)));
            if (merged_back(inspect(obj)))
                out.merged_back.append(py::make_tuple(name, obj));
            else if (!truthy(with_uid.attr("__contains__")(name)) ||
                     person_of(py::getattr(obj, "patient_uid", py::none())).is_none()) {
                // (a uid that reads as none names the patient by id alone too)
                py::list named = patient_ids_named(name, obj);
                if (py::len(named) > 0) out.by_id_alone.append(py::make_tuple(name, row_id(obj), named));
            }
            continue;
        }
        out.edits.append(py::make_tuple(name, obj));
        if (truthy(deleted.attr("__contains__")(obj))) continue;
        // an edit that writes a uid (a record merged back into a session
        // writes its own), or a patient id under the uid it keeps (a record
        // opened before a restore moved its patient to another id writes the
        // id it was opened with): its row's two names must still agree
        py::object state = inspect(obj);
        py::object attrs = state.attr("attrs");
        if (str_eq(name, "patient")) {
            // a patient this transaction marks merged: its rows move by the flush too
            py::object status = getattr_or_none(attrs, "master_status");
            if (!status.is_none() && truthy(status.attr("history").attr("has_changes")()) &&
                is_merge_mark(obj.attr("master_status")))
                out.merged.append(obj.attr("id"));
        }
        py::object uid = getattr_or_none(attrs, "patient_uid"), id = getattr_or_none(attrs, "patient_id");
        if (!uid.is_none() && (truthy(uid.attr("history").attr("has_changes")()) ||
                               (!id.is_none() && truthy(id.attr("history").attr("has_changes")()))))
            out.relinked.append(obj);
        // the patients the update names anew, and those it leaves
        py::set was, is;
        bool changed = false, unknown = false;
        // an attribute set since it was loaded is a key of committed_state:
        // the others need no history read
        py::object committed = state.attr("committed_state");
        // the stored values of those set with no loaded value, read before the update
        py::object stored = state.attr("info").attr("get")(kStoredBefore, py::dict());
        out.read_before.append(state);
        for (py::handle column : patient_id_columns(name)) {
            if (!truthy(committed.attr("__contains__")(column))) continue;
            py::object held = py::getattr(attrs, column, py::none());
            if (held.is_none()) continue;
            py::object history = held.attr("history");
            if (!truthy(history.attr("has_changes")())) continue;
            changed = true;
            // where the row is stored, not the value loaded (a merge may have
            // moved it since): setting it where it sits moves nothing
            if (truthy(stored.attr("__contains__")(column))) was.add(int_or_none(stored[column]));
            else if (py::len(history.attr("deleted")) == 0) unknown = true;
            else
                for (py::handle v : history.attr("deleted")) was.add(int_or_none(v));
            for (py::handle v : history.attr("added")) is.add(int_or_none(v));
            for (py::handle v : history.attr("unchanged")) {
                was.add(int_or_none(v));
                is.add(int_or_none(v));
            }
        }
        if (!changed) continue;
        py::object move = move_of(name, row_id(obj), was, is, unknown);
        if (!move.is_none()) out.moves.append(move);
    }
    for (py::handle move : out.moves) out.landing.append(py::make_tuple(move[py::int_(0)], move[py::int_(1)], move[py::int_(2)]));
    return out;
}

// The second step, the one that writes: the patients the flush marked merged
// noted for the moves clause, and the stored values read before the updates
// taken off their objects.
void keep_flush_state(py::handle session, const FlushedRows &rows) {
    note_merged_patients(session, rows.merged);
    for (py::handle state : rows.read_before) state.attr("info").attr("pop")(kStoredBefore, py::none());
}

// The third step: the rows judged by the save check's clauses.
void judge_flushed_rows(py::handle session, const FlushedRows &rows) {
    if (rows.inserted || py::len(rows.relinked) > 0) refuse_rows_of_another_person(session, rows.relinked);  // 1
    if (py::len(rows.moves) > 0) refuse_moves_onto_merged_patients(session, session, rows.moves);              // 2
    if (rows.inserted || py::len(rows.moves) > 0) refuse_rows_under_emptied_ids(session, rows.landing);        // 3
    refuse_edits_opened_before(session, rows.edits, rows.merged_back);                                         // 4
    refuse_rows_by_ids_given_away(session, session, rows.by_id_alone);                                         // 5
}

}  // namespace

void guard_patient_rows(py::handle on_flush, py::handle on_begin, py::handle on_insert, py::handle on_edit,
                        py::handle before_edit) {
    static bool listening = false;  // under the GIL: once per process
    if (listening) return;
    py::object listen = st.event.attr("listen");
    py::object session = st.orm.attr("Session");
    listen(session, "after_begin", on_begin);
    listen(session, "after_flush", on_flush);
    py::object names = patient_table_names();
    py::object mappers = st.models.attr("Patient").attr("__mapper__").attr("registry").attr("mappers");
    for (py::handle mapper : mappers) {
        py::object table = getattr_or_none(mapper, "local_table");
        if (table.is_none() || !truthy(names.attr("__contains__")(getattr_or_none(table, "name")))) continue;
        listen(mapper, "after_insert", on_insert);
        listen(mapper, "before_update", before_edit);
        listen(mapper, "after_update", on_edit);
        listen(mapper, "after_delete", on_edit);
    }
    listening = true;
}

void note_session_begun(py::handle session, py::handle connection) {
    py::object info = session.attr("info");
    if (PyDict_Check(info.ptr()) && PyDict_DelItemString(info.ptr(), kFlushed) < 0) PyErr_Clear();
    stamp_session(session, connection);
}

void note_flushed_row(py::handle mapper, py::handle target, bool inserted) {
    py::object session = st.orm.attr("object_session")(target);
    if (session.is_none()) return;
    py::dict info = session.attr("info");
    py::str key(kFlushed);
    if (!info.contains(key)) info[key] = py::list();
    py::list notes = info[key];
    notes.append(py::make_tuple(py::bool_(inserted), mapper.attr("local_table").attr("name"), target));
    if (inserted) {
        // a row this session wrote is as it holds it from now on
        open_as_written(st.sqlalchemy.attr("inspect")(target), session);
    }
}

void note_row_before_update(py::handle mapper, py::handle connection, py::handle target) {
    // an update setting no patient column (the common edit) reads no more
    py::object state = target.attr("_sa_instance_state");
    py::object committed = state.attr("committed_state");
    if (!PyDict_Check(committed.ptr()) || PyDict_GET_SIZE(committed.ptr()) == 0) return;
    py::object table = mapper.attr("local_table");
    if (str_eq(table.attr("name"), "patient")) {
        // (a column set again to the value it holds is not written)
        py::set changed;
        py::object attrs = state.attr("attrs");
        for (py::handle key : committed) {
            py::object held = py::getattr(attrs, key, py::none());
            if (!held.is_none() && truthy(held.attr("history").attr("has_changes")())) changed.add(key);
        }
        if (writes_identity_of_patient(changed)) lock_patients_for_identity(connection, state.attr("identity"));
        return;
    }
    py::object columns = patient_id_columns(table.attr("name"));
    bool any = false;
    for (py::handle column : columns) any = any || PyDict_Contains(committed.ptr(), column.ptr()) == 1;
    if (!any) return;
    py::object attrs = state.attr("attrs"), c = table.attr("c");
    // a column set with no loaded value, or set away from the one loaded: the
    // row may sit elsewhere now (a desk merge moved it since the load), and
    // the flush check judges the move from where it is stored
    py::list unknown;
    for (py::handle column : columns) {
        if (PyDict_Contains(committed.ptr(), column.ptr()) != 1) continue;
        py::object held = py::getattr(attrs, column, py::none());
        if (held.is_none()) continue;
        if (truthy(held.attr("history").attr("has_changes")())) unknown.append(c[column]);
    }
    py::object identity = state.attr("identity");
    if (py::len(unknown) == 0 || identity.is_none()) return;
    py::list keys;
    Py_ssize_t i = 0;
    for (py::handle key : mapper.attr("primary_key")) keys.append(key.attr("__eq__")(identity[py::int_(i++)]));
    // (on PostgreSQL the row lock its update takes anyway, taken by the read:
    // no one moves the row between the two)
    py::object read =
        st.sqlalchemy.attr("select")(*unknown).attr("where")(*keys).attr("with_for_update")(py::arg("of") = table);
    py::object row = connection.attr("execute")(read).attr("first")();
    if (row.is_none()) return;
    py::dict stored;
    i = 0;
    for (py::handle column : unknown) stored[column.attr("key")] = row[py::int_(i++)];
    state.attr("info")[py::str(kStoredBefore)] = stored;
}

void check_flushed_rows(py::handle session) {
    py::object notes = take_flush_notes(session);
    if (notes.is_none()) return;  // the flush wrote no patient-bound row: nothing to read
    FlushedRows rows = read_flushed_rows(session, notes);
    keep_flush_state(session, rows);
    judge_flushed_rows(session, rows);
}

}  // namespace restore
