// Backup and restore (gatekit's JSON restore, strongroom's total and partial
// restores) shares this engine.
//
// When each patient-bound record was opened, and with which patient_uid: the
// ages the save check (savecheck.hpp) judges an edit by, kept by the ORM's
// load and refresh events and carried through Session.merge.
//
//     restore::keep_opening_times(module, on_load, on_refresh);   // once per process
//     py::object at = restore::opening_time(sqlalchemy.inspect(obj));
//
// A record leaves its session and comes back by `session.merge()` (a form
// kept detached, or pickled in a web session): each patient-bound object
// carries its own opening time on its InstanceState's info (which pickling
// keeps), the time its session began holding objects, and the object a
// merge returns keeps the older of its own and its source's
// (`keep_opening_times`). A record built by hand with an id has no opening
// time: merged onto a stored row, or put back detached and edited or deleted
// (also one pickled without a time), it counts as opened before every restore.
// An object's time stamped by an earlier release (its process's clock, under
// another key) is not read: that record counts as opened before every
// restore. The times are the database's clock (sessionclock.hpp).
#pragma once

#include <pybind11/pybind11.h>

namespace restore {

namespace py = pybind11;

// load of a patient-bound model (raw: the InstanceState): the object's
// opening time, when the transaction it was read in began (a day-long
// session's chart opened after a restore is as new as the restore's rows),
// and the patient_uid it was opened with.
void note_loaded_row(py::handle state, py::handle context);
// refresh of one: after a refresh of all its columns (`attrs` None or naming
// every column not deferred: an object expired by a commit and read again,
// or refreshed), unless the record was changed before it was read again, it
// shows the person its row names now: an edit of a row that stayed with that
// person saves (its opening time stays).
void note_refreshed_row(py::handle state, py::handle context, py::handle attrs);

// What Session._merge(state, ...) returned for `state`: a stored row keeps the
// older of its own opening time and the source's, a source without one (built
// by hand) counting as opened before any restore.
void carry_opening_time(py::handle state, py::handle merged);

// Once per process, beside guard_patient_rows: on_load(state, context) on the
// patient-bound models' load, on_refresh(state, context, attrs) on their
// refresh, and Session._merge wrapped (as a function of `module`) to carry
// each merged object's opening time.
void keep_opening_times(py::handle module, py::handle on_load, py::handle on_refresh);

// An object's opening time (the database's clock, -inf for one of no known
// age), None where it has none.
py::object opening_time(py::handle state);
// A row `session` just wrote is as it holds it from now on: an object with
// no opening time takes the session's stamp.
void open_as_written(py::handle state, py::handle session);
// Whether the object is a stored record merged back after its row was gone.
bool merged_back(py::handle state);
// The patient_uid the object was opened with (its load, or a refresh of all
// its columns), None where none was noted.
py::object opened_with_uid(py::handle state);

}  // namespace restore
