// The record of patient ids that changed hands in a restore: one setting
// row, read only where a save's uid and its patient disagree.
#include "shared/restore/handovers.hpp"
#include "shared/restore/imports.hpp"

#include "shared/restore/rowperson.hpp"
#include "shared/restore/tablerefs.hpp"
#include "sup/errors.hpp"
#include "sup/text.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include "sup/attrs.hpp"
#include "sup/closure.hpp"
#include "sup/db.hpp"
#include "sup/convert.hpp"
#include "sup/module.hpp"
#include "sup/truth.hpp"

#include <vector>

namespace restore {

using namespace sup;

const char *const kHandedOverSetting = "system.restore.patient_ids_handed_over";
const char *const kHandedOverAtSetting = "system.restore.patient_ids_handed_over_at";

namespace {

const char *const kTablesSetting = "system.restore.tables_handed_over_at";
const char *const kSince = "restore.objects_held_since";
// on a session's info: (its transaction, when it began on the database's clock)
const char *const kBegan = "restore.transaction_began";
// on an object's InstanceState.info: the patient_uid it was opened with
const char *const kOpenedUid = "restore.opened_with_patient_uid";
const char *const kFlushed = "restore.patient_rows_flushed";
// on an object's InstanceState.info, the database's clock: an earlier release
// kept its process's clock under "restore.opened_at", which is not read (such
// a record, pickled by any server, counts as opened before every restore)
const char *const kOpened = "restore.opened_at_database_clock";
// on the InstanceState.info of a stored record merged back after its row was gone
const char *const kMergedBack = "restore.merged_back";
// on a session's info: (its transaction, {ids of the patients it marked merged in it})
const char *const kMergedHere = "restore.patients_merged_in_transaction";
// on the InstanceState.info of a record updated: {patient column: its stored
// value}, for the columns the update writes
const char *const kStoredBefore = "restore.patient_stored_before_update";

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

// the database's clock as an SQL expression of seconds since the epoch
// `reader`: a session, or a connection (the statement gate reads through
// the statement's own, so that no autoflush runs inside it)
const char *clock_sql(py::handle reader) {
    py::object dialect = getattr_or_none(reader, "dialect");
    bool postgresql = dialect.is_none() ? dialect_name(reader) == "postgresql"
                                        : equals(getattr_or_none(dialect, "name"), py::str("postgresql"));
    if (postgresql) return "CAST(EXTRACT(EPOCH FROM clock_timestamp()) AS DOUBLE PRECISION)";
    return "(julianday('now') - 2440587.5) * 86400.0";
}

void keep_clock_offset(py::handle reader, double database);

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

py::dict parsed_times(py::handle text) {
    py::dict out;
    if (!PyUnicode_Check(text.ptr())) return out;
    try {
        merge_times(out, st.json.attr("loads")(text));
    } catch (py::error_already_set &e) {
        // a value that cannot be read (damaged, nested past the recursion limit) is no record
        if (!is_ordinary(e)) throw;
        return py::dict();
    }
    return out;
}

// Names of the patient-bound tables (with the patient table's where
// `with_patient`), those whose columns hold every name of `columns`, read
// once and kept in the metadata's own info under `key`.
py::object kept_table_names(const char *key, bool with_patient, std::initializer_list<const char *> columns) {
    py::object metadata = st.models.attr("Patient").attr("metadata");
    py::dict info = metadata.attr("info");
    py::str cached(key);
    if (!info.contains(cached)) {
        py::set out;
        if (with_patient) out.add(py::str("patient"));
        for (py::handle table : patient_bound_tables(metadata)) {
            py::object held = table.attr("c");
            bool all = true;
            for (const char *column : columns) all = all && truthy(held.attr("__contains__")(column));
            if (all) out.add(table.attr("name"));
        }
        info[cached] = py::frozenset(out);
    }
    return info[cached];
}

py::object bound_names() { return kept_table_names("restore.patient_bound_names", true, {}); }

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
        // a value that cannot be read (damaged, nested past the recursion limit) is no record
        if (!is_ordinary(e)) throw;
        return py::dict();
    }
    return out;
}

// the times per id of a stored record of them (id text -> seconds, none later
// than `patient_at`), where it was written against `patient_at`, the patient
// table's time now in the record of tables; empty otherwise (none stored, or
// a restore that kept no times per id has stamped the patient table since)
py::dict id_times(py::handle text, py::handle patient_at) {
    py::dict out;
    if (!PyUnicode_Check(text.ptr()) || !PyFloat_Check(patient_at.ptr())) return out;
    try {
        py::object record = st.json.attr("loads")(text);
        if (!PyDict_Check(record.ptr())) return out;
        py::object against = record.attr("get")("patient");
        if (!PyFloat_Check(against.ptr()) || PyFloat_AS_DOUBLE(against.ptr()) != PyFloat_AS_DOUBLE(patient_at.ptr()))
            return out;
        merge_times(out, record.attr("get")("ids"), PyFloat_AS_DOUBLE(patient_at.ptr()));
    } catch (py::error_already_set &e) {
        // a value that cannot be read (damaged, nested past the recursion limit) is no record
        if (!is_ordinary(e)) throw;
        return py::dict();
    }
    return out;
}

}  // namespace

