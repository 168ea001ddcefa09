/*
 * Builds SELECT text with the names quoted by the session's dialect, runs it in that session and
 * returns rows as tuples of a checked width. A read flushes the session if it autoflushes,
 * executes the text, then takes the rows from the driver's cursor when no typed columns were asked
 * for and the result is of the plain kind, else from the result object. Whichever source serves,
 * the rows pass the same width check before a caller indexes them.
 */
#include "sup/rows.hpp"
#include "sup/module.hpp"

#include "sup/attrs.hpp"
#include "sup/db.hpp"
#include "sup/errors.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

#include <charconv>
#include <string>

namespace sup::rows {

namespace {

struct State {
    Imported cursor{"sqlalchemy.engine.cursor"};
};
State st;

}  // namespace


namespace {

// sqlalchemy.engine.cursor.CursorFetchStrategy, or null: plain cursor reads
// are an optimisation only, the result object serves without it.
PyObject *cursor_fetch_strategy() {
    // Looked up once; a failed lookup is kept as null too, so later reads go straight to the
    // result object.
    static PyObject *cls = [] {
        PyObject *mod = st.cursor.ptr();
        Py_XINCREF(mod);
        PyObject *c = mod ? PyObject_GetAttrString(mod, "CursorFetchStrategy") : nullptr;
        Py_XDECREF(mod);
        if (!c) PyErr_Clear();
        return c;  // kept for the interpreter's life
    }();
    return cls;
}

[[noreturn]] void too_narrow(Py_ssize_t width, Py_ssize_t got) {
    raise_value_error("not enough values to unpack (expected " + std::to_string(width) + ", got " +
                      std::to_string(got) + ")");
}

// `row` as a tuple at least `width` wide (a new reference).
PyObject *checked_tuple(PyObject *row, Py_ssize_t width) {
    PyObject *t;
    if (PyTuple_CheckExact(row)) {
        Py_INCREF(row);
        t = row;
    } else {
        t = check(PySequence_Tuple(row));
    }
    if (PyTuple_GET_SIZE(t) < width) {
        Py_ssize_t got = PyTuple_GET_SIZE(t);
        // too_narrow throws, so the width is read and the reference dropped before the call.
        Py_DECREF(t);
        too_narrow(width, got);
    }
    return t;
}

// Pending changes must reach the database first, or the SQL text would not see them.
void autoflush(py::handle session) {
    if (truthy(getattr_or_none(session, "autoflush"))) session.attr("flush")();
}

py::object statement(const std::string &sql, py::handle typed) {
    py::object stmt = sql_text(sql.c_str());
    // `typed` is spread as the positional arguments of columns(), so it has to be a tuple.
    if (typed) {
        py::object meth = stmt.attr("columns");
        stmt = steal(PyObject_Call(meth.ptr(), typed.ptr(), nullptr));
    }
    return stmt;
}

// The DBAPI cursor behind an untyped result, when rows can be read from it directly.
py::object plain_cursor(py::handle res) {
    PyObject *cls = cursor_fetch_strategy();
    if (!cls) return py::object();
    py::object strategy = getattr_or_none(res, "cursor_strategy");
    py::object cursor = getattr_or_none(res, "cursor");
    // The type must match exactly: a subclass of the strategy may have buffered rows already, and
    // the cursor would no longer return those.
    if (reinterpret_cast<PyObject *>(Py_TYPE(strategy.ptr())) != cls || cursor.is_none()) return py::object();
    return cursor;
}

// res.close() while an error is pending: the pending error is kept.
void close_keeping_error(py::handle res) {
    // Fetching clears the error indicator, so close() can run Python code; an error of close()
    // itself is dropped and the first one put back.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject *r = PyObject_CallMethod(res.ptr(), "close", nullptr);
    Py_XDECREF(r);
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
}

}  // namespace

Sql::Sql(py::handle session) : prep_(session.attr("get_bind")().attr("dialect").attr("identifier_preparer")) {}

std::string Sql::table(py::handle model) const { return utf8(prep_.attr("format_table")(model.attr("__table__"))); }

// `key` is the column's key in the table's collection, which can differ from its database name;
// the name is what gets quoted.
std::string Sql::column(py::handle model, const char *key) const {
    py::object c = model.attr("__table__").attr("c")[key];
    return utf8(prep_.attr("quote")(c.attr("name")));
}

std::string Sql::columns(py::handle model, Keys keys) const {
    std::string s;
    for (const char *k : keys) {
        if (!s.empty()) s += ", ";
        s += column(model, k);
    }
    return s;
}

std::string Sql::select(py::handle model, Keys keys) const {
    return "SELECT " + columns(model, keys) + " FROM " + table(model);
}

std::string Sql::select_in(py::handle model, Keys keys, const char *in_key, const std::vector<long long> &ids) const {
    std::string sql = select(model, keys) + " WHERE " + column(model, in_key) + " IN ";
    append_ids(sql, ids);
    return sql;
}

// Ids 7 and -3 append "(7,-3)"; an empty vector appends "()".
void append_ids(std::string &sql, const std::vector<long long> &ids) {
    sql += '(';
    // The longest value, -9223372036854775808, takes 20 characters, and to_chars writes no
    // terminator, so the append goes by r.ptr.
    char buf[24];
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) sql += ',';
        auto r = std::to_chars(buf, buf + sizeof buf, ids[i]);
        sql.append(buf, r.ptr);
    }
    sql += ')';
}

