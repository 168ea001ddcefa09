// The record of patient ids that changed hands in a restore: one setting
// row, read only where a save's uid and its patient disagree.
#include "shared/restore/handovers.hpp"
#include "shared/restore/imports.hpp"

#include "shared/restore/rowperson.hpp"
#include "shared/restore/tablerefs.hpp"
#include "sup/errors.hpp"
#include "sup/text.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/module.hpp"
#include "sup/truth.hpp"

#include <vector>

namespace restore {

using namespace sup;

const char *const kHandedOverSetting = "system.restore.patient_ids_handed_over";

namespace {

const char *const kTablesSetting = "system.restore.tables_handed_over_at";
const char *const kSince = "restore.objects_held_since";
const char *const kFlushed = "restore.patient_rows_flushed";

py::object settings_table() { return st.models.attr("SystemSetting").attr("__table__"); }

py::object stored_text(py::handle session, const char *key = kHandedOverSetting) {
    // built once, kept in the table's own info: a flush that reads the
    // record pays for the query only
    py::object table = settings_table();
    py::dict info = table.attr("info");
    py::str cached("restore.setting_value_statement");
    if (!info.contains(cached)) {
        py::object c = table.attr("c");
        info[cached] = st.sqlalchemy.attr("select")(c.attr("value"))
                           .attr("where")(c.attr("key").attr("__eq__")(st.sqlalchemy.attr("bindparam")("setting_key")));
    }
    return session.attr("execute")(info[cached], py::dict(py::arg("setting_key") = py::str(key))).attr("scalar")();
}

void store_text(py::handle session, const char *key, py::handle value) {
    py::object Setting = st.models.attr("SystemSetting");
    py::object row = session.attr("get")(Setting, py::str(key));
    if (row.is_none())
        session.attr("add")(Setting(py::arg("key") = py::str(key), py::arg("value") = value));
    else
        row.attr("value") = value;
    session.attr("flush")();
}

// a parsed record of tables: table name -> seconds (the later of each); a
// time past `ceiling` (a record written by a document, or by a clock that
// ran ahead) counts as `ceiling`, so that no record refuses edits for
// longer than the restore that writes it; a time that is no finite number
// is no time
void merge_times(py::dict &into, py::handle record, double ceiling = HUGE_VAL) {
    if (!PyDict_Check(record.ptr())) return;
    for (auto item : py::reinterpret_borrow<py::dict>(record)) {
        if (!PyUnicode_Check(item.first.ptr()) || !PyFloat_Check(item.second.ptr())) continue;
        double at = PyFloat_AS_DOUBLE(item.second.ptr());
        if (!std::isfinite(at)) continue;
        if (at > ceiling) at = ceiling;
        py::object was = into.attr("get")(item.first);
        if (was.is_none() || PyFloat_AS_DOUBLE(was.ptr()) < at) into[item.first] = py::float_(at);
    }
}

py::dict parsed_times(py::handle text) {
    py::dict out;
    if (!PyUnicode_Check(text.ptr())) return out;
    try {
        merge_times(out, st.json.attr("loads")(text));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return out;
}

// the names of the patient table and the patient-bound tables, read once
// and kept in the metadata's own info
py::object bound_names() {
    py::object metadata = st.models.attr("Patient").attr("metadata");
    py::dict info = metadata.attr("info");
    py::str cached("restore.patient_bound_names");
    if (!info.contains(cached)) {
        py::set out;
        out.add(py::str("patient"));
        for (py::handle table : patient_bound_tables(metadata)) out.add(table.attr("name"));
        info[cached] = py::frozenset(out);
    }
    return info[cached];
}

// `into` gains every (id, person) of `record`, a parsed value read back
void merge_record(py::dict &into, py::handle record) {
    if (!PyDict_Check(record.ptr())) return;
    for (auto item : py::reinterpret_borrow<py::dict>(record)) {
        if (!PyUnicode_Check(item.first.ptr()) || !PyList_Check(item.second.ptr())) continue;
        if (!into.contains(item.first)) into[item.first] = py::list();
        py::list persons = into[item.first];
        for (py::handle p : item.second)
            if (PyUnicode_Check(p.ptr()) && !truthy(persons.attr("__contains__")(p))) persons.append(p);
    }
}

py::dict parsed(py::handle text) {
    py::dict out;
    if (!PyUnicode_Check(text.ptr())) return out;
    try {
        merge_record(out, st.json.attr("loads")(text));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;  // a damaged value is no record
    }
    return out;
}

}  // namespace

py::dict handed_over_ids(py::handle session) { return parsed(stored_text(session)); }

bool record_handed_over_ids(py::handle session, py::handle before, py::handle kept) {
    py::object text = stored_text(session);
    py::dict record = parsed(text);
    merge_record(record, kept);
    py::object Patient = st.models.attr("Patient");
    py::object pc = Patient.attr("__table__").attr("c");
    py::dict now;
    for (py::handle row : session.attr("execute")(st.sqlalchemy.attr("select")(pc.attr("id"), pc.attr("patient_uid"))))
        now[row[py::int_(0)]] = row[py::int_(1)];
    bool changed = false;  // an id now held by another person (not only gone)
    for (auto item : py::reinterpret_borrow<py::dict>(before)) {
        bool held = now.contains(item.first);
        py::object is = held ? py::object(now[item.first]) : py::object(py::none());
        if (held && equals(is, item.second)) continue;  // spelt alike: the same person
        py::object was = person_of(item.second);
        if (was.is_none()) continue;
        is = person_of(is);
        if (!is.is_none() && equals(is, was)) continue;
        if (held) changed = true;
        py::str key = to_str(item.first);
        if (!record.contains(key)) record[key] = py::list();
        py::list persons = record[key];
        if (!truthy(persons.attr("__contains__")(was))) persons.append(was);
    }
    if (py::len(record) == 0) return changed;
    py::str value = st.json.attr("dumps")(record, py::arg("sort_keys") = true);
    if (!PyUnicode_Check(text.ptr()) || !equals(text, value)) store_text(session, kHandedOverSetting, value);
    return changed;
}

py::dict tables_handed_over(py::handle session) { return parsed_times(stored_text(session, kTablesSetting)); }

void record_tables_handed_over(py::handle session, py::handle tables, double when, py::handle kept) {
    py::object text = stored_text(session, kTablesSetting);
    py::dict record;
    merge_times(record, parsed_times(text), when);  // the document's own record, if it wrote one
    merge_times(record, kept, when);
    py::dict now;
    for (py::handle name : tables) now[name] = py::float_(when);
    merge_times(record, now);
    if (py::len(record) == 0) return;
    py::str value = st.json.attr("dumps")(record, py::arg("sort_keys") = true);
    if (PyUnicode_Check(text.ptr()) && equals(text, value)) return;
    store_text(session, kTablesSetting, value);
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void stamp_session(py::handle session) {
    PyObject *info = session.attr("info").ptr();
    // a flush that failed left its notes: the rows they name were rolled back
    if (PyDict_Check(info) && PyDict_DelItemString(info, kFlushed) < 0) PyErr_Clear();
    if (py::len(session.attr("identity_map")) == 0)
        py::reinterpret_borrow<py::dict>(info)[py::str(kSince)] = py::float_(now_seconds());
}

void restamp_session(py::handle session) { session.attr("info")[py::str(kSince)] = py::float_(now_seconds()); }

void note_flushed_row(py::handle mapper, py::handle target, bool inserted) {
    py::object session = st.orm.attr("object_session")(target);
    if (session.is_none()) return;
    py::dict info = session.attr("info");
    py::str key(kFlushed);
    if (!info.contains(key)) info[key] = py::list();
    py::list notes = info[key];
    notes.append(py::make_tuple(py::bool_(inserted), mapper.attr("local_table").attr("name"), target));
}

void check_flushed_rows(py::handle session) {
    PyObject *info = session.attr("info").ptr();
    if (!PyDict_Check(info)) return;
    PyObject *found = PyDict_GetItemString(info, kFlushed);  // borrowed
    if (!found) return;  // the flush wrote no patient-bound row: nothing to read
    py::list notes = py::reinterpret_borrow<py::list>(found);
    if (PyDict_DelItemString(info, kFlushed) < 0) throw py::error_already_set();
    bool inserted = false;
    py::list edits;  // (table name, object) of the rows updated or deleted
    py::list relinked;  // the updated rows whose uid changed
    py::object deleted = session.attr("deleted"), inspect = st.sqlalchemy.attr("inspect");
    for (py::handle note : notes) {
        if (truthy(note[py::int_(0)])) {
            inserted = true;
            continue;
        }
        py::handle obj = note[py::int_(2)];
        edits.append(py::make_tuple(note[py::int_(1)], obj));
        if (truthy(deleted.attr("__contains__")(obj))) continue;
        // an edit that writes a uid (a record merged back into a session
        // writes its own): a row moved by its patient id alone keeps its
        // judgement to the flush as before
        py::object uid = getattr_or_none(inspect(obj).attr("attrs"), "patient_uid");
        if (!uid.is_none() && truthy(uid.attr("history").attr("has_changes")())) relinked.append(obj);
    }
    if (inserted || py::len(relinked) > 0) refuse_rows_of_another_person(session, relinked);
    if (py::len(edits) == 0) return;
    py::object since = py::reinterpret_borrow<py::dict>(info).attr("get")(kSince);
    if (since.is_none()) return;
    py::dict record = tables_handed_over(session);
    for (py::handle edit : edits) {
        py::object name = edit[py::int_(0)];
        py::object at = record.attr("get")(name);
        if (at.is_none() || !compare_bool(since, at, Py_LT)) continue;
        py::object id = st.sqlalchemy.attr("inspect")(edit[py::int_(1)]).attr("identity");
        refuse_edit_opened_before(id.is_none() ? id : id[py::int_(0)], name);
    }
}

void guard_patient_rows(py::handle on_flush, py::handle on_begin, py::handle on_insert, py::handle on_edit) {
    static bool listening = false;  // under the GIL: once per process
    if (listening) return;
    py::object listen = st.event.attr("listen");
    py::object session = st.orm.attr("Session");
    listen(session, "after_begin", on_begin);
    listen(session, "after_flush", on_flush);
    py::object names = bound_names();
    for (py::handle mapper : st.models.attr("Patient").attr("__mapper__").attr("registry").attr("mappers")) {
        py::object table = getattr_or_none(mapper, "local_table");
        if (table.is_none() || !truthy(names.attr("__contains__")(getattr_or_none(table, "name")))) continue;
        listen(mapper, "after_insert", on_insert);
        listen(mapper, "after_update", on_edit);
        listen(mapper, "after_delete", on_edit);
    }
    listening = true;
}

bool was_handed_over(py::handle session, py::handle id, py::handle person) {
    py::dict record = handed_over_ids(session);
    py::object persons = record.attr("get")(to_str(id));
    return !persons.is_none() && truthy(persons.attr("__contains__")(person));
}

py::object patient_table_names() { return bound_names(); }

py::object objects_held_since(py::handle session) {
    PyObject *info = session.attr("info").ptr();
    if (!PyDict_Check(info)) return py::none();
    return py::reinterpret_borrow<py::dict>(info).attr("get")(kSince);
}

bool edits_opened_before_handover(py::handle session, py::handle reader, py::handle name) {
    py::object since = objects_held_since(session);
    if (since.is_none()) return false;
    py::object at = tables_handed_over(reader).attr("get")(name);
    return !at.is_none() && compare_bool(since, at, Py_LT);
}

void refuse_edit_opened_before(py::handle id, py::handle name) {
    raise_value_error("لم يُحفظ السجل: السجل رقم " + utf8(to_str(id)) + " (" + utf8(name) +
                      ") فُتح قبل استرجاع نسخة احتياطية وضعت تحت أرقام هذا الجدول سجلات مرضى آخرين. "
                      "أعد فتح ملف المريض ثم احفظ من جديد.");
}

}  // namespace restore
