// Backup and restore (gatekit's JSON restore, strongroom's total restore)
// shares this engine.
//
// The patient ids a restore gave to another person, kept in the database as
// a setting written in the restore's own transaction: a save that names an
// id's former holder by uid is refused after the restore even when no chart
// here holds that uid any more (the row's own uid is then the only witness).
//
//     py::dict before = restore::stored_patient_uids(session, metadata);   // read before deleting
//     py::object kept = restore::handed_over_ids(session);                  // likewise
//     ... the restore's rows written ...
//     restore::record_handed_over_ids(session, before, kept);               // before its commit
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
void record_handed_over_ids(py::handle session, py::handle before, py::handle kept);

// Whether a restore gave patient `id` away from `person` (person_of form).
bool was_handed_over(py::handle session, py::handle id, py::handle person);

}  // namespace restore
