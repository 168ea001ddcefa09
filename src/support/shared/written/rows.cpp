// The rows of values a statement writes.
#include "shared/written/rows.hpp"
#include "shared/written/imports.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/names.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

namespace written {

namespace {

// Interned: the gates read these on every statement every engine sends.
inline sup::Name n_is_dml{"is_dml"};
inline sup::Name n_is_insert{"is_insert"};
inline sup::Name n_is_update{"is_update"};
inline sup::Name n_is_delete{"is_delete"};
inline sup::Name n_table{"table"};
inline sup::Name n_name{"name"};
inline sup::Name n_select{"select"};
// The underscored names are private attributes of SQLAlchemy objects, so a new SQLAlchemy release
// may change them.
inline sup::Name n_values{"_values"};
inline sup::Name n_multi_values{"_multi_values"};
inline sup::Name n_ordered_values{"_ordered_values"};
inline sup::Name n_post_values{"_post_values_clause"};
inline sup::Name n_key{"key"};
inline sup::Name n_unique{"unique"};
inline sup::Name n_key_is_anon{"_key_is_anon"};

bool is_instance(py::handle value, const sup::Imported &type) {
    int found = PyObject_IsInstance(value.ptr(), type.get().ptr());
    // -1 means the check itself raised. The error is passed on instead of being read as "not an
    // instance".
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The inline values as a parameter row completes them: a plain value given
// to .values() is an anonymous parameter the statement names after its
// column, so a parameter row naming that column gives the value written.
py::object values_beside(py::handle inline_values, py::handle param_row) {
    // Without a non-empty dict of parameters nothing can be replaced, so the caller gets the same
    // inline dict back.
    if (!PyDict_Check(param_row.ptr()) || PyDict_GET_SIZE(param_row.ptr()) == 0) return py::reinterpret_borrow<py::object>(inline_values);
    py::dict out;
    bool replaced = false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(inline_values.ptr(), &pos, &key, &value)) {
        py::handle v(value);
        // Both marks are needed: a parameter the writer named himself stays in the row and is
        // resolved later by plain_value under its own key. With an anonymous one, {"name": <bind>}
        // beside {"name": "Ann"} becomes {"name": "Ann"}.
        if (is_instance(v, st.BindParameter) && sup::truthy(sup::getattr_or_none(v, n_unique)) &&
            sup::truthy(sup::getattr_or_none(v, n_key_is_anon))) {
            py::object name = key_name(key);
            PyObject *given = PyUnicode_Check(name.ptr()) ? PyDict_GetItemWithError(param_row.ptr(), name.ptr()) : nullptr;
            // PyDict_GetItemWithError gives null both for a missing key and for a failed lookup;
            // only the second leaves an error set.
            if (!given && PyErr_Occurred()) throw py::error_already_set();
            if (given) {
                if (PyDict_SetItem(out.ptr(), key, given) < 0) throw py::error_already_set();
                replaced = true;
                continue;
            }
        }
        if (PyDict_SetItem(out.ptr(), key, value) < 0) throw py::error_already_set();
    }
    return replaced ? py::object(out) : py::reinterpret_borrow<py::object>(inline_values);
}

}  // namespace

Statement head(py::handle stmt) {
    Statement s;
    PyObject *is_dml = PyObject_GetAttr(stmt.ptr(), n_is_dml.ptr());
    if (!is_dml) {
        PyErr_Clear();  // SQL text or a DDL element: no values
        return s;
    }
    // The flags are read in turn, so at most one kind is set. A DML statement of no known kind
    // returns before its table and name are read.
    bool dml = PyObject_IsTrue(is_dml) == 1;
    Py_DECREF(is_dml);
    if (!dml) return s;
    s.insert = sup::truthy(sup::getattr_or_none(stmt, n_is_insert));
    s.update = !s.insert && sup::truthy(sup::getattr_or_none(stmt, n_is_update));
    s.remove = !s.insert && !s.update && sup::truthy(sup::getattr_or_none(stmt, n_is_delete));
    if (!s.insert && !s.update && !s.remove) return s;
    s.table = sup::getattr_or_none(stmt, n_table);
    // Callers must look the name up in lower case: a table "Patients" is found as "patients".
    s.name = sup::lower(sup::str_or_empty(sup::getattr_or_none(s.table, n_name)));
    return s;
}

// Needs the kind set by head, and runs once per Statement, because the parameter rows are appended
// to those already there.
void read_rows(Statement &s, py::handle multiparams, py::handle params, py::handle stmt) {
    // Compared with None instead of tested for truth, because SQLAlchemy clause elements raise
    // TypeError from bool().
    s.from_select = s.insert && !sup::getattr_or_none(stmt, n_select).is_none();
    if (sup::truthy(multiparams))
        for (py::handle row : multiparams) s.param_rows.append(row);
    else if (sup::truthy(params))
        s.param_rows.append(params);

    py::object values = sup::getattr_or_none(stmt, n_values);
    bool has_inline = PyDict_Check(values.ptr()) || sup::is_mapping(values);
    if (!has_inline) {  // UPDATE ... SET in the writer's order: (column, value) pairs
        py::object ordered = sup::getattr_or_none(stmt, n_ordered_values);
        if (sup::truthy(ordered)) values = ordered, has_inline = true;
    }
    // Pairs become a dict here, so [(a, 1), (b, 2)] gives {a: 1, b: 2} and for_each_row has one
    // shape to handle. values_beside walks it with PyDict_Next, which needs a real dict.
    s.inline_values = has_inline ? py::object(py::dict(values)) : py::object(py::none());
    py::object multi = sup::getattr_or_none(stmt, n_multi_values);
    s.multi_values = sup::truthy(multi) ? multi : py::object(py::none());

    // INSERT ... ON CONFLICT: DO NOTHING writes no value; DO UPDATE SET's
    // values are an UPDATE's; any other clause after the values is not known
    s.upsert_set = py::none();
    if (s.insert) {
        py::object post = sup::getattr_or_none(stmt, n_post_values);
        if (!post.is_none()) {
            // The SET values are recognised by this attribute, DO NOTHING by its exact class name.
            // A clause that has neither sets other_clause, so that the caller can refuse it.
            py::object pairs = sup::getattr_or_none(post, "update_values_to_set");
            if (!pairs.is_none())
                s.upsert_set = py::dict(pairs);
            else if (!sup::str_eq(sup::getattr(py::type::handle_of(post), "__name__"), "OnConflictDoNothing"))
                s.other_clause = true;
        }
    }
}

// Needs read_rows first: until then the object fields are null, which is not None. With inline
// values and two parameter rows fn runs four times, twice with the completed inline values and
// twice with the parameter rows themselves.
void for_each_row(const Statement &s, const RowFn &fn) {
    py::none none;
    if (!s.inline_values.is_none()) {
        if (s.param_rows.empty())
            fn(s.inline_values, none, false);
        else
            for (py::handle row : s.param_rows) fn(values_beside(s.inline_values, row), row, false);
    }
    for (py::handle row : s.param_rows)
        if (PyDict_Check(row.ptr())) fn(row, none, false);
    if (!s.multi_values.is_none()) {
        // Listed once before the loops, so that each positional row can index the columns. The
        // keys are then column objects, which key_name turns into text.
        py::list columns;
        for (py::handle column : sup::getattr(s.table, "columns")) columns.append(column);
        for (py::handle rows : s.multi_values)
            for (py::handle row : rows) {
                if (PyDict_Check(row.ptr())) {
                    fn(row, none, false);
                    continue;
                }
                py::dict by_column;  // a positional row, in the table's column order
                Py_ssize_t i = 0;
                for (py::handle value : row) {
                    // Keeps the index inside the column list. A shorter row leaves the last
                    // columns out: with columns id, name, born the row (7, "Ann") gives id 7 and
                    // name "Ann", and no born.
                    if (i >= PyList_GET_SIZE(columns.ptr())) break;
                    by_column[columns[i++]] = value;
                }
                fn(by_column, none, false);
            }
    }
    // No parameter row goes with the SET values, so plain_value takes their bound parameters from
    // the statement itself.
    if (!s.upsert_set.is_none()) fn(s.upsert_set, none, true);
}

// A key that is neither text nor has a key of its own gives None, so callers check for text before
// a lookup.
py::object key_name(py::handle key) {
    if (PyUnicode_Check(key.ptr())) return py::reinterpret_borrow<py::object>(key);
    return sup::getattr_or_none(key, n_key);
}

// The order of the tests matters: BindParameter and Null are ClauseElements too, and would be
// reported as SQL expressions if that test came first. `out` is left untouched when the answer is
// false.
bool plain_value(py::handle value, py::handle param_row, py::object &out) {
    if (is_instance(value, st.BindParameter)) {
        py::object key = sup::getattr_or_none(value, n_key);
        if (!param_row.is_none() && PyDict_Check(param_row.ptr())) {
            // Looked up by the parameter's own key, not by the column: a bind keyed "b_name" with
            // the row {"b_name": "Ann"} gives "Ann". A None in the row counts as given, since only
            // a missing key yields null.
            PyObject *given = PyDict_GetItemWithError(param_row.ptr(), key.ptr());
            if (!given && PyErr_Occurred()) throw py::error_already_set();
            if (given) {
                out = py::reinterpret_borrow<py::object>(given);
                return true;
            }
        }
        // effective_value also covers a parameter built with a callable, which SQLAlchemy calls to
        // get the value.
        out = sup::getattr(value, "effective_value");
        return true;
    }
    if (is_instance(value, st.Null)) {
        out = py::none();
        return true;
    }
    if (is_instance(value, st.ClauseElement)) return false;
    out = py::reinterpret_borrow<py::object>(value);
    return true;
}

}  // namespace written
