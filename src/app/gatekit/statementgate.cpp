// The statement gate: the save check's entry point for the rows no flush
// judges. The rule is the save check's (shared/restore/savecheck.hpp); the
// gate reads a statement's rows and calls the clauses' functions.
//
// What it reads: each INSERT, UPDATE or DELETE of a patient-bound table sent
// as a statement on the clinic's engine (insert(...)/update(...) through a
// session or a bare connection, a list of parameter rows, the bulk calls, an
// upsert's DO UPDATE SET, a statement its caller compiled and executed as
// compiled): its compiled construct, its parameters and its connection.
// Where it is called: at the statement's cursor, by the hooks of the clinic
// engine's own dialect (sup/clinicrefusal.hpp), once the statement compiled
// and every listener before its cursor passed it. Its reads run on the
// statement's connection before the cursor; where it keeps an UPDATE to the
// rows it read it runs the cursor itself, with the rewritten statement.
// What it judges, each by the clause's own function: clause 1 (rows naming
// a patient by id and by uid: claim_of_row, refuse_claims_of_another_person;
// an UPDATE giving one of the two judged by the rows its WHERE reaches; a
// patient it cannot read before the statement runs: patient_id_unread,
// refuse_unread_patient), clause 2 (an UPDATE or an upsert moving rows onto
// a merged patient, on every table naming a patient by id: move_of,
// any_patient_merged, refuse_moves_onto_merged_patients), clause 4 (edits by
// a session holding objects since before a restore:
// edits_opened_before_handover, refuse_edit_opened_before), clause 5 (new
// rows naming their patient by id alone: refuse_rows_by_ids_given_away) and
// clause 6 (the patients' locks: writes_identity_of_patient). The gate
// itself reads the rows, the values they give and the rows their WHERE
// reaches, takes the locks and runs the cursor.
// What passes at once: a flush's statements (the flush check's own), SQL
// text (judged by nothing: the database's triggers and constraints hold its
// writers), selects and DDL, a statement writing no patient table (its kind
// and its table's name read), and any engine but the clinic's.
// Its locks and transaction: on PostgreSQL the lock the statement would take
// (ROW EXCLUSIVE) first, so that a statement racing a restore waits for it;
// an UPDATE judged by the rows its WHERE reaches is kept to the rows read, or
// where it cannot be keeps other writers out (SHARE ROW EXCLUSIVE). On
// SQLite the database's write lock before the reads (BEGIN IMMEDIATE). A
// statement on a connection in autocommit runs in a transaction the gate
// gives it, from the lock to the statement's end: committed once it ran,
// rolled back when it is refused or fails, the connection left in autocommit.
#include "internal.hpp"

#include <shared/restore/savecheck.hpp>
#include <shared/restore/rowperson.hpp>
#include <shared/restore/tablerefs.hpp>
#include <sup/clinicrefusal.hpp>
#include <shared/written/rows.hpp>

#include <functional>

