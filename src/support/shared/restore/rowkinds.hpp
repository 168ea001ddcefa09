// Whether a document's table can be read as rows of its model, before a
// restore changes anything.
//
//     std::string problem = restore::damaged_table(key, model, value, session);
//     if (!problem.empty()) ...refuse the restore with `problem`...
//
// A table is a list of mappings (an empty list is an empty table); a row's
// field is of its column's kind: no list or mapping outside a JSON column, a
// uid (patient_uid, *_uid) as text holding no control character once
// stripped, an integer id (id, *_id) as a whole
// number or its text, never a boolean, and any integer within what the
// database the restore writes to holds (`session`'s: on PostgreSQL its
// column's width, 16, 32 or 64 bits by its type; SQLite holds 64 bits in any
// integer column, and a clinic's own export there may hold such a value;
// other values are the model's to judge, row by row). Fields that are no
// column of the model are the preparation's to drop and are not judged.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace restore {

namespace py = pybind11;

// "" when `value` reads as rows of `model`; otherwise the Arabic reason,
// naming the table `key` (and the field).
std::string damaged_table(py::handle key, py::handle model, py::handle value, py::handle session);

// The same for one row.
std::string damaged_row(py::handle key, py::handle model, py::handle row, py::handle session);

// The same where a table may also be one row given as a mapping (the
// strongroom restores read it so); a mapping whose every value is a mapping
// is a mapping of rows, and damaged.
std::string damaged_table_or_row(py::handle key, py::handle model, py::handle value, py::handle session);

}  // namespace restore