py::dict handed_over_ids(py::handle session) { return parsed(stored_text(session)); }

py::dict handed_over_times(py::handle session) {
    return id_times(stored_text(session, kHandedOverAtSetting), tables_handed_over(session).attr("get")("patient"));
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
    py::dict record;
    record["ids"] = ids;
    record["patient"] = patient_at;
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

double database_seconds(py::handle session) {
    py::object sa = st.sqlalchemy.obj();
    double at = to_double(session.attr("execute")(sa.attr("select")(sa.attr("literal_column")(clock_sql(session))))
                              .attr("scalar")());
    keep_clock_offset(session, at);
    return at;
}

double process_seconds() { return to_double(st.process_clock.get()()); }

namespace {

// This process's clock may be set anew (by hand, or by a time service
// stepping it) while it runs: a move of its distance to the monotonic clock
// larger than this (seconds) makes the kept offset unknown.
const double kClockSetAnew = 0.1;

py::object clock_offsets() {
    if (!st.clock_offsets) st.clock_offsets.set(st.weakref.attr("WeakKeyDictionary")());
    return st.clock_offsets.obj();
}

// the engine `reader` (a session, or a connection) reads through
py::object engine_of(py::handle reader) {
    py::object engine = getattr_or_none(reader, "engine");  // a connection's
    return engine.is_none() ? py::object(reader.attr("get_bind")().attr("engine")) : engine;
}

double process_less_monotonic(double process) { return process - to_double(st.time.attr("monotonic")()); }

// The database's clock read through `reader`: on a connection (a session's,
// as it begins) by its own DB-API cursor, the engine's bookkeeping rather
// than a statement of the session's, which no listener of its statements sees.
double measured_database_seconds(py::handle reader) {
    if (getattr_or_none(reader, "dialect").is_none()) return database_seconds(reader);
    py::object cursor = reader.attr("connection").attr("cursor")();
    try {
        cursor.attr("execute")(py::str(std::string("SELECT ") + clock_sql(reader)));
        double at = to_double(cursor.attr("fetchone")()[py::int_(0)]);
        cursor.attr("close")();
        return at;
    } catch (py::error_already_set &) {
        cursor.attr("close")();
        throw;
    }
}

// The database's clock now, as this process's clock moved by its kept offset
// to `reader`'s engine; read through `reader` (one query) only where the
// process keeps none for it or its clock was set anew since it kept one.
double database_clock_now(py::handle reader) {
    py::object engine = engine_of(reader);
    py::object kept = clock_offsets().attr("get")(engine);
    double process = process_seconds();
    if (!kept.is_none()) {
        py::tuple offset = kept;
        if (std::fabs(process_less_monotonic(process) - to_double(offset[py::int_(1)])) <= kClockSetAnew)
            return std::max(process + to_double(offset[py::int_(0)]), to_double(offset[py::int_(2)]));
    }
    double database = measured_database_seconds(reader);
    keep_clock_offset(reader, database);
    return database;
}

// `database`, the clock `reader`'s engine just read: the offset of this
// process's clock to it, this process's read after the database's, so that
// a time moved by it is never later than the database would have read it;
// and the latest time this process saw that clock read, below which no time
// it stamps since can fall (a slow read's offset lags by the read's length,
// and a form opened right after a restore here is not older than it)
void keep_clock_offset(py::handle reader, double database) {
    double process = process_seconds();
    py::object engine = engine_of(reader);
    py::object kept = clock_offsets().attr("get")(engine);
    double latest = kept.is_none() ? database : std::max(database, to_double(py::tuple(kept)[py::int_(2)]));
    clock_offsets()[engine] = py::make_tuple(py::float_(database - process),
                                             py::float_(process_less_monotonic(process)), py::float_(latest));
}

}  // namespace

void stamp_session(py::handle session, py::handle connection) {
    py::object info = session.attr("info");
    // a flush that failed left its notes: the rows they name were rolled back
    if (PyDict_Check(info.ptr()) && PyDict_DelItemString(info.ptr(), kFlushed) < 0) PyErr_Clear();
    py::float_ now(database_clock_now(connection));
    py::dict held = py::reinterpret_borrow<py::dict>(info);
    held[py::str(kBegan)] = py::make_tuple(session.attr("get_transaction")(), now);
    if (py::len(session.attr("identity_map")) == 0) held[py::str(kSince)] = now;
}

void restamp_session(py::handle session) {
    session.attr("info")[py::str(kSince)] = py::float_(database_clock_now(session));
}

namespace {

// the time `session` began holding its objects (the database's clock), now
// where it never stamped one; no session, no known age
py::object session_stamp(py::handle session) {
    if (session.is_none()) return py::float_(-HUGE_VAL);
    py::object info = session.attr("info");
    PyObject *since = PyDict_Check(info.ptr()) ? PyDict_GetItemString(info.ptr(), kSince) : nullptr;  // borrowed
    if (since) return py::reinterpret_borrow<py::object>(since);
    return py::float_(database_clock_now(session));
}

// an object's opening time (the database's clock, -inf for one of no known
// age), None where it has none
py::object opening_time(py::handle state) {
    py::object info = state.attr("info");
    PyObject *at = PyDict_Check(info.ptr()) ? PyDict_GetItemString(info.ptr(), kOpened) : nullptr;  // borrowed
    return at ? py::reinterpret_borrow<py::object>(at) : py::object(py::none());
}

bool is_bound(py::handle state) {
    py::object table = getattr_or_none(state.attr("mapper"), "local_table");
    return !table.is_none() && truthy(bound_names().attr("__contains__")(getattr_or_none(table, "name")));
}

// Session._merge as the session runs it, then the merged object's opening
// time carried from its source (see keep_opening_times)
py::object merge_keeping_opening_time(py::handle original, py::handle self, py::handle state, py::handle state_dict,
                                      py::handle args, py::handle kwargs) {
    py::object merged = original(self, state, state_dict, *py::reinterpret_borrow<py::tuple>(args),
                                 **py::reinterpret_borrow<py::dict>(kwargs));
    carry_opening_time(state, merged);
    return merged;
}

// the ids of the patients `session` marked merged in its transaction now
py::set merged_here(py::handle session) {
    if (session.is_none()) return py::set();
    py::object kept = py::reinterpret_borrow<py::dict>(session.attr("info")).attr("get")(kMergedHere);
    if (kept.is_none()) return py::set();
    py::tuple pair = py::reinterpret_borrow<py::tuple>(kept);
    py::object transaction = pair[0];
    if (!transaction.is(session.attr("get_transaction")())) return py::set();
    return pair[1];
}

}  // namespace

// A new row filed on a merged chart, or one updated where it already sits,
// stays; so does the merge's own move (a chart this transaction merged, into
// the patient its rows go to, following the links: a form's stale copy of a
// chart merged earlier is no such move).
void refuse_moves_onto_merged_patients(py::handle session, py::handle reader, py::handle moves) {
    py::set named;
    for (py::handle move : moves)
        for (py::handle id : move[py::int_(2)]) named.add(id);
    py::object Patient = st.models.attr("Patient");
    py::object pc = Patient.attr("__table__").attr("c");
    py::dict info = Patient.attr("__table__").attr("info");
    py::str cached("restore.merge_links_statement");
    if (!info.contains(cached))
        info[cached] = st.sqlalchemy.attr("select")(pc.attr("id"), pc.attr("patient_uid"), pc.attr("global_uid"),
                                                    pc.attr("master_status"), pc.attr("merged_into_patient_uid"));
    py::object statement = info[cached];
    py::list id_list = py::reinterpret_steal<py::list>(check(PySequence_List(named.ptr())));
    auto merged = [](py::handle row) { return PyUnicode_Check(row[py::int_(3)].ptr()) && str_eq(row[py::int_(3)], "merged"); };
    // the patients the rows go to, held until the transaction ends (FOR KEY
    // SHARE on PostgreSQL, which an ordinary edit of the patient's row does
    // not wait for): whoever marks a chart merged or gives it another uid
    // locks its row FOR UPDATE first (note_row_before_update, the statement
    // gate), so a merge under way is waited for and its mark read, and one
    // started later waits and then moves the rows written here
    bool any = false;
    py::object targets =
        statement.attr("where")(pc.attr("id").attr("in_")(id_list))
            .attr("with_for_update")(py::arg("read") = true, py::arg("key_share") = true);
    for (py::handle row : reader.attr("execute")(targets)) any = any || merged(row);
    if (!any) return;
    py::object here = merged_here(session);
    py::dict by_id, by_uid, by_global;  // the patients, and who holds each uid
    for (py::handle row : reader.attr("execute")(statement)) {
        py::object held = py::reinterpret_borrow<py::object>(row);
        by_id[row[py::int_(0)]] = held;
        py::object uid = person_of(row[py::int_(1)]), global = person_of(row[py::int_(2)]);
        if (!uid.is_none() && !by_uid.contains(uid)) by_uid[uid] = held;
        if (!global.is_none() && !by_global.contains(global)) by_global[global] = held;
    }
    // whether the chart `from` is merged into `onto`, hop by hop (ten at most)
    auto merged_into = [&](py::handle from, py::handle onto) {
        py::object at = by_id.attr("get")(from);
        py::object persons = py::make_tuple(person_of(onto[py::int_(1)]), person_of(onto[py::int_(2)]));
        for (int hop = 0; hop < 10 && !at.is_none() && merged(at); ++hop) {
            py::object link = person_of(at[py::int_(4)]);
            if (link.is_none()) return false;
            if (truthy(persons.attr("__contains__")(link))) return true;
            at = by_uid.contains(link) ? by_uid[link] : by_global.attr("get")(link);
        }
        return false;
    };
    for (py::handle move : moves) {
        for (py::handle id : move[py::int_(2)]) {
            py::object onto = by_id.attr("get")(id);
            if (onto.is_none() || !merged(onto)) continue;
            bool the_merges_own = !truthy(move[py::int_(4)]);
            if (the_merges_own) {
                the_merges_own = py::len(move[py::int_(3)]) > 0;
                for (py::handle from : move[py::int_(3)])
                    the_merges_own = the_merges_own && truthy(here.attr("__contains__")(from)) && merged_into(from, onto);
            }
            if (the_merges_own) continue;
            raise_value_error("لم يُحفظ السجل: السجل رقم " + utf8(to_str(move[py::int_(1)])) + " (" +
                              utf8(move[py::int_(0)]) + ") يُنقل إلى المريض رقم " + utf8(to_str(id)) +
                              " الذي دُمج ملفه في ملف مريض آخر. أعد فتح ملف المريض ثم احفظ من جديد.");
        }
    }
}


namespace {

// the patient_uid the object now shows, as the one it was opened with
void note_opened_uid(py::handle state) {
    py::object dict = state.attr("dict");
    PyObject *found = PyDict_Check(dict.ptr()) ? PyDict_GetItemString(dict.ptr(), "patient_uid") : nullptr;  // borrowed from dict
    // owned before any further attribute read can run code that changes dict
    py::object uid = found ? py::reinterpret_borrow<py::object>(found) : py::object();
    // a key of the session's own info, set or taken off as the object shows a uid or none
    if (uid)
        state.attr("info")[py::str(kOpenedUid)] = uid;
    else
        state.attr("info").attr("pop")(kOpenedUid, py::none());
}

// when the session's transaction now open began, else its stamp
py::object transaction_began(py::handle session) {
    if (session.is_none()) return session_stamp(session);
    py::object info = session.attr("info");
    PyObject *began = PyDict_Check(info.ptr()) ? PyDict_GetItemString(info.ptr(), kBegan) : nullptr;  // borrowed from info
    if (began && PyTuple_Check(began) && PyTuple_GET_SIZE(began) == 2) {
        py::object transaction = session.attr("get_transaction")();
        if (!transaction.is_none() && transaction.is(py::handle(PyTuple_GET_ITEM(began, 0))))
            return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(began, 1));
    }
    return session_stamp(session);
}

}  // namespace