namespace gatekit {

namespace {

const char *const kSessionKey = "restore.session";        // on the connection's info: a weak reference
const char *const kFlushKey = "restore.flush_under_way";  // on the session's info
const char *const kUnreadKey = "restore.patient_unread";   // on the connection's info: the table refused
const char *const kConnectionsKey = "restore.session_connections";  // on the session's info: their infos

// Connections holding a refusal of an unread patient, from the judgment of
// a statement's rows to the refusal, just before its cursor would run.
Py_ssize_t unread_pending = 0;

// What `holder`'s info keeps under `key`, taken off it (None where it keeps
// none); `pending` counts the holders keeping one, so that none is looked up
// while none does.
py::object take_held(py::handle holder, const char *key, Py_ssize_t &pending) {
    if (pending == 0) return py::none();
    py::object info = sup::getattr(holder, "info");
    if (!PyDict_Check(info.ptr())) return py::none();
    PyObject *kept = PyDict_GetItemString(info.ptr(), key);  // borrowed
    if (!kept) return py::none();
    py::object held = py::reinterpret_borrow<py::object>(kept);
    if (PyDict_DelItemString(info.ptr(), key) < 0) throw py::error_already_set();
    --pending;
    return held;
}

// The refusal the connection holds, taken off it (None where it holds none).
py::object take_unread(py::handle conn) { return take_held(conn, kUnreadKey, unread_pending); }

void defer_unread(py::handle conn, py::handle table) {
    py::object info = sup::getattr(conn, "info");
    if (!PyDict_Check(info.ptr())) return;
    if (PyDict_SetItemString(info.ptr(), kUnreadKey, table.ptr()) < 0) throw py::error_already_set();
    ++unread_pending;
}

void forget(py::handle holder, const char *key) {
    py::object info = sup::getattr(holder, "info");
    if (!PyDict_Check(info.ptr())) return;
    if (PyDict_DelItemString(info.ptr(), key) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

bool contains_name(py::handle names, py::handle name) {
    int found = PySet_Contains(names.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The session whose transaction runs on this connection, None for a bare one.
py::object session_of(py::handle conn) {
    py::object held = sup::getattr(conn, "info");
    if (!PyDict_Check(held.ptr())) return py::none();
    PyObject *ref = PyDict_GetItemString(held.ptr(), kSessionKey);  // borrowed
    if (!ref) return py::none();
    py::object session = py::reinterpret_borrow<py::object>(ref)();
    if (session.is_none() || !sup::truthy(session.attr("in_transaction")())) return py::none();
    return session;
}

// The "id" a statement's row gives (its own values, then those given beside
// them), None where it gives none it can read.
py::object row_get_id(py::handle row, py::handle param_row) {
    for (py::handle from : {row, param_row}) {
        if (from.is_none() || !PyDict_Check(from.ptr())) continue;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(from.ptr(), &pos, &key, &value)) {
            if (!sup::str_eq(written::key_name(key), "id")) continue;
            py::object plain;
            if (written::plain_value(value, from.is(row) ? param_row : py::handle(py::none()), plain)) return plain;
        }
    }
    return py::none();
}

// Whether a flush of the session is under way (a bulk write, which the
// session also runs as flushing, is not one).
bool flushing(py::handle session) {
    py::object info = sup::getattr(session, "info");
    return PyDict_Check(info.ptr()) && PyDict_GetItemString(info.ptr(), kFlushKey) != nullptr;
}

// An upsert's SET naming the value the row would have been inserted with
// (excluded.<the same column>): judged with the inserted rows.
bool inserted_value(py::handle value, py::handle name) {
    py::object table = sup::getattr_or_none(value, "table");
    if (table.is_none() || !sup::str_eq(sup::getattr_or_none(table, "name"), "excluded")) return false;
    return sup::equals(sup::getattr_or_none(value, "key"), name);
}

py::object dbapi_of(py::handle conn) {
    py::object fairy = sup::getattr_or_none(conn, "connection");
    return fairy.is_none() ? fairy : sup::getattr_or_none(fairy, "dbapi_connection");
}

// Whether the connection runs each statement in its own transaction (an
// AUTOCOMMIT isolation level): it has no transaction block to take a lock in.
// pysqlite's connection in autocommit has no isolation level, and is outside
// a transaction until one is begun on it.
bool autocommitting(py::handle conn) {
    py::object dbapi = dbapi_of(conn);
    if (dbapi.is_none()) return false;
    if (sup::str_eq(sup::getattr(sup::getattr(conn, "dialect"), "name"), "sqlite"))
        return sup::getattr_or_none(dbapi, "isolation_level").is_none() &&
               !sup::truthy(sup::getattr_or_none(dbapi, "in_transaction"));
    return sup::truthy(sup::getattr_or_none(dbapi, "autocommit"));
}

// The driver's autocommit flag set (psycopg2's); pysqlite's connection keeps
// none: with no isolation level it is back in autocommit once the
// transaction begun on it ends.
void set_autocommit(py::handle dbapi, bool on) {
    if (PyBool_Check(sup::getattr_or_none(dbapi, "autocommit").ptr())) sup::setattr(dbapi, "autocommit", py::bool_(on));
}

// --- an autocommit statement's own transaction

// The driver leaves autocommit for the statement, so the lock, the gate's
// reads and the statement run in one transaction it knows of (a BEGIN sent
// by hand is one it does not: its commit and rollback would pass it by and
// leave it open; pysqlite, with no isolation level, knows the BEGIN
// IMMEDIATE the unit takes its lock by, and its commit and rollback end it).
void open_unit(py::handle conn) { set_autocommit(dbapi_of(conn), false); }

// Commits the unit's transaction (`commit`) or rolls it back, and gives the
// connection its autocommit back. `quiet`: on the way out of a refusal or a
// failure, whose report a rollback failing in its turn does not replace.
void end_unit(py::handle conn, bool commit, bool quiet) {
    py::object dbapi = dbapi_of(conn);
    if (dbapi.is_none()) return;
    try {
        sup::call_method(dbapi, commit ? "commit" : "rollback");
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        // a commit the database refused ends the transaction all the same
        try {
            set_autocommit(dbapi, true);
        } catch (py::error_already_set &again) {
            if (!sup::is_ordinary(again)) throw;
        }
        if (quiet) return;
        throw;
    }
    set_autocommit(dbapi, true);
}

// The id an UPDATE or DELETE reaches first, for the refusal's text.
py::object first_reached_id(py::handle conn, const written::Statement &s, py::handle stmt) {
    try {
        py::object reach = st.sqlalchemy.attr("select")(s.table.attr("c").attr("id")).attr("limit")(1);
        py::object where = sup::getattr_or_none(stmt, "whereclause");
        if (!where.is_none()) reach = reach.attr("where")(where);
        py::object params = py::dict();
        if (!s.param_rows.empty() && PyDict_Check(s.param_rows[0].ptr())) params = s.param_rows[0];
        return conn.attr("execute")(reach, params).attr("scalar")();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
}

// The distinct values of `column` of the rows an UPDATE reaches, read in
// its own transaction before it runs, by the statement's own WHERE
// (`params`: the parameter row its WHERE reads). A WHERE the database does
// not answer leaves the rows unknown. On PostgreSQL the rows are locked as
// they are read, as the statement would lock them: a session writing the
// other column of one of them is waited for, and its value read; and the
// table is closed to other writers first (lock_and_judge), so that no row
// comes into the WHERE's reach between the read and the statement's own
// snapshot (READ COMMITTED takes a new one for each statement).
struct Unreached {};

// On SQLite, the write lock the update would take, taken before the gate's
// read: pysqlite opens its transaction only at the first write, so the read
// would run outside it and another connection could commit a row's other
// column between the read and the update. A connection in autocommit
// (isolation_level None) opens none: its statement's unit took the lock
// (lock_and_judge). A database another writer holds answers as the update
// itself would ("database is locked").
void hold_sqlite_write_lock(py::handle conn) {
    if (!sup::str_eq(sup::getattr(sup::getattr(conn, "dialect"), "name"), "sqlite")) return;
    py::object dbapi = dbapi_of(conn);
    if (dbapi.is_none() || sup::truthy(sup::getattr_or_none(dbapi, "in_transaction")) ||
        sup::getattr_or_none(dbapi, "isolation_level").is_none())
        return;
    conn.attr("exec_driver_sql")("BEGIN IMMEDIATE");
}

py::object reached_values(py::handle conn, const written::Statement &s, py::handle stmt, py::handle params,
                          const char *column) {
    hold_sqlite_write_lock(conn);
    try {
        bool locks = sup::str_eq(sup::getattr(sup::getattr(conn, "dialect"), "name"), "postgresql");
        py::object reach = st.sqlalchemy.attr("select")(s.table.attr("c").attr(column));
        py::object where = sup::getattr_or_none(stmt, "whereclause");
        if (!where.is_none()) reach = reach.attr("where")(where);
        // (PostgreSQL locks no rows of a DISTINCT: the values are told apart here)
        reach = locks ? reach.attr("with_for_update")("of"_a = s.table) : reach.attr("distinct")();
        py::set seen;
        py::list out;
        for (py::handle value : conn.attr("execute")(reach, params).attr("scalars")()) {
            if (locks && seen.contains(value)) continue;
            if (locks) seen.add(value);
            out.append(value);
        }
        return out;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        throw Unreached();
    }
}

// The patient ids of the rows an UPDATE reaches.
py::list reached_patient_ids(py::handle conn, const written::Statement &s, py::handle stmt, py::handle params) {
    py::list out;
    for (py::handle pid : reached_values(conn, s, stmt, params, "patient_id")) {
        py::object id = sup::int_or_none(pid);
        if (!id.is_none()) out.append(id);
    }
    return out;
}

// The rows the statement writes, judged (after the lock, where one is taken).
void judge_rows(py::handle conn, written::Statement &s, py::handle stmt, py::handle multiparams, py::handle params,
                py::handle session, bool rows, bool edit, bool by_id);
py::object lock_and_judge(py::handle conn, written::Statement &s, py::handle stmt, py::handle multiparams,
                          py::handle params, py::handle session, bool rows, bool edit, bool by_id, bool lock,
                          bool unit, const std::function<bool(py::handle)> &rewritable);

// Whether an UPDATE of table `name` writes one of its patient id columns (a
// family link's two sides included), read from its own rows: an update
// leaving them alone moves no row to another chart.
bool writes_patient_ids(py::handle name, py::handle stmt, py::handle multiparams, py::handle params) {
    py::object columns = restore::patient_id_columns(name);
    if (PySet_GET_SIZE(columns.ptr()) == 0) return false;
    written::Statement probe = written::head(stmt);
    written::read_rows(probe, multiparams, params, stmt);
    bool writes = false;
    written::for_each_row(probe, [&](py::handle row, py::handle, bool) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (!writes && PyDict_Next(row.ptr(), &pos, &key, &value)) {
            py::object column = written::key_name(key);
            writes = PyUnicode_Check(column.ptr()) && contains_name(columns, column);
        }
    });
    return writes;
}

// Whether an upsert into table `name` gives one of its patient id columns
// in its DO UPDATE SET: the row it runs into may be moved to another chart.
bool upsert_sets_patient_ids(py::handle name, py::handle stmt) {
    py::object clause = sup::getattr_or_none(stmt, "_post_values_clause");
    py::object pairs = sup::getattr_or_none(clause, "update_values_to_set");
    if (pairs.is_none()) return false;
    py::object columns = restore::patient_id_columns(name);
    for (py::handle pair : pairs) {
        py::object column = written::key_name(pair[py::int_(0)]);
        if (PyUnicode_Check(column.ptr()) && contains_name(columns, column)) return true;
    }
    return false;
}

}  // namespace

namespace {

py::set reached_row_ids(py::handle conn, const written::Statement &s, py::handle stmt, py::set *texts = nullptr);

// An UPDATE of the patient table writing a merge mark, a merge link or a uid
// (restore::writes_identity_of_patient): on PostgreSQL the patients its
// WHERE reaches are locked FOR UPDATE before it runs, as a flush writing
// them locks its patient (restore::lock_patients_for_identity), so that a
// save moving a row onto one of them is waited for and reads what it wrote.
// A connection in autocommit has no transaction to hold the lock in.
void lock_patients_it_marks(py::handle conn, py::handle stmt, py::handle multiparams, py::handle params) {
    if (!sup::str_eq(sup::getattr(sup::getattr(conn, "dialect"), "name"), "postgresql") || autocommitting(conn))
        return;
    written::Statement probe = written::head(stmt);
    written::read_rows(probe, multiparams, params, stmt);
    py::set written_names;
    written::for_each_row(probe, [&](py::handle row, py::handle param_row, bool upsert_set) {
        if (upsert_set) return;
        for (py::handle mapping : {row, param_row}) {
            if (mapping.is_none() || !PyDict_Check(mapping.ptr())) continue;
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
                py::object column = written::key_name(key);
                if (PyUnicode_Check(column.ptr())) written_names.add(column);
            }
        }
    });
    if (restore::writes_identity_of_patient(written_names)) reached_row_ids(conn, probe, stmt);
}

py::list conflict_columns(const written::Statement &s, py::handle stmt);

// An upsert into the patient table whose DO UPDATE SET writes a merge mark,
// a merge link or a uid: on PostgreSQL the rows it runs into (read by its
// conflict target and the inserted values) are locked FOR UPDATE before it
// runs, as an UPDATE writing them locks its rows; where the gate cannot tell
// which rows, the table is taken (EXCLUSIVE: a move reading its patients
// FOR KEY SHARE waits for its end).
void lock_patients_an_upsert_marks(py::handle conn, py::handle stmt, py::handle multiparams, py::handle params) {
    if (!sup::str_eq(sup::getattr(sup::getattr(conn, "dialect"), "name"), "postgresql") || autocommitting(conn))
        return;
    written::Statement probe = written::head(stmt);
    written::read_rows(probe, multiparams, params, stmt);
    if (probe.upsert_set.is_none() || !PyDict_Check(probe.upsert_set.ptr())) return;
    py::set set_names;
    for (auto item : py::reinterpret_borrow<py::dict>(probe.upsert_set)) {
        py::object column = written::key_name(item.first);
        if (PyUnicode_Check(column.ptr())) set_names.add(column);
    }
    if (!restore::writes_identity_of_patient(set_names)) return;
    py::list targets = conflict_columns(probe, stmt);
    bool known = py::len(targets) > 0;
    py::list reaches;
    written::for_each_row(probe, [&](py::handle row, py::handle param_row, bool upsert_set) {
        if (upsert_set || !known) return;
        py::object reach = st.sqlalchemy.attr("select")(probe.table.attr("c").attr("id"));
        for (py::handle column : targets) {
            if (column.is_none()) {
                known = false;
                return;
            }
            py::object key = sup::getattr(column, "key"), plain;
            bool found = false;
            for (py::handle mapping : {row, param_row}) {
                if (found || mapping.is_none() || !PyDict_Check(mapping.ptr())) continue;
                PyObject *name, *value;
                Py_ssize_t pos = 0;
                while (!found && PyDict_Next(mapping.ptr(), &pos, &name, &value))
                    if (sup::equals(written::key_name(name), key)) {
                        found = true;
                        if (!written::plain_value(value, mapping.is(row) ? param_row : py::none(), plain)) {
                            known = false;
                            return;
                        }
                    }
            }
            if (!found || plain.is_none()) return;  // no value or NULL: a new row, running into none
            reach = reach.attr("where")(column.attr("__eq__")(plain));
        }
        reaches.append(reach.attr("with_for_update")("of"_a = probe.table));
    });
    if (!known) {
        py::object preparer = sup::getattr(sup::getattr(conn, "dialect"), "identifier_preparer");
        conn.attr("exec_driver_sql")("LOCK TABLE " + sup::utf8(preparer.attr("format_table")(probe.table)) +
                                     " IN EXCLUSIVE MODE");
        return;
    }
    for (py::handle reach : reaches) conn.attr("execute")(reach);
}

}  // namespace

// Whether a connection is one of the clinic's database (app.db.engine, or
// another engine on its URL): another database of the process (a reporting
// copy, a previous program's data being imported) with tables of the same
// names is not the clinic's to judge.
bool clinic_database(py::handle conn) {
    py::object engine = sup::getattr_or_none(conn, "engine");
    py::object clinic = sup::getattr_or_none(st.app_db.obj(), "engine");
    if (engine.is(clinic)) return true;
    if (engine.is_none() || clinic.is_none()) return false;
    return sup::equals(sup::getattr_or_none(engine, "url"), sup::getattr_or_none(clinic, "url"));
}

// SQL text (a string, on the legacy exec_driver_sql) and SELECTs, SQLAlchemy's
// and SQLModel's: told by their exact type, before any attribute is read (a
// subclass of theirs may be anything, and is read as every other statement).
bool writes_no_table(py::handle stmt) {
    PyObject *kind = reinterpret_cast<PyObject *>(Py_TYPE(stmt.ptr()));
    return kind == reinterpret_cast<PyObject *>(&PyUnicode_Type) || kind == st.text_clause.ptr() ||
           kind == st.model_scalar_select.ptr() || kind == st.select_statement.ptr() || kind == st.model_select.ptr();
}

namespace {

// The values an IN list given its values when the statement ran (an
// expanding parameter named `key`) runs with, None where the context
// expanded none of that name: the context replaced its parameter in `given`
// (its parameter row) by one for each value, in order (each of a tuple's
// values one: its values are put back in tuples of the tuple's size).
py::object expanded_value(py::handle context, py::handle compiled, py::handle given, py::handle key) {
    py::object expanded = sup::getattr_or_none(context, "_expanded_parameters");
    if (!sup::truthy(expanded)) return py::none();
    py::object names = expanded.attr("get")(key);
    if (names.is_none()) return names;
    py::list flat;
    for (py::handle name : names) flat.append(given[name]);
    py::object type = sup::getattr_or_none(sup::getattr(compiled, "binds").attr("get")(key), "type");
    if (!sup::truthy(sup::getattr_or_none(type, "_is_tuple_type"))) return flat;
    Py_ssize_t size = static_cast<Py_ssize_t>(py::len(sup::getattr(type, "types")));
    py::list tuples;
    for (Py_ssize_t i = 0; size > 0 && i + size <= static_cast<Py_ssize_t>(py::len(flat)); i += size)
        tuples.append(py::tuple(flat[py::slice(i, i + size, 1)]));
    return tuples;
}

// The parameters the statement was given, as a before-execute listener
// reads them ([] and its one row, its rows and {}, or [] and {}): each
// row's values of the keys it was compiled for, as the context holds them
// (an IN list given its values as it ran, which the context expanded, as
// it was given: expanded_value). A statement its caller compiled and
// executed as compiled (`as_compiled`) was compiled for no keys, and may be
// given values all the same (Connection.execute(compiled, {"id_1": 62})):
// each value a row gives one of its parameters other than the compiled
// statement's own, under that parameter's name.
std::pair<py::object, py::object> given_parameters(py::handle context, py::handle compiled, bool as_compiled) {
    py::object keys = sup::getattr_or_none(compiled, "column_keys");
    py::object own = py::none();
    if (!sup::truthy(keys) && as_compiled && !compiled.is_none()) {
        keys = py::list(sup::getattr(compiled, "bind_names").attr("values")());
        own = compiled.attr("construct_params")("_check"_a = false, "escape_names"_a = false);
    }
    py::list rows;
    if (sup::truthy(keys)) {
        py::object all = sup::getattr(context, "compiled_parameters");
        for (py::handle given : all) {
            py::dict row;
            for (py::handle key : keys) {
                py::object value;
                if (PyDict_Contains(given.ptr(), key.ptr()) == 1) {
                    value = given[key];
                } else {
                    value = expanded_value(context, compiled, given, key);
                    if (value.is_none()) continue;
                }
                if (!own.is_none() && PyDict_Contains(own.ptr(), key.ptr()) == 1) {
                    int same = PyObject_RichCompareBool(own[key].ptr(), value.ptr(), Py_EQ);
                    if (same < 0) PyErr_Clear();  // (told apart: read as given)
                    if (same == 1) continue;
                }
                row[key] = value;
            }
            if (!own.is_none() && row.empty() && py::len(all) == 1) continue;  // its own values alone
            rows.append(row);
        }
    }
    if (py::len(rows) == 1) return {py::list(), rows[0]};
    if (py::len(rows) > 1) return {rows, py::dict()};
    return {py::list(), py::dict()};
}

py::list bind_names_of(py::handle compiled) {
    py::list out;
    for (py::handle name : sup::getattr(sup::getattr(compiled, "bind_names"), "values")()) out.append(name);
    out.attr("sort")();
    return out;
}

// `what` compiled as the context's statement was, with `how` (compile_kwargs),
// its schema translated as the context translates it (a schema_translate_map).
py::object compiled_as(py::handle context, py::handle compiled, py::handle what, py::handle how) {
    py::dict kw("dialect"_a = sup::getattr(context, "dialect"),
                "column_keys"_a = sup::getattr_or_none(compiled, "column_keys"),
                "for_executemany"_a = sup::getattr(context, "executemany"), "compile_kwargs"_a = how);
    // (set by key: the translation's two arguments go only where the
    // context's statement was compiled with a map, so that one compiled
    // without is compiled again exactly as it was)
    py::object map = sup::getattr_or_none(compiled, "schema_translate_map");
    if (sup::truthy(map)) {
        kw["schema_translate_map"] = py::dict(map);  // (a copy: its rendering writes in it)
        kw["render_schema_translate"] = true;
    }
    return what.attr("compile")(**kw);
}

// The text `fresh` (compiled by compiled_as) runs as: its IN lists expanded
// with the values `row` gives them (its own where it gives none), as the
// context expands them when it runs.
py::object text_as_run(py::handle fresh, py::handle row) {
    if (!sup::truthy(sup::getattr_or_none(fresh, "post_compile_params")) &&
        !sup::truthy(sup::getattr_or_none(fresh, "literal_execute_params")))
        return sup::getattr(fresh, "string");
    py::object values = fresh.attr("construct_params")(row, "escape_names"_a = false);
    return sup::getattr(fresh.attr("_process_parameters_for_postcompile")(values), n_statement);
}

// Whether the table the statement writes is the one the gate reads, locks
// and keeps it to, where the context translates its schema: the gate's own
// reads are translated as its connection translates them. Named alike they
// are; named otherwise ("public.prescription" where the gate reads
// "prescription") the database tells.
bool writes_the_table_read(py::handle conn, py::handle compiled, const written::Statement &s) {
    py::object map = sup::getattr_or_none(compiled, "schema_translate_map");
    py::object schema = sup::getattr_or_none(s.table, "schema");
    if (!sup::truthy(map) || !sup::truthy(map.attr("__contains__")(schema))) return true;
    py::object dialect = sup::getattr(conn, "dialect");
    auto translated = [&](py::handle by) -> py::object {
        if (!sup::truthy(by) || !sup::truthy(by.attr("__contains__")(schema)))
            return py::reinterpret_borrow<py::object>(schema);
        py::object to = by[schema];
        return to.is_none() ? sup::getattr_or_none(dialect, "default_schema_name") : to;
    };
    py::object written = translated(map);
    py::object read = translated(conn.attr("get_execution_options")().attr("get")("schema_translate_map"));
    if (sup::equals(written, read)) return true;
    py::object preparer = sup::getattr(dialect, "identifier_preparer");
    auto name = [&](py::handle in) -> py::object {
        py::object table = preparer.attr("quote")(sup::getattr(s.table, "name"));
        return in.is_none() ? table : py::object(preparer.attr("quote_schema")(in) + py::str(".") + table);
    };
    py::object same = conn.attr("execute")(st.sqlalchemy.attr("text")("SELECT to_regclass(:a) = to_regclass(:b)"),
                                           py::dict("a"_a = name(written), "b"_a = name(read)));
    return sup::truthy(same.attr("scalar")());
}

// How a statement kept to the rows it reaches runs in place of the cursor's
// text `statement`: `stmt` compiled so that it gives the text the context
// made of it, and `kept` (stmt kept to rows, which adds no parameter)
// compiles alike, with the parameters the cursor was given (their names
// the same) and `row` (the values they were given: given_parameters). It is
// compiled as the context compiled it ({}: its IN lists expanded with the
// values they run with, its schema translated as the context translates
// it), its values written in the text (a statement its caller compiled
// so), or its IN lists expanded with their own values (its caller compiled
// it so). A listener may have written text before and after the context's
// (before_cursor_execute with retval=True: a comment naming the program,
// say): kept around the rewritten text. Answered: (how, the parameters'
// names, the text before, the text after).
// None where it cannot be rewritten: it then keeps other writers out
// (lock_and_judge). That is so where the cursor's text is no text the gate
// can compile again, for it cannot know what its statement kept to rows
// would have been: a listener's text that is not the context's with text
// around it, positional parameters (whose order a kept statement's text
// may change), a schema translated to a table other than the one the gate
// reads. For those the stronger lock is the safe form: asked for before
// the gate reads, it keeps every row out of the reach from the read to the
// statement's end, where a text the gate guessed could write rows it never
// judged or leave rows reached unwritten. (Two sessions asking for it over
// the ordinary lock a write of their own took before meet in a deadlock,
// which the database ends by failing one: the statement fails, nothing of
// it written, and no row is written unjudged.)
py::object compile_arguments(py::handle conn, py::handle context, py::handle compiled, py::handle statement,
                             py::handle stmt, py::handle kept, py::handle row, const written::Statement &s) {
    if (compiled.is_none() || sup::truthy(sup::getattr_or_none(compiled, "positional"))) return py::none();
    py::object made = sup::getattr_or_none(context, n_statement);  // the context's text, before any listener's
    if (!PyUnicode_Check(made.ptr()) || !PyUnicode_Check(statement.ptr())) return py::none();
    Py_ssize_t length = PyUnicode_GetLength(statement.ptr()), own = PyUnicode_GetLength(made.ptr());
    Py_ssize_t at = PyUnicode_Find(statement.ptr(), made.ptr(), 0, length, 1);
    if (at == -2) throw py::error_already_set();
    if (at < 0 || PyUnicode_Find(statement.ptr(), made.ptr(), at + 1, length, 1) != -1) return py::none();
    py::object before = statement[py::slice(0, at, 1)], after = statement[py::slice(at + own, length, 1)];
    if (!writes_the_table_read(conn, compiled, s)) return py::none();
    for (const char *flag : {"", "literal_binds", "render_postcompile"}) {
        py::dict how;
        if (*flag) how[flag] = true;
        try {
            // (the context's own compiled statement where it is the text: no IN list, no schema translated)
            bool as_compiled = !*flag && sup::equals(sup::getattr_or_none(compiled, "string"), made);
            py::object probe = as_compiled ? py::reinterpret_borrow<py::object>(compiled)
                                           : compiled_as(context, compiled, stmt, how);
            if (!as_compiled && !sup::equals(text_as_run(probe, row), made)) continue;
            py::list names = bind_names_of(probe);
            py::object alike = compiled_as(context, compiled, kept, how);
            if (!sup::equals(bind_names_of(alike), names)) continue;
            text_as_run(alike, row);  // (its text made, as it will be once kept to the rows read)
            return py::make_tuple(how, names, before, after);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;  // (a value with no literal form, an IN list given no values)
        }
    }
    return py::none();
}

// The text of `run` (the statement kept to the rows read) compiled as
// compile_arguments answered (`found`), None where its parameters differ
// from those of its probe.
py::object rewritten_text(py::handle context, py::handle compiled, py::handle run, py::handle found,
                          py::handle row) {
    py::object fresh = compiled_as(context, compiled, run, found[py::int_(0)]);
    if (!sup::equals(bind_names_of(fresh), found[py::int_(1)])) return py::none();
    py::object before = found[py::int_(2)], after = found[py::int_(3)];
    return before + text_as_run(fresh, row) + after;
}

// The table closed to other writers to the statement's transaction's end
// (SHARE ROW EXCLUSIVE, which no two sessions hold at once): no row comes
// into its WHERE's reach after the gate read it.
void keep_other_writers_out(py::handle conn, const written::Statement &s) {
    py::object preparer = sup::getattr(sup::getattr(conn, "dialect"), "identifier_preparer");
    conn.attr("exec_driver_sql")("LOCK TABLE " + sup::utf8(preparer.attr("format_table")(s.table)) +
                                 " IN SHARE ROW EXCLUSIVE MODE");
}

// A refusal of an unread patient the judgment left on the connection.
void refuse_any_unread(py::handle conn) {
    py::object table = take_unread(conn);
    if (!table.is_none()) restore::refuse_unread_patient(table);
}

}  // namespace

bool judge_patient_statement(py::handle context, py::handle statement, py::handle parameters,
                             const sup::CursorRun &run) {
    py::object stmt = sup::getattr_or_none(context, n_invoked_statement);
    // a statement compiled by its caller and executed as compiled
    // (Connection.execute(stmt.compile(engine))): the context names no
    // invoked statement, its compiled one is the statement
    if (stmt.is_none()) stmt = sup::getattr_or_none(sup::getattr_or_none(context, n_compiled), n_statement);
    if (stmt.is_none() || writes_no_table(stmt)) return false;
    // the table's name first: any other statement reads no more
    PyObject *table = PyObject_GetAttrString(stmt.ptr(), "table");
    if (!table) {
        PyErr_Clear();  // no DML: a select, a DDL element
        return false;
    }
    PyObject *name = PyObject_GetAttrString(table, "name");
    Py_DECREF(table);
    if (!name) {
        PyErr_Clear();
        return false;
    }
    py::object table_name = py::reinterpret_steal<py::object>(name);
    if (!st.patient_tables) st.patient_tables.set(restore::patient_table_names());
    if (!PyUnicode_Check(table_name.ptr()) || !contains_name(st.patient_tables.get(), table_name)) return false;
    written::Statement s = written::head(stmt);
    if (!s.insert && !s.update && !s.remove) return false;
    py::object conn = sup::getattr(context, "root_connection");
    if (!clinic_database(conn)) return false;
    py::object compiled = sup::getattr_or_none(context, n_compiled);
    auto [multiparams, params] =
        given_parameters(context, compiled, sup::getattr_or_none(context, n_invoked_statement).is_none());
    py::object session = session_of(conn);
    // the flush check's own to judge: a flush's statements, which the ORM
    // runs with its mapper's compiled cache (a statement a listener runs
    // inside the flush writes rows the flush check does not see). On a
    // connection in autocommit the flush check's reads and the statement
    // share no transaction (a restore may commit between them): its
    // statements are judged here as well, after the lock.
    py::object execution_options = sup::getattr_or_none(context, "execution_options");
    if (!session.is_none() && flushing(session) && !execution_options.is_none() &&
        sup::truthy(execution_options.attr("__contains__")("compiled_cache")) && !autocommitting(conn))
        return false;
    if (s.update && sup::str_eq(s.name, "patient")) lock_patients_it_marks(conn, stmt, multiparams, params);
    if (s.insert && sup::str_eq(s.name, "patient")) lock_patients_an_upsert_marks(conn, stmt, multiparams, params);
    bool rows = (s.insert || s.update) && contains_name(restore::uid_table_names(), s.name);
    bool edit = (s.update || s.remove) && !session.is_none();
    // new rows naming their patient by id alone: judged by their session's age
    bool by_id = s.insert && !rows && !session.is_none();
    // an update on a bare connection of a table naming its patient by id
    // alone: judged where it writes a patient id (a move onto a merged
    // chart), its table's lock taken first as for every statement judged:
    // the patients' rows it holds come after that lock, so that a restore
    // (which locks the patient table with this one, then rewrites patients)
    // waits for it instead of deadlocking with it
    if (!rows && !edit && !by_id && !(s.update && writes_patient_ids(s.name, stmt, multiparams, params)) &&
        !(s.insert && upsert_sets_patient_ids(s.name, stmt)))
        return false;
    bool lock = sup::str_eq(sup::getattr(sup::getattr(conn, "dialect"), "name"), "postgresql");
    if (autocommitting(conn)) {  // on SQLite too
        // the lock, the gate's reads and the statement in one transaction,
        // committed once the statement ran (as autocommit would) and rolled
        // back when it is refused or fails
        open_unit(conn);
        lock_and_judge(conn, s, stmt, multiparams, params, session, rows, edit, by_id, lock, true,
                       [](py::handle) { return false; });
        try {
            refuse_any_unread(conn);
            run(statement, parameters);
        } catch (...) {
            end_unit(conn, false, true);
            throw;
        }
        // a commit the database refuses, or loses the server at, is the
        // statement's failure (SQLAlchemy's error, a lost connection discarded)
        end_unit(conn, true, false);
        return true;
    }
    // how a statement kept to the rows it reaches is compiled (compile_arguments): read (before
    // the lock) only for one judged by its reach
    py::object found = py::none();
    auto rewritable = [&, &given = params](py::handle probe) {
        found = compile_arguments(conn, context, compiled, statement, stmt, probe, given, s);
        return !found.is_none();
    };
    py::object kept = lock_and_judge(conn, s, stmt, multiparams, params, session, rows, edit, by_id, lock, false,
                                     rewritable);
    refuse_any_unread(conn);
    if (kept.is(stmt)) return false;
    py::object text = rewritten_text(context, compiled, kept, found, params);
    if (text.is_none()) {  // not compiled alike: other writers kept out instead
        keep_other_writers_out(conn, s);
        return false;
    }
    run(text, parameters);
    return true;
}

namespace {

// Whether an UPDATE of a table of uids writes, in some row, a patient id or
// a uid without the other: judged by the rows its WHERE reaches.
bool judged_by_its_reach(const written::Statement &s, bool rows) {
    if (!s.update || !rows) return false;
    bool alone = false;
    written::for_each_row(s, [&](py::handle row, py::handle param_row, bool upsert_set) {
        if (alone || upsert_set) return;
        bool id = false, uid = false;
        for (py::handle mapping : {row, param_row}) {
            if (mapping.is_none() || !PyDict_Check(mapping.ptr())) continue;
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
                py::object name = written::key_name(key);
                id = id || sup::str_eq(name, "patient_id");
                uid = uid || sup::str_eq(name, "patient_uid");
            }
        }
        alone = id != uid;
    });
    return alone;
}

// The ids of the rows an UPDATE's WHERE reaches, for each of its parameter
// rows, read and locked (FOR UPDATE, as the statement would lock them)
// before the gate's judgment reads them: no other session changes or
// removes one of them until this transaction ends. `texts`, where given,
// is given each one's text as the database writes it (CAST(id AS TEXT)).
py::set reached_row_ids(py::handle conn, const written::Statement &s, py::handle stmt, py::set *texts) {
    py::object id = s.table.attr("c").attr("id");
    py::object reach = texts ? st.sqlalchemy.attr("select")(id, st.sqlalchemy.attr("cast")(id, st.sqlalchemy.attr("Text")))
                             : st.sqlalchemy.attr("select")(id);
    py::object where = sup::getattr_or_none(stmt, "whereclause");
    if (!where.is_none()) reach = reach.attr("where")(where);
    reach = reach.attr("with_for_update")("of"_a = s.table);
    py::list where_params;
    written::for_each_row(s, [&](py::handle row, py::handle param_row, bool upsert_set) {
        if (upsert_set) return;
        where_params.append(!param_row.is_none() && PyDict_Check(param_row.ptr())
                                ? py::reinterpret_borrow<py::object>(param_row)
                            : row.is(s.inline_values) ? py::object(py::dict())
                                                      : py::reinterpret_borrow<py::object>(row));
    });
    py::set ids;
    for (py::handle one : where_params)
        for (py::handle reached : conn.attr("execute")(reach, one)) {
            ids.add(reached[py::int_(0)]);
            if (texts) texts->add(reached[py::int_(1)]);
        }
    return ids;
}

// A text as a PostgreSQL string constant (E'...', read alike whatever
// standard_conforming_strings says): a kept statement runs on PostgreSQL
// alone.
py::object string_constant(py::handle text) {
    std::string out = "E'";
    for (char ch : sup::utf8(text)) {
        if (ch == '\'' || ch == '\\') out += ch;
        out += ch;
    }
    return sup::text(out + "'");
}

// The UPDATE kept to the rows `ids` (its WHERE, and their ids): a row saved
// or moved into its reach after the gate read it is left as it was saved,
// as if this statement had run first. Its ids are written in the text (an
// executemany's parameter rows share them, and it adds no parameter): as
// numbers, or where one is no number (a table whose ids are not integers,
// or read through a type giving them as something else), by the text the
// database writes each (`texts`: id's CAST AS TEXT, which any id has).
// Reaching no row it is kept to "id IN (NULL)", never to a constant
// false: SQLAlchemy folds "... AND false" to "false", dropping the WHERE's
// parameters; the text is then not the statement's own, and the fallback's
// stronger lock, asked for over the one held, deadlocks two sessions doing
// the same (two permanent deletions at once).
py::object kept_to(py::handle stmt, const written::Statement &s, py::handle ids, py::handle texts) {
    py::object id_column = s.table.attr("c").attr("id");
    py::object literal = st.sqlalchemy.attr("literal_column");
    if (py::len(ids) == 0) return stmt.attr("where")(id_column.attr("in_")(py::make_tuple(literal("NULL"))));
    bool numbers = true;
    for (py::handle id : ids) numbers = numbers && PyLong_Check(id.ptr()) && !PyBool_Check(id.ptr());
    py::list written_ids;
    if (numbers) {
        for (py::handle id : py::reinterpret_steal<py::list>(sup::check(PySequence_List(ids.ptr()))))
            written_ids.append(literal(sup::to_str(id)));
        return stmt.attr("where")(id_column.attr("in_")(written_ids));
    }
    for (py::handle text : py::reinterpret_steal<py::list>(sup::check(PySequence_List(texts.ptr()))))
        written_ids.append(literal(string_constant(text)));
    py::object as_text = st.sqlalchemy.attr("cast")(id_column, st.sqlalchemy.attr("Text"));
    return stmt.attr("where")(as_text.attr("in_")(written_ids));
}

// The statement's own lock where `lock` (in `unit` where one is given; on
// SQLite a unit takes the database's write lock), then its rows judged; the
// statement to run is answered (`stmt`, or one judged by the rows its WHERE
// reaches kept to the rows read).
py::object lock_and_judge(py::handle conn, written::Statement &s, py::handle stmt, py::handle multiparams,
                          py::handle params, py::handle session, bool rows, bool edit, bool by_id, bool lock,
                          bool unit, const std::function<bool(py::handle)> &rewritable) {
    py::object run = py::reinterpret_borrow<py::object>(stmt);
    try {
        written::read_rows(s, multiparams, params, stmt);
        if (lock) {
            // the statement's own lock, taken first: a restore holding the
            // table is waited for, and what it wrote is what the gate reads.
            // One judged by the rows its WHERE reaches must write no row
            // saved or moved into that reach after the gate's read: it is
            // kept to the rows read (locked as they are read). An autocommit
            // statement's unit, or a statement whose cursor's text the gate
            // cannot compile again (compile_arguments), is not rewritten: it keeps other
            // writers out to its end (SHARE ROW EXCLUSIVE, which no two
            // sessions hold at once; a unit's transaction is its own, and
            // holds no lock of the table before this one)
            bool reach = judged_by_its_reach(s, rows);
            // (whether it can be rewritten is known before its lock: a stronger one asked for
            // over the one held would deadlock two sessions doing the same)
            bool kept = reach && !unit && sup::truthy(s.table.attr("c").attr("__contains__")("id")) &&
                        rewritable(kept_to(stmt, s, py::set(), py::set()));
            py::object preparer = sup::getattr(sup::getattr(conn, "dialect"), "identifier_preparer");
            conn.attr("exec_driver_sql")("LOCK TABLE " + sup::utf8(preparer.attr("format_table")(s.table)) +
                                         (reach && !kept ? " IN SHARE ROW EXCLUSIVE MODE" : " IN ROW EXCLUSIVE MODE"));
            if (kept) {
                py::set texts;
                py::set ids = reached_row_ids(conn, s, stmt, &texts);
                run = kept_to(stmt, s, ids, texts);
            }
        } else if (unit) {
            // pysqlite in autocommit: the write lock before the gate's reads,
            // the statement in the same transaction
            conn.attr("exec_driver_sql")("BEGIN IMMEDIATE");
        }
        judge_rows(conn, s, stmt, multiparams, params, session, rows, edit, by_id);
    } catch (...) {
        // refused: nothing of it runs (the server lost, at the lock say: gone
        // with its connection)
        if (unit && !sup::truthy(sup::getattr_or_none(conn, "invalidated"))) end_unit(conn, false, true);
        throw;
    }
    return run;
}

// Whether one of the patients `ids` is merged (restore::any_patient_merged,
// which holds them to the statement's transaction's end), on SQLite under
// the database's write lock, taken before the read: whoever marks a chart
// merged locks its row first (restore::lock_patients_for_identity), so a
// merge under way is waited for and its mark read, and one started
// meanwhile waits for this statement and then moves the rows it wrote.
bool any_merged(py::handle conn, py::handle ids) {
    if (py::len(ids) == 0) return false;
    hold_sqlite_write_lock(conn);
    return restore::any_patient_merged(conn, ids);
}

// An UPDATE writing patient ids: each row it reaches that leaves another
// chart for a merged patient is refused as the flush refuses it (the desk
// merge's own moves, of a chart its transaction merged, pass). An id given
// as an SQL expression (a subquery of a uid, a sum) is read by the
// statement's own WHERE, row by row, as the update would compute it.
void refuse_moves_onto_merged(py::handle conn, const written::Statement &s, py::handle stmt, py::handle session) {
    py::object columns = restore::patient_id_columns(s.name);
    py::list written_rows;  // (the parameters its WHERE reads, {column: id written, or its SQL expression})
    py::list ids;
    bool computed = false;  // an id given as an SQL expression
    written::for_each_row(s, [&](py::handle row, py::handle param_row, bool upsert_set) {
        if (upsert_set) return;
        py::dict written_ids;
        auto take = [&](py::handle mapping, py::handle from) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
                py::object plain, name = written::key_name(key);
                if (!PyUnicode_Check(name.ptr()) || !contains_name(columns, name) || written_ids.contains(name)) continue;
                if (!written::plain_value(value, from, plain)) {
                    written_ids[name] = py::make_tuple(py::reinterpret_borrow<py::object>(value));
                    computed = true;
                    continue;
                }
                py::object id = sup::int_or_none(plain);
                written_ids[name] = id;
                if (!id.is_none()) ids.append(id);
            }
        };
        take(row, param_row);
        if (!param_row.is_none() && PyDict_Check(param_row.ptr())) take(param_row, py::none());
        if (written_ids.empty()) return;
        // the parameter row its WHERE reads: the one given beside the
        // statement's own values, none where it has only those
        py::object where_params = !param_row.is_none() && PyDict_Check(param_row.ptr())
                                      ? py::reinterpret_borrow<py::object>(param_row)
                                  : row.is(s.inline_values) ? py::object(py::dict())
                                                            : py::reinterpret_borrow<py::object>(row);
        written_rows.append(py::make_tuple(where_params, written_ids));
    });
    py::object c, where;  // read once a row's read is needed
    // the columns a row's read gives: its id, what each column holds now,
    // then each SQL expression's value (a written expression is a 1-tuple)
    auto reach_of = [&](py::dict written_ids) {
        if (!c) {
            c = s.table.attr("c");
            where = sup::getattr_or_none(stmt, "whereclause");
        }
        py::list read;
        read.append(c.attr("id"));
        for (auto item : written_ids) read.append(c[item.first]);
        for (auto item : written_ids)
            if (PyTuple_Check(item.second.ptr())) read.append(item.second[py::int_(0)]);
        py::object reach = st.sqlalchemy.attr("select")(*read);
        return where.is_none() ? reach : reach.attr("where")(where);
    };
    // (on SQLite under the write lock the update takes, as the patients' read below)
    if (computed) hold_sqlite_write_lock(conn);
    if (computed)
        for (py::handle written_row : written_rows) {
            py::dict written_ids = py::reinterpret_borrow<py::dict>(written_row[py::int_(1)]);
            Py_ssize_t first = 1 + static_cast<Py_ssize_t>(py::len(written_ids)), n = 0;
            for (auto item : written_ids) n += PyTuple_Check(item.second.ptr()) ? 1 : 0;
            if (n == 0) continue;
            for (py::handle reached : conn.attr("execute")(reach_of(written_ids), written_row[py::int_(0)]))
                for (Py_ssize_t i = first; i < first + n; ++i) {
                    py::object id = sup::int_or_none(reached[py::int_(i)]);
                    if (!id.is_none()) ids.append(id);
                }
        }
    if (!any_merged(conn, ids)) return;
    py::list moves;
    for (py::handle written_row : written_rows) {
        py::dict written_ids = py::reinterpret_borrow<py::dict>(written_row[py::int_(1)]);
        for (py::handle reached : conn.attr("execute")(reach_of(written_ids), written_row[py::int_(0)])) {
            py::set was, is;
            Py_ssize_t i = 1, e = 1 + static_cast<Py_ssize_t>(py::len(written_ids));
            for (auto item : written_ids) {
                was.add(sup::int_or_none(reached[py::int_(i++)]));
                is.add(PyTuple_Check(item.second.ptr()) ? sup::int_or_none(reached[py::int_(e++)])
                                                        : py::reinterpret_borrow<py::object>(item.second));
            }
            py::object move = restore::move_of(s.name, reached[py::int_(0)], was, is, false);
            if (!move.is_none()) moves.append(move);
        }
    }
    if (py::len(moves) > 0) restore::refuse_moves_onto_merged_patients(session, conn, moves);
}

// The column of the inserted row an upsert's SET value names
// (excluded.<column>, as the statement's `excluded` or as its text), None
// where it names none.
py::object excluded_column(py::handle value) {
    py::object table = sup::getattr_or_none(value, "table");
    if (!table.is_none())
        return sup::str_eq(sup::getattr_or_none(table, "name"), "excluded") ? sup::getattr_or_none(value, "key")
                                                                          : py::object(py::none());
    if (!sup::truthy(sup::getattr_or_none(value, "is_literal"))) return py::none();
    py::object text = sup::getattr_or_none(value, "name");
    if (!PyUnicode_Check(text.ptr())) return py::none();
    std::string words = sup::utf8(text);
    std::string lowered = sup::utf8(sup::lower(text));
    const std::string prefix = "excluded.";
    if (lowered.compare(0, prefix.size(), prefix) != 0) return py::none();
    std::string column = words.substr(prefix.size());
    if (column.size() >= 2 && column.front() == '"' && column.back() == '"') column = column.substr(1, column.size() - 2);
    return py::str(column);
}

// The columns an upsert's conflict target names (its index elements, or the
// constraint or index it names), an empty list where it names none the gate
// can find.
py::list conflict_columns(const written::Statement &s, py::handle stmt) {
    py::list out;
    py::object clause = sup::getattr_or_none(stmt, "_post_values_clause");
    py::object elements = sup::getattr_or_none(clause, "inferred_target_elements");
    py::object constraint = sup::getattr_or_none(clause, "constraint_target");
    py::object c = s.table.attr("c");
    auto add = [&](py::handle element) {
        py::object name = PyUnicode_Check(element.ptr()) ? py::reinterpret_borrow<py::object>(element)
                                                         : sup::getattr_or_none(element, "key");
        if (PyUnicode_Check(name.ptr()) && sup::truthy(c.attr("__contains__")(name))) out.append(c[name]);
        else out.append(py::none());  // an expression the gate does not read
    };
    if (!elements.is_none()) {
        for (py::handle element : elements) add(element);
    } else if (PyUnicode_Check(constraint.ptr())) {
        for (const char *kind : {"constraints", "indexes"})
            for (py::handle held : sup::getattr(s.table, kind))
                if (out.empty() && sup::equals(sup::getattr_or_none(held, "name"), constraint))
                    for (py::handle column : sup::getattr(held, "columns")) add(column);
        if (out.empty()) out.append(py::none());
    }
    return out;
}

// An upsert's DO UPDATE SET giving a patient id column a merged patient is
// judged as an UPDATE of the row the insert runs into: that row, read by the
// conflict target and the inserted values, moved from another chart onto
// the merged patient is refused as an update's move is. Where the gate
// cannot tell which row it runs into, the SET naming a merged patient is
// refused. A new row (no row holds its key) is the insert's, judged with it.
void refuse_upsert_moves_onto_merged(py::handle conn, const written::Statement &s, py::handle stmt,
                                     py::handle session) {
    py::object columns = restore::patient_id_columns(s.name);
    py::dict set;  // column name -> the value the SET gives it
    for (auto item : py::reinterpret_borrow<py::dict>(s.upsert_set)) {
        py::object name = written::key_name(item.first);
        if (PyUnicode_Check(name.ptr()) && contains_name(columns, name) && !set.contains(name))
            set[name] = item.second;
    }
    if (set.empty()) return;
    py::list targets = conflict_columns(s, stmt);
    py::list inserted;  // (the row it inserts, its parameter row, {column: patient id the SET gives its row})
    py::list ids;
    written::for_each_row(s, [&](py::handle row, py::handle param_row, bool upsert_set) {
        if (upsert_set) return;
        // the inserted row's own values: its mapping, then the parameters beside it
        auto value_of = [&](py::handle name, py::object &out) -> bool {
            for (py::handle mapping : {row, param_row}) {
                if (mapping.is_none() || !PyDict_Check(mapping.ptr())) continue;
                PyObject *key, *value;
                Py_ssize_t pos = 0;
                while (PyDict_Next(mapping.ptr(), &pos, &key, &value))
                    if (sup::equals(written::key_name(key), name))
                        return written::plain_value(value, mapping.is(row) ? param_row : py::none(), out);
            }
            out = py::none();
            return true;
        };
        // the parameters its SET's bound values read: the row given beside
        // the statement's own values, or the parameter row itself
        py::object binds = !param_row.is_none() && PyDict_Check(param_row.ptr()) ? py::reinterpret_borrow<py::object>(param_row)
                           : row.is(s.inline_values)                             ? py::object(py::none())
                                                                                 : py::reinterpret_borrow<py::object>(row);
        py::dict given;
        for (auto item : set) {
            py::object plain, from = excluded_column(item.second);
            bool read = from.is_none() ? written::plain_value(item.second, binds, plain) : value_of(from, plain);
            py::object id = read ? sup::int_or_none(plain) : py::object(py::str("?"));
            if (read && id.is_none() && !plain.is_none() && !sup::str_eq(plain, "")) id = py::str("?");
            if (id.is_none()) continue;
            given[item.first] = id;
            if (!PyUnicode_Check(id.ptr())) ids.append(id);
        }
        if (given.empty()) return;
        // the key it runs into, None where the gate does not know it
        py::list key;
        bool known = py::len(targets) > 0;
        for (py::handle column : targets) {
            py::object plain;
            if (column.is_none() || !value_of(sup::getattr(column, "key"), plain)) {
                known = false;
                break;
            }
            // no value given: a generated primary key runs into no row; any
            // other default is not known here
            if (plain.is_none() && !(sup::truthy(sup::getattr(column, "primary_key")) &&
                                     sup::getattr_or_none(column, "default").is_none() &&
                                     sup::getattr_or_none(column, "server_default").is_none())) {
                known = false;
                break;
            }
            key.append(plain);
        }
        inserted.append(py::make_tuple(known ? py::object(key) : py::object(py::none()), given));
    });
    // an id the gate cannot read is not known to leave merged charts alone
    bool unread = false;
    for (py::handle one : inserted)
        for (auto item : py::reinterpret_borrow<py::dict>(one[py::int_(1)])) unread = unread || PyUnicode_Check(item.second.ptr());
    if (unread) throw Unreached();
    if (!any_merged(conn, ids)) return;
    bool locks = sup::str_eq(sup::getattr(sup::getattr(conn, "dialect"), "name"), "postgresql");
    py::object c = s.table.attr("c");
    py::list moves;
    for (py::handle one : inserted) {
        py::dict given = py::reinterpret_borrow<py::dict>(one[py::int_(1)]);
        py::list named;
        for (auto item : given) named.append(item.second);
        py::object key = one[py::int_(0)];
        if (key.is_none()) {  // the row it runs into is not known: its SET alone
            moves.append(py::make_tuple(s.name, py::str("?"), named, py::list(), py::bool_(true)));
            continue;
        }
        bool missing = false;
        for (py::handle value : key) missing = missing || value.is_none();
        if (missing) continue;  // NULL runs into no row: a new row
        py::list read;
        read.append(c.attr("id"));
        for (auto item : given) read.append(c[item.first]);
        py::object reach = st.sqlalchemy.attr("select")(*read);
        Py_ssize_t i = 0;
        for (py::handle column : targets) reach = reach.attr("where")(column.attr("__eq__")(key[py::int_(i++)]));
        py::object where = sup::getattr_or_none(sup::getattr_or_none(stmt, "_post_values_clause"),
                                                "inferred_target_whereclause");
        if (!where.is_none()) reach = reach.attr("where")(where);
        if (locks) reach = reach.attr("with_for_update")("of"_a = s.table);
        for (py::handle reached : conn.attr("execute")(reach)) {
            py::set was;
            for (Py_ssize_t j = 1; j <= static_cast<Py_ssize_t>(py::len(given)); ++j) was.add(sup::int_or_none(reached[py::int_(j)]));
            py::object move = restore::move_of(s.name, reached[py::int_(0)], was, named, false);
            if (!move.is_none()) moves.append(move);
        }
    }
    if (py::len(moves) > 0) restore::refuse_moves_onto_merged_patients(session, conn, moves);
}

// (its rows read by lock_and_judge, before the lock they choose)
void judge_rows(py::handle conn, written::Statement &s, py::handle stmt, py::handle, py::handle,
                py::handle session, bool rows, bool edit, bool by_id) {
    if (s.update) refuse_moves_onto_merged(conn, s, stmt, session);
    if (s.insert && !s.upsert_set.is_none()) {
        try {
            refuse_upsert_moves_onto_merged(conn, s, stmt, session);
        } catch (const Unreached &) {
            defer_unread(conn, s.name);
            return;
        }
    }
    if (edit && restore::edits_opened_before_handover(session, conn, s.name))
        restore::refuse_edit_opened_before(s.name, first_reached_id(conn, s, stmt));
    if (by_id) {
        py::list patient_ids;
        py::object columns = restore::patient_id_columns(s.name);  // patient_id, a family link's two sides
        // an upsert's SET is judged too: the row it runs into is given that patient
        written::for_each_row(s, [&](py::handle row, py::handle param_row, bool upsert_set) {
            py::set found;
            auto take = [&](py::handle mapping, py::handle from) {
                PyObject *key, *value;
                Py_ssize_t pos = 0;
                while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
                    py::object plain, name = written::key_name(key);
                    if (!PyUnicode_Check(name.ptr()) || !contains_name(columns, name) || found.contains(name)) continue;
                    found.add(name);
                    if (upsert_set && inserted_value(value, name)) continue;  // the inserted row's own, judged with it
                    // an id it cannot read (an SQL expression, text the database
                    // reads as a number where int() does not) is judged as unknown
                    if (!written::plain_value(value, from, plain)) plain = py::str("?");
                    py::object id = sup::int_or_none(plain);
                    patient_ids.append(id.is_none() ? plain : id);
                }
            };
            take(row, param_row);
            if (!param_row.is_none() && PyDict_Check(param_row.ptr())) take(param_row, py::none());
        });
        if (s.from_select || s.other_clause) patient_ids.append(py::str("?"));  // rows it cannot read
        // (its rows, new, have no id yet)
        restore::refuse_rows_by_ids_given_away(session, conn,
                                               py::make_tuple(py::make_tuple(s.name, py::none(), patient_ids)));
        return;
    }
    if (!rows) return;
    if (s.from_select || s.other_clause) {
        defer_unread(conn, s.name);
        return;
    }
    py::list claims;
    struct Unread {};
    try {
    written::for_each_row(s, [&](py::handle row, py::handle param_row, bool upsert_set) {
        py::object id, uid;
        bool has_id = false, has_uid = false;
        int inserted = 0;  // of an upsert's SET: the columns given the inserted row's value
        auto take = [&](py::handle key, py::handle value, py::handle from) {
            py::object name = written::key_name(key);
            bool is_id = sup::str_eq(name, "patient_id"), is_uid = !is_id && sup::str_eq(name, "patient_uid");
            if (!is_id && !is_uid) return;
            if ((is_id && has_id) || (is_uid && has_uid)) return;
            if (upsert_set && inserted_value(value, name)) {
                ++inserted;
                return;
            }
            py::object plain;
            if (!written::plain_value(value, from, plain)) throw Unread();
            (is_id ? id : uid) = plain;
            (is_id ? has_id : has_uid) = true;
        };
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(row.ptr(), &pos, &key, &value)) take(key, value, param_row);
        // the values given beside the statement's own complete its row
        if (!param_row.is_none() && PyDict_Check(param_row.ptr())) {
            pos = 0;
            while (PyDict_Next(param_row.ptr(), &pos, &key, &value)) take(key, value, py::none());
        }
        if (upsert_set) {
            // the row the insert ran into keeps its patient where the SET
            // leaves it: both columns the inserted row's (judged with it),
            // or both given here
            if (inserted == 2) return;
            if (inserted + has_id + has_uid == 0) return;
            if (inserted != 0 || !has_id || !has_uid) throw Unread();
        }
        // the parameter row the WHERE reads: the one given beside the
        // statement's own values, none where it has only those
        auto where_params = [&]() -> py::object {
            if (!param_row.is_none() && PyDict_Check(param_row.ptr()))
                return py::reinterpret_borrow<py::object>(param_row);
            return row.is(s.inline_values) ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(row);
        };
        // each row's claim (restore::claim_of_row); a row the update reaches,
        // read here, is none the restore placed (no session given)
        auto claim = [&](py::handle placed_by, py::handle row_id, py::handle patient_id, py::handle written_uid) {
            py::object made = restore::claim_of_row(placed_by, s.name, row_id, patient_id, written_uid);
            if (!made.is_none()) claims.append(made);
        };
        if (has_uid && !has_id && s.update) {
            // the uid alone: the rows the update reaches keep their patient ids
            if (restore::person_of(uid).is_none()) return;
            for (py::handle pid : reached_patient_ids(conn, s, stmt, where_params())) claim(py::none(), py::none(), pid, uid);
            return;
        }
        if (has_id && !has_uid && s.update) {
            // the patient id alone: the rows the update reaches keep their
            // uids, each of which must name the patient the id holds
            if (restore::patient_id_unread(id)) throw Unread();
            if (sup::int_or_none(id).is_none()) return;
            for (py::handle kept : reached_values(conn, s, stmt, where_params(), "patient_uid")) claim(py::none(), py::none(), id, kept);
            return;
        }
        if (!has_id || !has_uid) return;
        if (restore::patient_id_unread(id)) throw Unread();
        claim(session_of(conn), row_get_id(row, param_row), id, uid);
    });
    } catch (const Unread &) {
        defer_unread(conn, s.name);
        return;
    } catch (const Unreached &) {
        defer_unread(conn, s.name);
        return;
    }
    restore::refuse_claims_of_another_person(conn, claims);
}

}  // namespace

