// Backup and restore (strongroom's total and partial restores, gatekit's JSON
// restore) shares this engine.
//
// References between the tables of an ORM metadata, and the tables whose
// rows belong to a patient.
//
//     for (py::handle ref : restore::table_references(table, metadata))
//         ... ref[0] the column name, ref[1] the referenced table's name ...
//     py::list bound = restore::patient_bound_tables(metadata);  // referenced first
//
// A column refers to a table through its foreign key; of a column with
// several to other tables (its own and one column of a key of several,
// say), through the one to the patient table, else the least by referred
// table name and then referred column name, whatever order the column's set
// of them holds. A column without one refers to the table its name ends with: "patient_id" and
// "left_patient_id" to "patient", "treatment_plan_item_id" to
// "treatmentplanitem" (the trailing words of the name, less "_id", written
// without underscores, the longest run that names a table). A column that
// refers to its own table alone is left out.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace restore {

namespace py = pybind11;

// [(column name, referenced table name)] of a sqlalchemy Table, in column order.
py::list table_references(py::handle table, py::handle metadata);

// The primary patient column of a table's references (table_references):
// "patient_id", else the only reference to the patient table; "" when there
// is none. A row's patient is the one this column names.
std::string primary_patient_column(py::handle refs);

// The Tables that refer to the "patient" table, directly or through other
// such tables, ordered so that a referenced table comes before the tables
// that refer to it (the metadata's own order among equals).
py::list patient_bound_tables(py::handle metadata);

// The other columns of each unique set of a sqlalchemy Table that holds
// `column` (a unique column, a unique constraint, a unique index or a key of
// several columns), one
// tuple of names each: () for the column unique alone, empty where none
// holds it. A patient column with one is what a table of one row per
// patient (catalogue.hpp's `one_per_patient`) has.
py::tuple unique_sets_with(py::handle table, py::handle column);

// Of the clinic's own models (app.models), read once and kept in their
// metadata's info:
// the names of the patient table and the patient-bound tables (a frozenset);
py::object patient_table_names();
// the names of the patient-bound tables whose rows name their patient both
// by id and by uid (the rows that can name a person their patient is not);
py::object uid_table_names();
// the names of the columns of patient-bound table `name` that refer to the
// patient table itself (a frozenset: patient_id, a family link's two sides).
py::object patient_id_columns(py::handle name);

}  // namespace restore
