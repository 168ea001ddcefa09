// The three records as setting rows of JSON text: each read by one cached
// statement (the record of tables with the database's clock beside it),
// parsed leniently (a damaged value is no record), merged with what the
// restore read before it wrote, and written only where its text changes.
#include "shared/restore/handoverrecord.hpp"
#include "shared/restore/imports.hpp"

#include "shared/restore/rowperson.hpp"
#include "shared/restore/sessionclock.hpp"
#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/module.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

#include <cmath>
#include <string>

namespace restore {

using namespace sup;
using namespace pybind11::literals;

const char *const kHandedOverSetting = "system.restore.patient_ids_handed_over";
const char *const kHandedOverAtSetting = "system.restore.patient_ids_handed_over_at";

namespace {

// the record of tables: table name -> when a restore last handed its rows to other persons
const char *const kTablesSetting = "system.restore.tables_handed_over_at";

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

// stored_text and the database's clock, read by one statement (built once
// per dialect, kept in the table's info); None where no row is stored (and
// then no clock is needed). The clock read keeps this process's offset to
// the database's up to date at no cost (keep_clock_offset).
py::object stored_text_and_clock(py::handle session, const char *key) {
    py::object table = settings_table();
    py::dict info = table.attr("info");
    const char *clock = clock_sql(session);
    py::str cached(std::string("restore.setting_value_and_clock_statement ") + clock);
    if (!info.contains(cached)) {
        py::object c = table.attr("c"), sa = st.sqlalchemy.obj();
        info[cached] = sa.attr("select")(c.attr("value"), sa.attr("literal_column")(clock))
                           .attr("where")(c.attr("key").attr("__eq__")(sa.attr("bindparam")("setting_key")));
    }
    py::object row =
        session.attr("execute")(info[cached], py::dict(py::arg("setting_key") = py::str(key))).attr("first")();
    if (row.is_none()) return row;
    keep_clock_offset(session, to_double(row[py::int_(1)]));
    return row[py::int_(0)];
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

// the JSON value of a record's text; None where it is no text, or a value
// that cannot be read (damaged, nested past the recursion limit): no record
py::object loaded(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return py::none();
    try {
        return st.json.attr("loads")(text);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::none();
    }
}

py::dict parsed_times(py::handle text) {
    py::dict out;
    merge_times(out, loaded(text));
    return out;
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
    merge_record(out, loaded(text));
    return out;
}

// the times per id of a stored record of them (id text -> seconds, none later
// than `patient_at`), where it was written against `patient_at`, the patient
// table's time now in the record of tables; empty otherwise (none stored, or
// a restore that kept no times per id has stamped the patient table since)
py::dict id_times(py::handle text, py::handle patient_at) {
    py::dict out;
    if (!PyFloat_Check(patient_at.ptr())) return out;
    py::object record = loaded(text);
    if (!PyDict_Check(record.ptr())) return out;
    py::object against = record.attr("get")("patient");
    if (!PyFloat_Check(against.ptr()) || PyFloat_AS_DOUBLE(against.ptr()) != PyFloat_AS_DOUBLE(patient_at.ptr()))
        return out;
    merge_times(out, record.attr("get")("ids"), PyFloat_AS_DOUBLE(patient_at.ptr()));
    return out;
}

}  // namespace

py::dict handed_over_ids(py::handle session) { return parsed(stored_text(session)); }

py::dict handed_over_times(py::handle session) {
    return handed_over_times_against(session, tables_handed_over(session).attr("get")("patient"));
}

void record_ids_handed_over_at(py::handle session, py::handle given, double when, py::handle kept) {
    py::object text = stored_text(session, kHandedOverAtSetting);  // the document's, if it wrote one
    py::object patient_at = tables_handed_over(session).attr("get")("patient");
    if (!PyFloat_Check(patient_at.ptr())) return;  // no id was ever given away: nothing is judged by it
    py::dict ids;
    merge_times(ids, kept, when);
    py::dict now;
    for (py::handle id : given) now[id] = py::float_(when);
    merge_times(ids, now, PyFloat_AS_DOUBLE(patient_at.ptr()));
    if (py::len(ids) == 0 && !PyUnicode_Check(text.ptr())) return;
    py::dict record("ids"_a = ids, "patient"_a = patient_at);
    py::str value = st.json.attr("dumps")(record, py::arg("sort_keys") = true);
    if (PyUnicode_Check(text.ptr()) && equals(text, value)) return;
    store_text(session, kHandedOverAtSetting, value);
}

HandedOver record_handed_over_ids(py::handle session, py::handle before, py::handle kept) {
    py::object text = stored_text(session);
    py::dict record = parsed(text);
    merge_record(record, kept);
    py::object Patient = st.models.attr("Patient");
    py::object pc = Patient.attr("__table__").attr("c");
    py::dict now;
    for (py::handle row : session.attr("execute")(st.sqlalchemy.attr("select")(pc.attr("id"), pc.attr("patient_uid"))))
        now[row[py::int_(0)]] = row[py::int_(1)];
    HandedOver out;
    for (auto item : py::reinterpret_borrow<py::dict>(before)) {
        bool held = now.contains(item.first);
        py::object is = held ? py::object(now[item.first]) : py::object(py::none());
        if (held && equals(is, item.second)) continue;  // spelt alike: the same person
        py::object was = person_of(item.second);
        if (was.is_none()) continue;
        is = person_of(is);
        if (!is.is_none() && equals(is, was)) continue;
        if (held) out.changed = true;
        py::str key = to_str(item.first);
        out.ids.append(key);
        if (!record.contains(key)) record[key] = py::list();
        py::list persons = record[key];
        if (!truthy(persons.attr("__contains__")(was))) persons.append(was);
    }
    // an id an earlier restore left empty, held again now: a chart opened
    // while it stood empty still means the person who left it, so the id is
    // given away now, not when it was emptied
    for (auto item : now) {
        if (py::reinterpret_borrow<py::dict>(before).contains(item.first)) continue;
        py::str key = to_str(item.first);
        if (!record.contains(key)) continue;
        out.changed = true;
        out.ids.append(key);
    }
    if (py::len(record) == 0) return out;
    py::str value = st.json.attr("dumps")(record, py::arg("sort_keys") = true);
    if (!PyUnicode_Check(text.ptr()) || !equals(text, value)) store_text(session, kHandedOverSetting, value);
    return out;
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

bool was_handed_over(py::handle session, py::handle id, py::handle person) {
    py::dict record = handed_over_ids(session);
    py::object persons = record.attr("get")(to_str(id));
    return !persons.is_none() && truthy(persons.attr("__contains__")(person));
}

py::dict tables_handed_over_reading_clock(py::handle reader) {
    return parsed_times(stored_text_and_clock(reader, kTablesSetting));
}

py::dict handed_over_times_against(py::handle reader, py::handle patient_at) {
    return id_times(stored_text(reader, kHandedOverAtSetting), patient_at);
}

}  // namespace restore