py::object note_session_connection(py::handle session, py::handle, py::handle connection) {
    py::object info = sup::getattr(connection, "info");
    if (!PyDict_Check(info.ptr())) return py::none();
    py::object ref = sup::steal(PyWeakref_NewRef(session.ptr(), nullptr));
    if (PyDict_SetItemString(info.ptr(), kSessionKey, ref.ptr()) < 0) throw py::error_already_set();
    // kept on the session to be forgotten when its transaction ends (the
    // connection itself may be closed by then, its info kept by the pool)
    py::object own = sup::getattr(session, "info");
    if (!PyDict_Check(own.ptr())) return py::none();
    PyObject *kept = PyDict_GetItemString(own.ptr(), kConnectionsKey);  // borrowed
    if (!kept) {
        py::list infos;
        if (PyDict_SetItemString(own.ptr(), kConnectionsKey, infos.ptr()) < 0) throw py::error_already_set();
        kept = infos.ptr();
    }
    if (PyList_Append(kept, info.ptr()) < 0) throw py::error_already_set();
    return py::none();
}

py::object forget_session_connections(py::handle session, py::handle transaction) {
    // the session's outermost transaction ends: its connections are no longer its own
    if (!sup::getattr_or_none(transaction, "parent").is_none()) return py::none();
    py::object own = sup::getattr(session, "info");
    if (!PyDict_Check(own.ptr())) return py::none();
    PyObject *kept = PyDict_GetItemString(own.ptr(), kConnectionsKey);  // borrowed
    if (!kept) return py::none();
    py::list infos = py::reinterpret_borrow<py::list>(kept);
    if (PyDict_DelItemString(own.ptr(), kConnectionsKey) < 0) throw py::error_already_set();
    for (py::handle info : infos) {
        PyObject *ref = PyDict_GetItemString(info.ptr(), kSessionKey);  // borrowed
        // (another session's, where the pool gave the connection to it since)
        if (!ref || PyWeakref_GetObject(ref) != session.ptr()) continue;
        if (PyDict_DelItemString(info.ptr(), kSessionKey) < 0) throw py::error_already_set();
    }
    return py::none();
}

