// The save check for the rows a statement writes past the flush.
#include "shared/restore/statementgate.hpp"
#include "shared/restore/imports.hpp"

#include "shared/restore/handovers.hpp"
#include "shared/restore/rowperson.hpp"
#include "shared/restore/tablerefs.hpp"
#include "shared/written/rows.hpp"
#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/names.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

#include <string>

namespace restore {

using namespace sup;

namespace {

// Interned: read on every patient-table statement outside a flush.
inline sup::Name n_session_key{"restore.session"};  // on the connection's info: a weak reference
inline sup::Name n_flush_key{"restore.flush_under_way"};  // on the session's info
inline sup::Name n_info{"info"};

bool contains_name(py::handle names, py::handle name) {
    int found = PySet_Contains(names.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The names of the patient-bound tables whose rows name their patient both
// by id and by uid (the rows that can name a person their patient is not),
// read once and kept in the metadata's own info.
py::object uid_table_names() {
    py::object metadata = st.models.attr("Patient").attr("metadata");
    py::dict info = metadata.attr("info");
    py::str cached("restore.uid_bound_names");
    if (!info.contains(cached)) {
        py::set out;
        for (py::handle table : patient_bound_tables(metadata)) {
            py::object columns = table.attr("c");
            if (truthy(columns.attr("__contains__")("patient_id")) && truthy(columns.attr("__contains__")("patient_uid")))
                out.add(table.attr("name"));
        }
        info[cached] = py::frozenset(out);
    }
    return info[cached];
}

// The session whose transaction runs on this connection, None for a bare one.
py::object session_of(py::handle conn) {
    PyObject *info = PyObject_GetAttr(conn.ptr(), n_info.ptr());
    if (!info) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(info);
    if (!PyDict_Check(held.ptr())) return py::none();
    PyObject *ref = PyDict_GetItemWithError(held.ptr(), n_session_key.ptr());
    if (!ref) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::object session = py::reinterpret_borrow<py::object>(ref)();
    if (session.is_none() || !truthy(session.attr("in_transaction")())) return py::none();
    return session;
}

// Whether a flush of the session is under way (a bulk write, which the
// session also runs as flushing, is not one).
bool flushing(py::handle session) {
    py::object info = getattr(session, n_info);
    if (!PyDict_Check(info.ptr())) return false;
    int found = PyDict_Contains(info.ptr(), n_flush_key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

[[noreturn]] void refuse_unread(py::handle table) {
    raise_value_error("لم يُحفظ السجل: مريض السجل (" + utf8(table) +
                      ") لا يُعرف قبل حفظه؛ يُحفظ رقم المريض ومعرّفه الموحد قيمًا صريحة لا عبارات SQL.");
}

// An upsert's SET naming the value the row would have been inserted with
// (excluded.<the same column>): judged with the inserted rows.
bool inserted_value(py::handle value, py::handle name) {
    py::object table = getattr_or_none(value, "table");
    if (table.is_none() || !str_eq(getattr_or_none(table, "name"), "excluded")) return false;
    return equals(getattr_or_none(value, "key"), name);
}

// The id an UPDATE or DELETE reaches first, for the refusal's text.
py::object first_reached_id(py::handle conn, const written::Statement &s, py::handle stmt) {
    try {
        py::object reach = st.sqlalchemy.attr("select")(s.table.attr("c").attr("id")).attr("limit")(1);
        py::object where = getattr_or_none(stmt, "whereclause");
        if (!where.is_none()) reach = reach.attr("where")(where);
        py::object params = py::dict();
        if (!s.param_rows.empty() && PyDict_Check(s.param_rows[0].ptr())) params = s.param_rows[0];
        return conn.attr("execute")(reach, params).attr("scalar")();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::none();
    }
}

}  // namespace

void judge_patient_statement(py::handle conn, py::handle stmt, py::handle multiparams, py::handle params) {
    written::Statement s = written::head(stmt);
    if (!s.insert && !s.update && !s.remove) return;
    if (!contains_name(patient_table_names(), s.name)) return;
    py::object session = session_of(conn);
    if (!session.is_none() && flushing(session)) return;  // the flush check's to judge
    bool rows = (s.insert || s.update) && contains_name(uid_table_names(), s.name);
    bool edit = (s.update || s.remove) && !session.is_none();
    if (!rows && !edit) return;
    if (str_eq(sup::getattr(sup::getattr(conn, "dialect"), "name"), "postgresql")) {
        // the statement's own lock, taken first: a restore holding the table
        // is waited for, and what it wrote is what the gate reads
        py::object preparer = sup::getattr(sup::getattr(conn, "dialect"), "identifier_preparer");
        conn.attr("exec_driver_sql")("LOCK TABLE " + utf8(preparer.attr("format_table")(s.table)) +
                                     " IN ROW EXCLUSIVE MODE");
    }
    written::read_rows(s, multiparams, params, stmt);
    if (edit && edits_opened_before_handover(session, conn, s.name))
        refuse_edit_opened_before(first_reached_id(conn, s, stmt), s.name);
    if (!rows) return;
    if (s.from_select || s.other_clause) refuse_unread(s.name);
    py::list claims;
    written::for_each_row(s, [&](py::handle row, py::handle param_row, bool upsert_set) {
        py::object id, uid;
        bool has_id = false, has_uid = false;
        auto take = [&](py::handle key, py::handle value, py::handle from) {
            py::object name = written::key_name(key);
            bool is_id = str_eq(name, "patient_id"), is_uid = !is_id && str_eq(name, "patient_uid");
            if (!is_id && !is_uid) return;
            if ((is_id && has_id) || (is_uid && has_uid)) return;
            if (upsert_set && inserted_value(value, name)) return;
            py::object plain;
            if (!written::plain_value(value, from, plain)) refuse_unread(s.name);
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
        if (!has_id || !has_uid) return;
        py::object pid = int_or_none(id), person = person_of(uid);
        if (pid.is_none() || person.is_none()) return;
        claims.append(py::make_tuple(pid, person, uid_of(uid)));
    });
    refuse_claims_of_another_person(conn, claims);
}

void note_session_connection(py::handle session, py::handle connection) {
    py::object info = getattr(connection, n_info);
    if (!PyDict_Check(info.ptr())) return;
    py::object ref = py::reinterpret_steal<py::object>(check(PyWeakref_NewRef(session.ptr(), nullptr)));
    if (PyDict_SetItem(info.ptr(), n_session_key.ptr(), ref.ptr()) < 0) throw py::error_already_set();
}

void forget_session_connection(py::handle connection) {
    py::object info = getattr(connection, n_info);
    if (!PyDict_Check(info.ptr())) return;
    if (PyDict_DelItem(info.ptr(), n_session_key.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

void note_flush(py::handle session, bool under_way) {
    py::object info = getattr(session, n_info);
    if (!PyDict_Check(info.ptr())) return;
    if (under_way) {
        if (PyDict_SetItem(info.ptr(), n_flush_key.ptr(), Py_True) < 0) throw py::error_already_set();
    } else if (PyDict_DelItem(info.ptr(), n_flush_key.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

void guard_patient_statements(py::handle on_execute, py::handle on_begin, py::handle on_done,
                              py::handle on_flush_start, py::handle on_flush_end) {
    static bool listening = false;  // under the GIL: once per process
    if (listening) return;
    py::object listen = st.event.attr("listen");
    py::object engine = st.sqlalchemy.attr("engine").attr("Engine");
    py::object session = st.orm.attr("Session");
    listen(session, "after_begin", on_begin);
    listen(session, "before_flush", on_flush_start);
    listen(session, "after_flush", on_flush_end);
    listen(session, "after_soft_rollback", on_flush_end);
    listen(engine, "before_execute", on_execute);
    listen(engine, "commit", on_done);
    listen(engine, "rollback", on_done);
    listening = true;
}

}  // namespace restore
