// Backup and restore (gatekit's JSON restore, strongroom's total and partial
// restores) shares this engine.
//
// The records a restore leaves of what it gave to other persons, kept in the
// database as settings written in the restore's own transaction, for the
// save check (savecheck.hpp) to read after it:
// - the patient ids it gave to another person, with the persons that held
//   each: a save that names an id's former holder by uid is refused after
//   the restore even when no chart here holds that uid any more (the row's
//   own uid is then the only witness);
// - when each id was last given away;
// - the record of tables: for each table in which some row id now reaches
//   another person, the time (the database's clock, sessionclock.hpp) a
//   restore made it so.
//
//     py::dict before = restore::stored_patient_uids(session, metadata);   // read before deleting
//     py::dict kept = restore::handed_over_ids(session);                    // likewise
//     ... the restore's rows written ...
//     restore::HandedOver given = restore::record_handed_over_ids(session, before, kept);   // before its commit
//     restore::record_tables_handed_over(session, tables, when, kept_tables);
//     restore::record_ids_handed_over_at(session, given.ids, when, kept_times);
//
//     restore::was_handed_over(session, id, person)   id once held person, who left it
#pragma once

#include <pybind11/pybind11.h>

namespace restore {

namespace py = pybind11;

// The setting's key; its value is a JSON object: patient id (text) -> the
// persons (person_of) it held before a restore gave it to someone else.
extern const char *const kHandedOverSetting;

// The stored record as a dict (id text -> list of persons), empty where there
// is none or its text is not such an object.
py::dict handed_over_ids(py::handle session);

// Adds to the record every id of `before` (id -> patient_uid, read before the
// restore wrote) whose person is no longer the one stored under it, merged
// with `kept` (the record read before the restore) and with whatever record
// the restore's own document wrote; flushed, not committed. Nothing is
// written when the record would not change.
struct HandedOver {
    py::list ids;          // the ids (text) of `before` whose person left them, and those held
                           // again that an earlier restore left empty
    bool changed = false;  // whether some of them now holds another person (not only gone)
};
HandedOver record_handed_over_ids(py::handle session, py::handle before, py::handle kept);

// Whether a restore gave patient `id` away from `person` (person_of form).
bool was_handed_over(py::handle session, py::handle id, py::handle person);

// The setting's key of when each id was last given to another person: a JSON
// object {"ids": {id text: seconds}, "patient": seconds}, kept beside the
// record of persons (which older servers read as it was), "patient" the
// patient table's time in the record of tables when it was written. Where
// that time has moved since (a restore by a server that keeps no times per
// id stamped the patient table), or an id has no time of its own (recorded
// before the ids kept times, or by a document), the id counts as given away
// at the patient table's time.
extern const char *const kHandedOverAtSetting;

// id text -> seconds of the stored times per id, empty where there are none
// or the patient table's time has moved since they were written.
py::dict handed_over_times(py::handle session);

// The ids `given` (record_handed_over_ids' ids) stamped `when` (no later than
// the patient table's time),
// merged with `kept` (handed_over_times read before the restore, the later of
// each), against the patient table's time now stored: run after
// record_tables_handed_over with the same `when`, before the commit and
// again after it, there with the times as committed as `kept` (read before
// the record of tables moves on: a restore that ran since keeps its own);
// flushed, not committed. Nothing is written when the record
// would not change.
void record_ids_handed_over_at(py::handle session, py::handle given, double when, py::handle kept);

// The patient table and the patient-bound tables whose names are in
// `tables`, stamped `when` (seconds since the epoch) in the record, merged
// with `kept` (the record read before the restore: table -> seconds) and
// with the record the document wrote; flushed, not committed.
void record_tables_handed_over(py::handle session, py::handle tables, double when, py::handle kept);

// table name -> seconds of the stored record of edits' tables (empty if none)
py::dict tables_handed_over(py::handle session);

// The same record of tables read through `reader` (a session, or the
// statement's connection) together with the database's clock, in one
// statement that keeps this process's offset to that clock up to date
// (keep_clock_offset).
py::dict tables_handed_over_reading_clock(py::handle reader);

// id text -> seconds of the stored times per id, read through `reader`, where
// they were written against `patient_at` (the patient table's time now in
// the record of tables); empty otherwise. handed_over_times is this against
// the time stored now.
py::dict handed_over_times_against(py::handle reader, py::handle patient_at);

}  // namespace restore