py::object note_flush_start(py::handle, py::handle, py::handle target) {
    // a flushed row's mapper event: bulk writes run none
    py::object session = sup::getattr(st.sqlalchemy.attr("inspect")(target), "session");
    if (session.is_none()) return py::none();
    py::object info = sup::getattr(session, "info");
    if (PyDict_Check(info.ptr()) && PyDict_SetItemString(info.ptr(), kFlushKey, Py_True) < 0)
        throw py::error_already_set();
    return py::none();
}

py::object note_flush_end(py::handle session, py::handle) {
    forget(session, kFlushKey);
    return py::none();
}

void register_statement_gate(py::module_ &m) {
    sup::def(m, "_note_session_connection(orm_session, transaction, connection)", &note_session_connection);
    sup::def(m, "_forget_session_connections(orm_session, transaction)", &forget_session_connections);
    sup::def(m, "_note_flush_start(mapper, connection, target)", &note_flush_start);
    sup::def(m, "_note_flush_end(orm_session, flush_context)", &note_flush_end);
    // the statements judged at the cursors of the clinic's engine alone
    sup::register_clinic_cursor_judge(m, &judge_patient_statement);
    static bool listening = false;  // under the GIL: the listeners once per process
    if (listening) return;
    py::object listen = st.sa_event.attr("listen");
    py::handle session = st.orm_session.get();
    listen(session, "after_begin", m.attr("_note_session_connection"));
    listen(session, "after_transaction_end", m.attr("_forget_session_connections"));
    // a flush is under way from its first patient-bound row's mapper event
    // (a before_flush listener that stops the flush leaves none behind) to
    // its end or its rollback
    py::object names = restore::patient_table_names();
    py::object mappers = st.models.attr("Patient").attr("__mapper__").attr("registry").attr("mappers");
    for (py::handle mapper : mappers) {
        py::object table = sup::getattr_or_none(mapper, "local_table");
        if (table.is_none() || !contains_name(names, sup::getattr_or_none(table, "name"))) continue;
        for (const char *when : {"before_insert", "before_update", "before_delete"})
            listen(mapper, when, m.attr("_note_flush_start"));
    }
    listen(session, "after_flush", m.attr("_note_flush_end"));
    listen(session, "after_soft_rollback", m.attr("_note_flush_end"));
    listening = true;
}

}  // namespace gatekit