void note_loaded_row(py::handle state, py::handle context) {
    py::object session = getattr_or_none(context, "session");
    // the object merge() makes of a new record is loaded with no context
    if (session.is_none()) session = getattr_or_none(state, "session");
    state.attr("info")[py::str(kOpened)] = transaction_began(session);
    note_opened_uid(state);
}

void note_refreshed_row(py::handle state, py::handle context, py::handle attrs) {
    // changed before it was read again (an expired record edited blind, then
    // loaded by its flush): the edit was made on what it showed before
    py::object changed = state.attr("committed_state");
    if (PyDict_Check(changed.ptr()) && PyDict_GET_SIZE(changed.ptr()) > 0) return;
    // all its columns read again (an object expired by a commit names them
    // all), not some of them beside values read before
    if (!attrs.is_none()) {
        py::set read = py::reinterpret_steal<py::set>(sup::check(PySet_New(attrs.ptr())));
        py::object columns = state.attr("mapper").attr("column_attrs");
        for (py::handle prop : columns)
            if (!truthy(getattr_or_none(prop, "deferred")) && !read.contains(prop.attr("key"))) return;
    }
    // merged back after its row was gone: judged as the record it came from
    py::object info = state.attr("info");
    if (PyDict_Check(info.ptr()) && PyDict_GetItemString(info.ptr(), kMergedBack)) return;
    // its time stays (a deletion or an edit reads an expired record again
    // too); it shows the person its row names now
    (void)context;
    note_opened_uid(state);
}

