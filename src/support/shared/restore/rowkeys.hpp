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
//     restore::TextKeys keys(table, document_rows);  the text keys of a table's document rows met
//     keys.blank(row)                                with the stored rows' (the second rule below)
//     keys.matched(session, row)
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
//
// Text keys as a document gives them, met with the stored rows' (TextKeys;
// the restores read the stored keys before they write, the total and JSON
// restores before they empty a table):
// - A key of one text column given empty or of blanks only (spaces, tabs,
//   newlines) names no row: blank(row) is true, and the restore leaves the
//   row out and names it (a settings key, say, is never written blank).
// - A key given as a stored row holds it names that row, blanks and all.
// - Else, where exactly one stored row holds the same key once the blanks
//   around each text value are trimmed on both sides, and no other row of
//   the document gives that stored key as it stands, the row is that stored
//   row's: matched(session, row) gives it the stored key, so that it is
//   written over that row under the key as stored (a setting given as
//   " clinic.name " updates the clinic's "clinic.name").
// - Where none does, the key truly differs and is kept as given; where two
//   or more stored rows do (" k" and "k " stored, "k" given), or the
//   document gives the stored key itself in another row, the row is kept as
//   given too: two rows are never merged into one on a guess.
// - A stored key is given to one document row at most, the first in document
//   order that names it so (a duplicate is first-wins): a later row trimmed
//   to the same stored key (" k " and "k\t" given, "k" stored) is a second
//   copy of that row, kept as given and reported (matched's `repeat`). The
//   JSON restore leaves it out and names it; the partial and total restores,
//   which tell a document's rows apart by their trimmed, case-folded keys,
//   name it a duplicate of the first.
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

// The text keys of one table's document rows, met with its stored rows' by
// the rule above. The stored keys are read at the first row matched.
class TextKeys {
public:
    TextKeys(py::handle table, py::handle document_rows);
    // the key holds a text column: its rows are met with the stored ones
    bool active() const { return active_; }
    // a key of one text column given empty or of blanks only
    bool blank(py::handle row) const;
    // `row` (a mapping), or a copy of it under the key of the stored row it
    // is by the rule above; `repeat`, when given, is set where the row is
    // kept as given because an earlier row took that stored row's key
    py::object matched(py::handle session, py::handle row, bool *repeat = nullptr);

private:
    py::object table_;
    RowKey key_;
    bool active_ = false;
    py::set given_;        // the keys the document's rows give as they stand
    bool read_ = false;
    py::set stored_;       // the stored rows' keys
    py::dict by_trimmed_;  // trimmed key -> [stored keys]
    py::set taken_;        // the stored keys given to a document row so far
};

// The sqlalchemy columns of the key, in key order.
py::list key_columns(py::handle table, const RowKey &key);

// WHERE clauses: the row of one key, and the rows of a list of keys.
py::object key_is(py::handle table, const RowKey &key, py::handle value);
py::object key_in(py::handle table, const RowKey &key, py::handle values);

// The key a mapping of a row's values gives again after `moved` (column ->
// new value) replaced some of them.
py::object moved_key(const RowKey &key, py::handle old_key, py::handle moved);

}  // namespace restore
