// Backup and restore (strongroom's total and partial restores, gatekit's JSON
// restore) shares this engine.
//
// Whose each row of a restore is, decided by the patient_uid it names, and
// under which local patient id it is written.
//
//     py::dict stored = restore::stored_patient_uids(session, metadata);
//     restore::PeoplePlan plan = restore::place_rows_by_person(session, metadata, doc, stored, replaces);
//     plan.rows["prescription"]       the document rows to write, patient ids rewritten
//     plan.left_out["prescription"]   how many rows of that table were left out
//
// The rule, for every restore that writes patient-bound rows:
// - A document patient without a uid, under an id whose stored patient has
//   one, is that person (the row gets the stored uid) unless another
//   document patient names that uid. Uids are compared and written stripped,
//   None where empty. Of two document patients of one person the first is
//   written and the others are left out. A document patient
//   whose uid a stored patient holds under another id is written under that
//   id. When upserting, a document patient whose id holds a stored patient
//   with another uid is left out.
// - Any other row belongs to the person its own patient_uid names, else the
//   person of the document patient it refers to, else its parent's person.
//   Its patient_id becomes the local id of the patient holding that person;
//   where none does, it stays on the document's own patient when that one
//   has no uid, and is left out otherwise.
// - A row is left out when its person cannot be established (a reference
//   to a patient or a parent the restore does not hold, or that was left
//   out, when it names no person itself), when its own uid contradicts its
//   parent's, when its patient column names a patient the restore does not
//   hold other than the one its parent names, and, when upserting, when its
//   id holds a stored row of another person.
// - A row that refers to no patient and no patient-bound row is nobody's and
//   passes unchanged; so do entries that are not mappings (the writers skip
//   them).
#pragma once

#include <pybind11/pybind11.h>

namespace restore {

namespace py = pybind11;

struct PeoplePlan {
    py::dict rows;         // table name -> [rows to write], document order
    py::dict left_out;     // table name -> number of rows left out
    py::dict left_ids;     // table name -> {document ids left out}
    py::dict patient_ids;  // document patient id -> local patient id
    py::set repeated;      // document patient ids left out: another document patient is that person
};

// A patient_uid as the restores compare it: stripped text, None where empty.
py::object uid_of(py::handle v);

// id -> patient_uid (None where empty) of every stored patient.
py::dict stored_patient_uids(py::handle session, py::handle metadata);

// doc: table name -> list of document rows, for the patient table and the
// patient-bound tables the restore writes (others are ignored). stored: the
// patients stored before the restore (stored_patient_uids). replaces: the
// document's patients replace the stored ones (true) or are upserted among
// them (false).
PeoplePlan place_rows_by_person(py::handle session, py::handle metadata, py::handle doc, py::handle stored,
                                bool replaces);

// The same over a document keyed by table key: `catalogue` maps a key to
// its model; the planned rows replace the lists of `tables` (a dict, changed
// in place); returns table key -> rows left out (the patients' key included),
// in the order of the tables; `left_ids`, when given, receives table key ->
// {document ids left out}; `repeated`, when given, the document patient ids
// left out as a second patient of one person.
py::dict place_document_rows(py::handle session, py::handle metadata, py::handle catalogue, py::handle tables,
                             py::handle stored, bool replaces, py::dict *left_ids = nullptr,
                             py::set *repeated = nullptr);

// On SQLite, the patient table and every patient-bound table the metadata declares with
// AUTOINCREMENT but the database file holds without it (a file made by an
// older schema) is rebuilt with it, rows and indexes kept, so that its freed
// ids are never handed out again. Nothing runs on other dialects or when
// every table already has it.
void ensure_sqlite_autoincrement(py::handle session, py::handle metadata);

}  // namespace restore
