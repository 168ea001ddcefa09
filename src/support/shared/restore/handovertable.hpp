// Backup and restore (gatekit's JSON restore, strongroom's total and partial
// restores) shares this engine, and the desk merge (chartroll) reads it.
//
// The patient ids a restore gave to another person, held by the database
// itself in the host's table `patient_id_handover` (app.patienthandover):
// one row per (id, a text of its former person's uid). Triggers on the
// patient tables refuse a row naming such a pair, whoever writes it; the
// restores, which run the person test, fill the table in their own
// transaction:
//
//     py::list lifted = restore::lift_handovers(session);   // before the restore writes a row
//     ... the restore's rows written ...
//     ... the record's times written (record_ids_handed_over_at) ...
//     restore::hold_handovers(session, lifted, before, given.ids);   // before its commit
//     ... committed; the record's times stamped again past the commit ...
//     restore::restamp_handovers(session);
//
// Where the host's models hold no such table, or the database has none yet
// (made before it, not yet through the host's migration step, which fills it
// from the restores' stored record), nothing is read or written.
#pragma once

#include <pybind11/pybind11.h>

namespace restore {

namespace py = pybind11;

// The table's name, as the host's models and the triggers' refusals give it.
extern const char *const kHandoverTable;

// The held entries, [(id, uid text, person)], removed from the table within
// the session's transaction: the restore's own rows are written unchecked,
// other writers still see them until its commit. The check of a uid naming
// another chart's person is lifted with them, until hold_handovers.
py::list lift_handovers(py::handle session);

// The table written anew from the record of ids given away, as updated by
// the restore (record_handed_over_ids), after its times (record_ids_handed_over_at),
// each entry stamped with its id's: each id and former person whose row
// the save check refuses on that id now (an id back with its person, or a
// merge joining the two, leaves no entry), in each text a writer would send
// (the stored texts of `lifted`, and of `before` (id -> patient_uid, read
// before the restore wrote) for the ids of `given`, record_handed_over_ids'
// ids; person_of's form; a UUID's upper and lower case, in braces and as a URN).
void hold_handovers(py::handle session, py::handle lifted, py::handle before, py::handle given);

// The entries' times of their ids given away set anew from the record, once
// a restore stamped its times again past its commit (a writer that began
// while the restore ran read the ids' former holders); flushed, not committed.
void restamp_handovers(py::handle session);

// A merge of a chart of `uid` into patient `patient_id`: the entries of that
// id for the person `uid` names go (that person's rows belong there now).
void forget_joined_handovers(py::handle session, py::handle patient_id, py::handle uid);

// The table filled from the stored record of ids given away (an existing
// database's migration): the entries hold_handovers would write, less those
// already there. `reader`: a
// session or a connection. Returns the number of entries added.
long long hold_recorded_handovers(py::handle reader);

// The database's refusal of such a row, for any writer (a session's flush, a
// module's statement), as ValueError with the refusal's own text: a
// handle_error listener listened on the clinic's engine alone (sup/clinicrefusal)
// and reading only the refusal's error name.
void register_handover_refusals(py::module_ &m);

// The save check's key of a uid and its tables (person_of, person_of_tables),
// for the host's triggers to read a uid as the check does.
void register_handover_keys(py::module_ &m);

}  // namespace restore
