// Backup and restore (gatekit's JSON restore) shares this engine.
//
// The JSON restore's check of the database before it defers its foreign keys
// on PostgreSQL: a reference to the patient or to a patient's record made not
// deferrable (a table made before its model said so, or by DDL of its own)
// is made deferrable, so that the deferral the restore counts on holds.
#pragma once

#include <pybind11/pybind11.h>

namespace restore {

namespace py = pybind11;

// On PostgreSQL, every foreign key of the tables visible on the search path
// that refers to the patient table or to a patient-bound table of `metadata`
// and is not deferrable is made DEFERRABLE INITIALLY IMMEDIATE (checked at
// once unless a transaction defers it), in the session's transaction. Returns
// how many were changed; nothing runs on other dialects (SQLite defers every
// foreign key on request).
int make_patient_references_deferrable(py::handle session, py::handle metadata);

}  // namespace restore
