// Backup and restore (gatekit's JSON restore, strongroom's total and partial
// restores) shares this engine.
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
//
// Edits: a record opened before a restore and saved after it is written by
// its id, onto whatever row the restore put there. The restore records, for
// each table in which some row id now reaches another person, the time it
// did so (`record_tables_handed_over`, once before its commit, again just
// after); each session keeps the time it began holding its objects
// (`stamp_session`, on every transaction begin: reset while it holds none);
// an update or deletion of a row of such a table, by a session holding
// objects since before that time, refuses the flush (`check_flushed_rows`).
// A flush that writes no patient-bound row reads nothing.
//
// A record leaves its session and comes back by `session.merge()` (a form
// kept detached, or pickled in a web session): each patient-bound object
// carries its own opening time on its InstanceState's info (which pickling
// keeps), the time its session began holding objects, and the object a
// merge returns keeps the older of its own and its source's
// (`keep_opening_times`). A record built by hand with an id has no opening
// time: merged onto a stored row, or put back detached and edited or deleted
// (also one pickled without a time), it counts as opened before every restore.
// A stored record merged back after its row was gone (a restore may have
// removed it, and its patient id may hold another person now) is written anew
// only when opened after every time the record of tables holds.
//
// Both times are the database's clock, so that a time means the same on every
// server that reads it back (a form pickled on one and merged on another):
// the restore stamps what the database reads, and a session's time is this
// process's clock (`process_seconds`) moved, when it is stamped, by the
// offset this process keeps to the database's clock per engine, read at its
// first stamp, again wherever this process's clock was set anew, and kept up
// to date at no cost by every read of the record of tables (which reads the
// database's clock in the same statement). No session or flush pays a query
// for it. An object's time stamped by an earlier release (its process's
// clock, under another key) is not read: that record counts as opened
// before every restore.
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

// The database's clock now, seconds since the epoch, as the record counts
// them: PostgreSQL's clock_timestamp() (the server's, not the transaction's
// start), SQLite's 'now' (this machine's).
double database_seconds(py::handle session);

// This process's clock, seconds since the epoch: app.gatekit._process_clock()
// (time.time, replaceable), moved onto the database's clock as the sessions
// and objects are stamped.
double process_seconds();

// after_begin on `connection`: the session's stamp, reset to now (the
// database's clock) while it holds no objects.
void stamp_session(py::handle session, py::handle connection);
// The session's objects are as the database now holds them (a restore's own
// session after its commit).
void restamp_session(py::handle session);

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

// after_insert / after_update / after_delete of a patient-bound model: the
// row noted in its session for the flush's check.
void note_flushed_row(py::handle mapper, py::handle target, bool inserted);

// before_update of a patient-bound model: a patient column the update writes
// (set with no loaded value, expired or deferred, or away from the value
// loaded, which a merge since may have moved) is read as stored before the
// update writes it (FOR UPDATE of the row on PostgreSQL), so that the flush's
// check knows which patient the row left, if any. A
// patient whose merge mark, merge link or uid it writes is locked first
// (lock_patients_for_identity).
void note_row_before_update(py::handle mapper, py::handle connection, py::handle target);

// Whether `written` (the names of the columns an update of the patient table
// writes: a container answering `in`) holds the patient's merge mark, merge
// link or uid: what the save checks judge a row's patient by.
bool writes_identity_of_patient(py::handle written);

// On PostgreSQL, the patients `ids` locked FOR UPDATE on `connection` until
// its transaction ends, before their merge mark, merge link or uid is
// written: the save checks read the patients a row goes to FOR KEY SHARE
// (which an ordinary edit of the patient's row leaves alone), so a save
// under way is waited for, and one started meanwhile waits and reads what
// was written. Nothing on SQLite (the writer holds the database's lock).
void lock_patients_for_identity(py::handle connection, py::handle ids);

// after_flush: where the flush wrote patient-bound rows (and only there, so
// that any other flush reads nothing), a new row naming its patient by uid
// is checked (refuse_rows_of_another_person), a new row, or an update moving
// a row (a form kept before a restore moved its person writes the id it was
// opened with), under a patient id whose person a restore took away and that
// holds no patient now is refused (PostgreSQL's foreign key refuses it too), and an update or deletion of
// an object opened (its own time, or its session's if older) before a
// restore handed rows of its table to other persons is refused (ValueError
// naming the table and the id); so is an update moving a row from another
// chart onto a merged patient, unless the same transaction merged that
// chart into it (the desk merge's own move).
void check_flushed_rows(py::handle session);

// A row moved by an update from another chart onto a patient merged into
// another is refused (ValueError naming the row and the patient): a form
// opened before the desk merge writes back the patient id it showed, which
// the merge left for the survivor; the merge's own move, from a chart
// `session`'s transaction merged into that patient (links followed), passes.
// `moves`: (table name, the row's id, ids newly named, ids left, whether an
// id it left is unknown); `reader` reads the patients (the session, or the
// statement's connection).
void refuse_moves_onto_merged_patients(py::handle session, py::handle reader, py::handle moves);

// Once per process: on_begin(session, transaction, connection) on every
// session's after_begin, on_flush(session, flush_context) on its
// after_flush, on_insert and on_edit(mapper, connection, target) on the
// patient-bound models' after_insert and after_update / after_delete,
// before_edit(mapper, connection, target) on their before_update.
void guard_patient_rows(py::handle on_flush, py::handle on_begin, py::handle on_insert, py::handle on_edit,
                        py::handle before_edit);

// The names of the patient table and the patient-bound tables (a frozenset).
py::object patient_table_names();
// The first of `patient_ids` that a restore gave to another person after
// `session` began holding its objects (read through `reader`: the session,
// or the statement's connection), None if none: a new row naming its patient
// by id alone, written by that session, was meant for the id's former holder.
// Each id is judged by its own time (handed_over_times), the patient table's
// where it has none.
py::object id_given_away_since_opened(py::handle session, py::handle reader, py::handle patient_ids);
// The names of the columns of patient-bound table `name` that refer to the
// patient table itself (a frozenset: patient_id, a family link's two sides).
py::object patient_id_columns(py::handle name);
// The names of the patient-bound tables whose rows name their patient both
// by id and by uid (the rows that can name a person their patient is not).
py::object uid_table_names();

// The time (seconds, the database's clock) the session began holding its
// objects, None if unknown.
py::object objects_held_since(py::handle session);

// Whether the session has held its objects since before a restore handed
// rows of table `name` to other persons (`reader`, the session or its
// connection, reads the record).
bool edits_opened_before_handover(py::handle session, py::handle reader, py::handle name);

// The refusal of an update or deletion of row `id` of table `name` by a
// session holding objects from before such a restore.
[[noreturn]] void refuse_edit_opened_before(py::handle id, py::handle name);

}  // namespace restore
