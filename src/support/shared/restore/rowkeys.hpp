// Backup and restore (strongroom's total and partial restores, gatekit's JSON
// restore) shares this engine.
//
// Which row of a patient-bound table a row is: the one its table's whole
// primary key names, wherever a restore matches a document's row with a
// stored one or tells whether two rows are the same row.
//
//     restore::RowKey key = restore::row_key(table);
//     key.columns                     its columns' names in key order (empty: no key to read)
//     key.by_id                       the key is the `id` column alone
//     restore::document_key(key, row, rewritten)   the key a document row is written under, or None
//     restore::stored_key(key, values, first)      the key of a stored row read with its columns first
//
// The rule:
// - A key is read where the table has a primary key whose every column holds
//   integers or text (an enum's text is not text).
// - A column of a type decorator that converts no values (none of its
//   process_ hooks its own) is read by the type it wraps: sqlmodel's
//   AutoString, the type of a model's str field, is text. A decorator that
//   converts values counts as no key: its column holds neither integers nor
//   text, whatever it wraps.
// - A table without such a key has no key to read: its rows are never
//   matched on some columns of one (gatekit's patientrows.hpp judges them by
//   the values of their references, the ids they name).
// - A row of a key of one column is named by that column's value, of a key of
//   several by the tuple of their values in key order.
// - A document row gives its key when it holds every column of it, an int
//   (not a truth value) for an integer column and a str for a text column;
//   a key of `id` alone is read as the restores read an id (int_or_none), a
//   row without one being a new row. The patient columns of a key are the
//   person's: read with `rewritten` (column -> the local id the row's
//   patient is written under), a row moving with its person to another
//   patient id moves in its key too.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace restore {

namespace py = pybind11;

struct RowKey {
    py::list columns;          // the key's column names, in key order; empty: none to read
    std::vector<bool> text;    // of each column: it holds text (else integers)
    bool by_id = false;        // the key is the `id` column alone
    bool single() const { return py::len(columns) == 1; }
    bool readable() const { return py::len(columns) > 0; }
};

RowKey row_key(py::handle table);

// The key a document row (a mapping) is written under, its columns named in
// `rewritten` (a dict, or none) read from there; None where it gives none.
py::object document_key(const RowKey &key, py::handle row, py::handle rewritten = py::handle());

// The key of a stored row whose key columns were selected from `first` on.
py::object stored_key(const RowKey &key, py::handle values, Py_ssize_t first = 0);

// The sqlalchemy columns of the key, in key order.
py::list key_columns(py::handle table, const RowKey &key);

// WHERE clauses: the row of one key, and the rows of a list of keys.
py::object key_is(py::handle table, const RowKey &key, py::handle value);
py::object key_in(py::handle table, const RowKey &key, py::handle values);

// The key a mapping of a row's values gives again after `moved` (column ->
// new value) replaced some of them.
py::object moved_key(const RowKey &key, py::handle old_key, py::handle moved);

}  // namespace restore
