// The rows that belong to a patient, followed across a restore.
//
//     gatekit::PatientTables tables = gatekit::patient_tables(metadata);
//     py::dict before = gatekit::patient_reach(session, tables);
//     ... replace rows ...
//     py::dict removed = gatekit::remove_moved_rows(session, tables, before, kept_as_they_were);
//
// The reach of a row is what it says about whose it is: for each path of
// references from the row to the patient table ("patient_id",
// "prescription_id/patient_id", ...) that leads to a stored patient, that
// patient's patient_uid. A row is the one its table's whole primary key
// names (shared/restore/rowkeys.hpp): the rows of two patients sharing a
// number of their own are two rows. A row whose reach after a restore is not
// its reach before would be read as another person's record (or as the
// record of a patient who is gone): such rows of the tables the restore did
// not write follow their patients to the ids those now hold, where the row
// names each directly (a patient column of its key moving with it, the row
// named by its new key), and are deleted otherwise, as is one whose new key
// a row that stays holds or another row moving takes too; referenced tables
// first, so that a row whose parent was deleted reaches nobody through it
// and goes too. A table without a key to read is judged by the values of its
// references instead, all its rows of one set of values together.
#pragma once

#include "internal.hpp"

namespace gatekit {

struct PatientTables {
    py::object patient;  // the patient Table
    py::list bound;      // the patient-bound Tables with a key to read (rowkeys.hpp), referenced first
    py::list keyless;    // the patient-bound Tables without one (no primary key, or one of a column holding
                         // neither integers nor text): their reach is read by the values of their
                         // references, a set of values for a row key
    py::dict refs;       // table name -> [(column, referenced table name)] towards patients, of both lists
};

PatientTables patient_tables(py::handle metadata);

// table name -> {row key (a table without a key to read: the tuple of its
// references' values) -> {path -> patient_uid}}
py::dict patient_reach(py::handle session, const PatientTables &tables);

// The rows of the tables named in `unwritten` whose reach differs from
// `before`: a row whose every patient column named a patient that is now
// stored under another id is moved to those ids, its key with them where
// they are columns of it (a table without a key to read: every row of its
// set of values) (counted in `moved`, table name -> rows); the others are
// deleted, and so is a row whose new key a row that stays holds or another
// row moving takes too. Returns table name -> rows deleted (tables with none
// left out).
py::dict remove_moved_rows(py::handle session, const PatientTables &tables, py::handle before, py::handle unwritten,
                           py::dict *moved = nullptr);

}  // namespace gatekit
