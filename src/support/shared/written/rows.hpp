// The gates that hold what a statement writes (the restore engine's patient
// check) share this engine.
//
// The rows of values an INSERT or UPDATE writes, read before it runs, as a
// before_execute listener is given it, whichever ORM form built it (a flush,
// session.execute(insert(...).values(...)), a list of parameter rows,
// bulk_insert_mappings, bulk_save_objects, bulk_update_mappings, a Core
// statement on the table through a session or a bare connection):
//
//     written::Statement s = written::head(stmt);        // cheap: kind and table name
//     if (!s.insert && !s.update) return;
//     if (!my_tables.contains(s.name)) return;
//     written::read_rows(s, multiparams, params, stmt);
//     if (s.from_select || s.other_clause) refuse();        // values not known before it runs
//     written::for_each_row(s, [&](py::handle row, py::handle param_row, bool upsert_set) {
//         py::object v;
//         for (auto [key, value] : row)
//             if (!written::plain_value(value, param_row, v)) ...an SQL expression...
//     });
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace written {

namespace py = pybind11;

struct Statement {
    bool insert = false, update = false, remove = false;  // the DML kind; all false for anything else
    py::object table;  // the statement's table (None where it names none)
    py::str name;      // its name, lower-cased ("" where none)
    // filled by read_rows
    bool from_select = false;   // INSERT ... SELECT: its values are not known before it runs
    bool other_clause = false;  // a clause after the values other than ON CONFLICT DO NOTHING / DO UPDATE
    py::list param_rows;        // the parameter rows: executemany's list, or the one mapping
    py::object inline_values;   // .values(...) (or UPDATE's ordered values) as a dict, else None
    py::object upsert_set;      // ON CONFLICT DO UPDATE SET's values as a dict, else None
    py::object multi_values;    // a multi-values INSERT's rows, else None
};

// The statement's kind and table (a DDL element, a select or SQL text give
// no kind).
Statement head(py::handle stmt);

// The parameter rows, inline values, multi-values rows and upsert clause of
// an INSERT or UPDATE read by head.
void read_rows(Statement &s, py::handle multiparams, py::handle params, py::handle stmt);

// Each row of values the statement writes, as a mapping of column keys
// (text or column) to values: the inline values once per parameter row (a
// plain value the row gives again under its column's key is the row's: it
// is what the statement writes) or once without any, each parameter row itself, each multi-values row (a
// positional one by the table's column order), and the upsert's SET
// (`upsert_set` true). `param_row` is the parameter row an inline row's
// bound parameters are read from, None otherwise.
using RowFn = std::function<void(py::handle row, py::handle param_row, bool upsert_set)>;
void for_each_row(const Statement &s, const RowFn &fn);

// The column name a values key gives: a text, or a column's key.
py::object key_name(py::handle key);

// The plain value a row writes: a bound parameter's value (read from the
// parameter row when the statement leaves it to it), SQL NULL as None. An
// SQL expression answers false: its value is not known before it runs.
bool plain_value(py::handle value, py::handle param_row, py::object &out);

}  // namespace written