void carry_opening_time(py::handle state, py::handle merged) {
    py::object into = st.sqlalchemy.attr("inspect")(merged);
    if (!is_bound(into)) return;
    bool gone = into.attr("key").is_none();
    // a new row is judged as one when it is written; a stored record whose row
    // is gone (a restore may have removed it) comes back as of its own age
    if (gone && state.attr("key").is_none()) return;
    py::object from = opening_time(state);
    if (from.is_none()) from = py::float_(-HUGE_VAL);  // built by hand: no age to judge it by
    if (gone) {
        into.attr("info")[py::str(kOpened)] = from;
        into.attr("info")[py::str(kMergedBack)] = py::bool_(true);
        return;
    }
    py::object was = opening_time(into);
    if (was.is_none() || compare_bool(from, was, Py_LT)) into.attr("info")[py::str(kOpened)] = from;
}

void keep_opening_times(py::handle module, py::handle on_load, py::handle on_refresh) {
    static bool keeping = false;  // under the GIL: once per process
    if (keeping) return;
    py::object listen = st.event.attr("listen");
    py::object names = bound_names();
    py::object mappers = st.models.attr("Patient").attr("__mapper__").attr("registry").attr("mappers");
    for (py::handle mapper : mappers) {
        py::object table = getattr_or_none(mapper, "local_table");
        if (table.is_none() || !truthy(names.attr("__contains__")(getattr_or_none(table, "name")))) continue;
        listen(mapper, "load", on_load, py::arg("raw") = true);
        listen(mapper, "refresh", on_refresh, py::arg("raw") = true);
    }
    // SQLAlchemy has no merge event: the object merge() returns is loaded
    // anew (its load event stamps it now) and takes the source's values, so
    // a record opened before a restore would come back as a fresh one.
    // Session._merge is the one step that sees each source beside the object
    // made of it, the objects reached by a relationship's merge cascade
    // included (Session.merge calls it once, the cascade once per object).
    py::object session = st.orm.attr("Session");
    py::object original = session.attr("_merge");
    session.attr("_merge") = closure(module, "_merge(self, state, state_dict, *args, **kwargs)",
                                     &merge_keeping_opening_time, original);
    keeping = true;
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
        py::object state = st.sqlalchemy.attr("inspect")(target);
        if (opening_time(state).is_none()) state.attr("info")[py::str(kOpened)] = session_stamp(session);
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

bool writes_identity_of_patient(py::handle written) {
    for (const char *column : {"master_status", "merged_into_patient_uid", "patient_uid"})
        if (truthy(written.attr("__contains__")(column))) return true;
    return false;
}

void lock_patients_for_identity(py::handle connection, py::handle ids) {
    if (ids.is_none() || py::len(ids) == 0) return;
    py::object dialect = getattr_or_none(connection, "dialect");
    if (dialect.is_none() || !equals(getattr_or_none(dialect, "name"), py::str("postgresql"))) return;
    py::object pc = st.models.attr("Patient").attr("__table__").attr("c");
    py::list id_list = py::reinterpret_steal<py::list>(check(PySequence_List(ids.ptr())));
    connection.attr("execute")(st.sqlalchemy.attr("select")(pc.attr("id"))
                                   .attr("where")(pc.attr("id").attr("in_")(id_list))
                                   .attr("with_for_update")());
}

namespace {

// An edit of a record opened before a restore whose row stayed with the
// person it was opened as: its table names the person by uid, the record was
// opened with one (noted at its load), the edit leaves it as loaded, and the row (as the flush
// left it) still names that person (it may have gone back to their other
// chart). A row deleted, or a table without the uid, is judged as changed.
bool stayed_with_its_person(py::handle session, py::handle state) {
    py::object mapper = state.attr("mapper");
    py::object table = getattr_or_none(mapper, "local_table");
    if (table.is_none() || !truthy(table.attr("c").attr("__contains__")("patient_uid"))) return false;
    if (truthy(state.attr("deleted")) || truthy(state.attr("was_deleted"))) return false;
    py::object identity = state.attr("identity");
    if (identity.is_none() || py::len(identity) != 1) return false;
    py::object committed = state.attr("committed_state");
    if (PyDict_Check(committed.ptr()) && PyDict_GetItemString(committed.ptr(), "patient_uid")) return false;
    // the uid it was opened with (a refresh by its own flush does not count)
    py::object info = state.attr("info");
    PyObject *loaded = PyDict_Check(info.ptr()) ? PyDict_GetItemString(info.ptr(), kOpenedUid) : nullptr;  // borrowed from info
    if (!loaded) return false;
    py::object was = person_of(py::handle(loaded));
    if (was.is_none()) return false;
    py::object c = table.attr("c");
    py::object key = py::reinterpret_borrow<py::list>(table.attr("primary_key").attr("columns").attr("values")())[0];
    py::object row = session.attr("execute")(st.sqlalchemy.attr("select")(c.attr("patient_uid"))
                                                 .attr("where")(key.attr("__eq__")(identity[py::int_(0)])))
                         .attr("first")();
    if (row.is_none()) return false;
    py::object now = person_of(row[py::int_(0)]);
    return !now.is_none() && equals(now, was);
}

}  // namespace

void check_flushed_rows(py::handle session) {
    py::object info = session.attr("info");
    if (!PyDict_Check(info.ptr())) return;
    PyObject *found = PyDict_GetItemString(info.ptr(), kFlushed);  // borrowed
    if (!found) return;  // the flush wrote no patient-bound row: nothing to read
    py::list notes = py::reinterpret_borrow<py::list>(found);
    if (PyDict_DelItemString(info.ptr(), kFlushed) < 0) throw py::error_already_set();
    bool inserted = false;
    py::list edits;  // (table name, object) of the rows updated or deleted
    py::list merged_back;  // (table name, object) of the stored records written anew
    py::list relinked;  // the updated rows whose uid changed
    py::list by_id_alone;  // (table name, object) of new rows naming their patient by id alone
    py::list moves;  // the updated rows naming a patient they did not (refuse_moves_onto_merged_patients)
    py::list added;  // (table name, object) of the new rows
    // the patient ids such a row names (a family link names two)
    auto named = [](py::handle row) {
        py::list out;
        for (py::handle column : patient_id_columns(row[py::int_(0)])) {
            py::object id = int_or_none(py::getattr(row[py::int_(1)], column, py::none()));
            if (!id.is_none()) out.append(id);
        }
        return out;
    };
    py::object deleted = session.attr("deleted"), inspect = st.sqlalchemy.attr("inspect");
    py::object with_uid = uid_table_names();
    for (py::handle note : notes) {
        if (truthy(note[py::int_(0)])) {
            inserted = true;
            added.append(py::make_tuple(note[py::int_(1)], note[py::int_(2)]));
            if (truthy(inspect(note[py::int_(2)]).attr("info").attr("get")(kMergedBack)))
                merged_back.append(py::make_tuple(note[py::int_(1)], note[py::int_(2)]));
            else if (!truthy(with_uid.attr("__contains__")(note[py::int_(1)]))) {
                py::tuple row = py::make_tuple(note[py::int_(1)], note[py::int_(2)]);
                if (py::len(named(row)) > 0) by_id_alone.append(row);
            }
            continue;
        }
        py::object obj = note[py::int_(2)];
        edits.append(py::make_tuple(note[py::int_(1)], obj));
        if (truthy(deleted.attr("__contains__")(obj))) continue;
        // an edit that writes a uid (a record merged back into a session
        // writes its own), or a patient id under the uid it keeps (a record
        // opened before a restore moved its patient to another id writes the
        // id it was opened with): its row's two names must still agree
        py::object attrs = inspect(obj).attr("attrs");
        if (str_eq(note[py::int_(1)], "patient")) {
            // a patient this transaction marks merged: its rows move by the flush too
            py::object status = getattr_or_none(attrs, "master_status");
            if (!status.is_none() && truthy(status.attr("history").attr("has_changes")()) &&
                PyUnicode_Check(obj.attr("master_status").ptr()) && str_eq(obj.attr("master_status"), "merged")) {
                py::set here = merged_here(session);
                here.add(obj.attr("id"));
                py::reinterpret_borrow<py::dict>(info)[py::str(kMergedHere)] =
                    py::make_tuple(session.attr("get_transaction")(), here);
            }
        }
        py::object uid = getattr_or_none(attrs, "patient_uid"), id = getattr_or_none(attrs, "patient_id");
        if (!uid.is_none() && (truthy(uid.attr("history").attr("has_changes")()) ||
                               (!id.is_none() && truthy(id.attr("history").attr("has_changes")()))))
            relinked.append(obj);
        // the patients the update names anew, and those it leaves
        py::set was, is;
        bool changed = false, unknown = false;
        // an attribute set since it was loaded is a key of committed_state:
        // the others need no history read
        py::object committed = inspect(obj).attr("committed_state");
        // the stored values of those set with no loaded value, read before the update
        py::object stored = inspect(obj).attr("info").attr("pop")(kStoredBefore, py::dict());
        for (py::handle column : patient_id_columns(note[py::int_(1)])) {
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
        py::list anew, left;
        for (py::handle v : is)
            if (!v.is_none() && !was.contains(v)) anew.append(v);
        for (py::handle v : was)
            if (!v.is_none() && !is.contains(v)) left.append(v);
        if (py::len(anew) == 0) continue;
        py::object identity = inspect(obj).attr("identity");
        moves.append(py::make_tuple(note[py::int_(1)], identity.is_none() ? identity : py::object(identity[py::int_(0)]),
                                    anew, left, py::bool_(unknown)));
    }
    if (inserted || py::len(relinked) > 0) refuse_rows_of_another_person(session, relinked);
    if (py::len(moves) > 0) refuse_moves_onto_merged_patients(session, session, moves);
    if (inserted || py::len(moves) > 0) {
        // a new row, or an update moving a row, under a patient id whose
        // person a restore took away and that holds no patient now (a form
        // kept before a restore moved its person to another id writes the id
        // it was opened with): PostgreSQL's foreign key refuses it, and so
        // does this check where SQLite would keep it under nobody
        py::list landing;  // (table name, row id, the patient ids it names anew)
        for (py::handle row : added) {
            py::object identity = inspect(row[py::int_(1)]).attr("identity");
            landing.append(py::make_tuple(row[py::int_(0)], identity.is_none() ? identity : py::object(identity[py::int_(0)]),
                                          named(row)));
        }
        for (py::handle move : moves) landing.append(py::make_tuple(move[py::int_(0)], move[py::int_(1)], move[py::int_(2)]));
        py::dict record = handed_over_ids(session);
        py::list emptied;
        if (py::len(record) > 0)
            for (py::handle row : landing)
                for (py::handle id : row[py::int_(2)])
                    if (record.contains(to_str(id))) emptied.append(id);
        if (py::len(emptied) > 0) {
            py::object pc = st.models.attr("Patient").attr("__table__").attr("c");
            py::set held;
            for (py::handle row : session.attr("execute")(
                     st.sqlalchemy.attr("select")(pc.attr("id")).attr("where")(pc.attr("id").attr("in_")(emptied))))
                held.add(row[py::int_(0)]);
            for (py::handle row : landing)
                for (py::handle id : row[py::int_(2)]) {
                    if (!truthy(emptied.attr("__contains__")(id)) || held.contains(id)) continue;
                    refuse_edit_opened_before(row[py::int_(1)], row[py::int_(0)]);
                }
        }
    }
    if (py::len(edits) == 0 && py::len(merged_back) == 0 && py::len(by_id_alone) == 0) return;
    // each edited object opened at the older of its own time (carried by a
    // merge or a detached object added back) and its session's; one with no
    // time was never loaded nor written here (a detached record put back
    // without a load, or pickled with no time): it has no age to judge it by
    py::object since = py::reinterpret_borrow<py::dict>(info).attr("get")(kSince);
    // a stored record merged back after its row was gone, opened before any
    // restore that handed rows over, is written by no restore's leave: its
    // patient id or its parents' may hold another person now
    py::list judged;  // (table name, state, opened, judged by every table's time)
    for (py::list rows : {edits, merged_back}) {
        bool back = rows.is(merged_back);
        for (py::handle edit : rows) {
            py::object state = inspect(edit[py::int_(1)]);
            py::object opened = opening_time(state);
            // its own time, where it has one: a chart opened after a restore
            // by a session holding objects since before it is as new as its load
            if (opened.is_none()) opened = py::float_(-HUGE_VAL);
            judged.append(py::make_tuple(edit[py::int_(0)], state, opened, py::bool_(back)));
        }
    }
    py::dict record = parsed_times(stored_text_and_clock(session, kTablesSetting));
    py::object latest = py::none();
    for (auto item : record)
        if (latest.is_none() || compare_bool(latest, item.second, Py_LT)) latest = py::reinterpret_borrow<py::object>(item.second);
    for (py::handle edit : judged) {
        py::object name = edit[py::int_(0)];
        py::object at = truthy(edit[py::int_(3)]) ? latest : record.attr("get")(name);
        if (at.is_none() || !(to_double(edit[py::int_(2)]) < to_double(at))) continue;
        py::object id = edit[py::int_(1)].attr("identity");
        if (!truthy(edit[py::int_(3)]) && stayed_with_its_person(session, edit[py::int_(1)])) continue;
        refuse_edit_opened_before(id.is_none() ? id : id[py::int_(0)], name);
    }
    if (py::len(by_id_alone) == 0) return;
    py::list patient_ids;
    for (py::handle row : by_id_alone)
        for (py::handle id : named(row)) patient_ids.append(id);
    py::object given = id_given_away_since_opened(session, session, patient_ids);
    if (given.is_none()) return;
    for (py::handle row : by_id_alone) {
        if (!truthy(named(row).attr("__contains__")(given))) continue;
        py::object identity = inspect(row[py::int_(1)]).attr("identity");
        refuse_edit_opened_before(identity.is_none() ? identity : identity[py::int_(0)], row[py::int_(0)]);
    }
}

py::object id_given_away_since_opened(py::handle session, py::handle reader, py::handle patient_ids) {
    // a new row naming its patient by id alone has no uid to compare: written
    // by a session holding objects since before a restore that gave its
    // patient id to another person, it is taken as meant for the id's former
    // holder (the chart the session opened)
    py::object since = objects_held_since(session);
    if (since.is_none() || py::len(patient_ids) == 0) return py::none();
    // the patient table's time is the latest restore that gave some patient
    // id to another person: one that only moved other tables' rows gave none
    py::object at = parsed_times(stored_text_and_clock(reader, kTablesSetting)).attr("get")("patient");
    if (at.is_none() || !(to_double(since) < to_double(at))) return py::none();
    py::dict ids = handed_over_ids(reader);
    // each id by the time it was last given away, the patient table's where
    // it keeps none of its own
    py::dict times = id_times(stored_text(reader, kHandedOverAtSetting), at);
    auto given_since = [&](py::handle key) {
        if (!ids.contains(key)) return false;
        py::object own = times.attr("get")(key);
        return to_double(since) < to_double(own.is_none() ? at : own);
    };
    for (py::handle id : patient_ids) {
        // an id that reads as none (NULL, "") names no patient; one that reads
        // as no number may be any id given away
        bool given = false;
        if (!int_or_none(id).is_none())
            given = given_since(to_str(int_or_none(id)));
        else if (!equals(id, py::str("")) && !id.is_none())
            for (auto item : ids) given = given || given_since(item.first);
        if (given) return py::reinterpret_borrow<py::object>(id);
    }
    return py::none();
}

void guard_patient_rows(py::handle on_flush, py::handle on_begin, py::handle on_insert, py::handle on_edit,
                        py::handle before_edit) {
    static bool listening = false;  // under the GIL: once per process
    if (listening) return;
    py::object listen = st.event.attr("listen");
    py::object session = st.orm.attr("Session");
    listen(session, "after_begin", on_begin);
    listen(session, "after_flush", on_flush);
    py::object names = bound_names();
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

bool was_handed_over(py::handle session, py::handle id, py::handle person) {
    py::dict record = handed_over_ids(session);
    py::object persons = record.attr("get")(to_str(id));
    return !persons.is_none() && truthy(persons.attr("__contains__")(person));
}

py::object patient_table_names() { return bound_names(); }

py::object uid_table_names() {
    return kept_table_names("restore.uid_bound_names", false, {"patient_id", "patient_uid"});
}

py::object patient_id_columns(py::handle name) {
    py::object metadata = st.models.attr("Patient").attr("metadata");
    py::dict info = metadata.attr("info");
    py::str cached("restore.patient_id_columns");
    if (!info.contains(cached)) {
        py::dict out;
        for (py::handle table : patient_bound_tables(metadata)) {
            py::set columns;
            for (py::handle ref : table_references(table, metadata))
                if (equals(ref[py::int_(1)], py::str("patient"))) columns.add(ref[py::int_(0)]);
            out[table.attr("name")] = py::frozenset(columns);
        }
        info[cached] = out;
    }
    py::object columns = py::reinterpret_borrow<py::dict>(info[cached]).attr("get")(name);
    return columns.is_none() ? py::object(py::frozenset(py::set())) : columns;
}

py::object objects_held_since(py::handle session) {
    py::object info = session.attr("info");
    if (!PyDict_Check(info.ptr())) return py::none();
    return py::reinterpret_borrow<py::dict>(info).attr("get")(kSince);
}

bool edits_opened_before_handover(py::handle session, py::handle reader, py::handle name) {
    py::object since = objects_held_since(session);
    if (since.is_none()) return false;
    py::object at = parsed_times(stored_text_and_clock(reader, kTablesSetting)).attr("get")(name);
    return !at.is_none() && to_double(since) < to_double(at);
}

void refuse_edit_opened_before(py::handle id, py::handle name) {
    raise_value_error("لم يُحفظ السجل: السجل رقم " + utf8(to_str(id)) + " (" + utf8(name) +
                      ") فُتح قبل استرجاع نسخة احتياطية وضعت تحت أرقام هذا الجدول سجلات مرضى آخرين. "
                      "أعد فتح ملف المريض ثم احفظ من جديد.");
}

}  // namespace restore