py::tuple typed_columns(py::handle model, Keys keys) {
    py::object c = model.attr("__table__").attr("c");
    py::tuple out(keys.size());
    size_t i = 0;
    for (const char *k : keys) out[i++] = c[k];
    return out;
}

Rows tuples(py::handle rows, Py_ssize_t width) {
    // A new list, so swapping rows below leaves the caller's sequence untouched.
    py::list out = py::reinterpret_steal<py::list>(check(PySequence_List(rows.ptr())));
    Py_ssize_t n = PyList_GET_SIZE(out.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *row = PyList_GET_ITEM(out.ptr(), i);
        if (PyTuple_CheckExact(row) && PyTuple_GET_SIZE(row) >= width) continue;
        // Converted before the slot is touched: if this throws, the list still owns the old row.
        // PyList_SET_ITEM does not release what it overwrites, hence the separate decref. With
        // width 3, a row of two cells raises "expected 3, got 2".
        PyObject *t = checked_tuple(row, width);
        PyList_SET_ITEM(out.ptr(), i, t);
        Py_DECREF(row);
    }
    return Rows(std::move(out));
}

Rows fetch(py::handle session, const std::string &sql, Py_ssize_t width, py::handle params, py::handle typed) {
    autoflush(session);
    py::object stmt = statement(sql, typed);
    py::object exec = session.attr("execute");
    py::object res = params ? exec(stmt, params) : exec(stmt);
    if (!typed) {
        if (py::object cursor = plain_cursor(res)) {
            PyObject *rows = PyObject_CallMethod(cursor.ptr(), "fetchall", nullptr);
            if (!rows) {
                // The driver's error is still pending here and has to survive the close, since the
                // throw below picks it up.
                close_keeping_error(res);
                throw py::error_already_set();
            }
            py::object held = py::reinterpret_steal<py::object>(rows);
            // The rows are already in a Python list, so closing the result cannot lose them.
            res.attr("close")();
            return tuples(held, width);
        }
    }
    return tuples(res.attr("all")(), width);
}

// `f` gets a borrowed row, good only during the call; to keep it, `f` must take its own reference.
void fetch_batches(py::handle session, const std::string &sql, Py_ssize_t width, py::handle typed,
                   const std::function<void(PyObject *row)> &f) {
    constexpr Py_ssize_t kBatch = 20000;
    autoflush(session);
    py::object res = session.attr("execute")(statement(sql, typed));
    py::object source = res;
    if (!typed)
        if (py::object cursor = plain_cursor(res)) source = cursor;  // plain driver rows
    // Covers Python errors raised by `f` as well as by the driver, so the result is closed for
    // both.
    try {
        py::object fetchmany = source.attr("fetchmany");
        while (true) {
            py::object batch = fetchmany(kBatch);
            py::object seq = steal(PySequence_Fast(batch.ptr(), "rows"));
            Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *row = PySequence_Fast_GET_ITEM(seq.ptr(), i);
                if (PyTuple_CheckExact(row) && PyTuple_GET_SIZE(row) >= width) {
                    f(row);
                } else {
                    py::object t = py::reinterpret_steal<py::object>(checked_tuple(row, width));
                    f(t.ptr());
                }
            }
            // A short batch is the last: 45000 rows come as 20000, 20000 and 5000, while exactly
            // 40000 take a third, empty fetch.
            if (n < kBatch) break;
        }
    } catch (py::error_already_set &e) {
        // Makes the caught error pending again, so that it can be kept across the close and thrown
        // anew.
        e.restore();
        close_keeping_error(res);
        throw py::error_already_set();
    }
    res.attr("close")();
}

}  // namespace sup::rows
