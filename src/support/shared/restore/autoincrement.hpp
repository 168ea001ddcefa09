// Backup and restore (gatekit's JSON restore, strongroom's total and partial
// restores) shares this engine.
//
// The first step on SQLite of the restores and of a patient's permanent
// deletion: a patient-bound table kept without AUTOINCREMENT is rebuilt with
// it, so that an id they free is never handed out again to another person's
// row.
#pragma once

#include <pybind11/pybind11.h>

namespace restore {

namespace py = pybind11;

// On SQLite, the patient table and every patient-bound table the metadata
// declares with AUTOINCREMENT, or whose primary key is one integer id column
// (a model added after the host's models gave the option out: the option is
// set on it), but the database file holds without it (a file made by an
// older schema) is rebuilt with it, rows and indexes kept, so that its freed
// ids are never handed out again. Nothing runs on other dialects or when
// every table already has it.
void ensure_sqlite_autoincrement(py::handle session, py::handle metadata);

}  // namespace restore
