// Backup and restore (gatekit's JSON restore, strongroom's total and partial
// restores) shares this engine.
//
// The save check: the identity rule every save of a patient-bound row meets
// after a restore, here and nowhere else. A restore writes rows by the person
// their uid names (rowperson.hpp) and may give a patient id, or a row id, to
// another person; a record opened before it and saved after it is written by
// its id, onto whatever row the restore put there. Its entry points are thin:
// the flush (flushcheck.hpp: check_flushed_rows, after every flush that wrote
// patient-bound rows, and only then), gatekit's statement gate (the
// statements sent on the clinic's engine: it reads their rows, takes their
// locks and calls the clauses below), and the database's own check of the
// ids a restore gave away, for any writer (handovertable.hpp). Each refusal
// is a ValueError in Arabic naming the row, the table and the patient or uid;
// each is raised here.
//
// The rule, clause by clause, with the function that holds each:
//  1. A row naming its patient both by id and by uid is saved only on the
//     patient its uid names: UUIDs by value, merge links followed (ten hops
//     at most), a chart's global uid as its patient uid, a global uid on two
//     charts each one's person. A uid no chart here holds names no one to
//     compare with, unless a restore gave that id away from that person
//     (was_handed_over, handoverrecord.hpp). New rows, and updated rows whose
//     uid changed (a record brought back by merge writes its old person onto
//     whatever row now holds its id): refuse_rows_of_another_person; rows a
//     statement writes: refuse_claims_of_another_person; each row's claim:
//     claim_of_row; the person test itself: claim_of_another_person
//     (rowperson.hpp). A row the restore itself placed on the chart its
//     document files it on passes within the restore's own transaction
//     (placed_on_its_filing, rowperson.hpp). A statement whose rows' patient
//     cannot be read before they are written (an id the database reads as a
//     number where int() does not, an SQL expression, rows of a select) is
//     refused: patient_id_unread, refuse_unread_patient.
//  2. A row moved by an update from another chart onto a patient merged into
//     another is refused: a form opened before the desk merge writes back the
//     patient id it showed, which the merge left for the survivor. The
//     merge's own move, from a chart the same transaction merged into that
//     patient (links followed), passes: refuse_moves_onto_merged_patients,
//     the charts merged in the transaction noted by note_merged_patients;
//     what a move is: move_of; the merge mark: is_merge_mark; whether any
//     patient a move goes to is merged: any_patient_merged.
//  3. A new row, or an update moving a row, under a patient id whose person
//     a restore took away and that holds no patient now is refused (a form
//     kept before a restore moved its person writes the id it was opened
//     with; PostgreSQL's foreign key refuses it too, SQLite would keep it
//     under nobody): refuse_rows_under_emptied_ids.
//  4. An update or deletion of a record opened (its own opening time,
//     openingtimes.hpp) before a restore handed rows of its table to other
//     persons (the record of tables, handoverrecord.hpp) is refused, unless
//     its row stayed with the person it was opened as (stayed_with_its_person);
//     a stored record merged back after its row was gone is judged by the
//     latest time of every table: refuse_edits_opened_before. A statement
//     judges by its session's time (sessionclock.hpp):
//     edits_opened_before_handover. The refusal: refuse_edit_opened_before.
//  5. A new row naming its patient by id alone, written by a session holding
//     objects since before a restore gave that id to another person, was
//     meant for the id's former holder and is refused, each id judged by its
//     own time: refuse_rows_by_ids_given_away.
//  6. Whoever writes a patient's merge mark, merge link or uid
//     (writes_identity_of_patient) locks that patient first
//     (lock_patients_for_identity); clauses 1 and 2 read the patients a row
//     goes to FOR KEY SHARE, so a save under way is waited for and one
//     started meanwhile waits and reads what was written.
#pragma once

#include <pybind11/pybind11.h>

namespace restore {

namespace py = pybind11;

// Clause 1 for the session's new rows naming both a patient_id and a
// patient_uid, and for `relinked` (a list of the updated rows whose uid, or
// whose patient id under a uid, an edit changed): run after a flush, so that
// a save that waited for a restore's locks is judged against what the
// restore wrote. Raises ValueError naming the uid and the id.
void refuse_rows_of_another_person(py::handle session, py::handle relinked = py::handle());
// Clause 1 for `claims`, a list of (patient id, person, uid as written) of
// rows about to be written; `reader` (a session or a connection) reads the
// patients, their merge links and the record of ids handed over.
void refuse_claims_of_another_person(py::handle reader, py::handle claims);
// Clause 1 for one row of table `name` (its id `row_id`, None where it has
// none yet) naming its patient by `patient_id` and by `uid` as written: the
// claim (patient id, person, uid as written) to judge, None where it names
// no one by one of the two, or where the restore of `session`'s transaction
// placed it on its filing (`session` None: a row no restore placed).
py::object claim_of_row(py::handle session, py::handle name, py::handle row_id, py::handle patient_id,
                        py::handle uid);
// Clause 1 for a statement: whether `patient_id`, given, reads as no number
// (an SQL expression's value, text such as "3.0" that the database reads as
// a number where int() does not): the row's patient is not known before it
// is written, and the statement is refused by refuse_unread_patient.
bool patient_id_unread(py::handle patient_id);
// The refusal of a statement writing rows of table `name` whose patient it
// cannot read before they are written.
[[noreturn]] void refuse_unread_patient(py::handle name);

// Clause 2. `moves`: (table name, the row's id, ids newly named, ids left,
// whether an id it left is unknown); `reader` reads the patients (the
// session, or the statement's connection). Raises ValueError naming the row
// and the patient.
void refuse_moves_onto_merged_patients(py::handle session, py::handle reader, py::handle moves);
// Clause 2: whether `status` (a patient's master_status) is the merge mark.
bool is_merge_mark(py::handle status);
// Clause 2: the move of row `row_id` of table `name` from the patient ids
// `was` (where it is stored) to `is` (what the write gives it), None where
// it names no patient anew; `unknown`, where it is stored is not known.
py::object move_of(py::handle name, py::handle row_id, py::handle was, py::handle is, bool unknown);
// Clause 2: whether one of the patients `ids` is merged, read through
// `reader`. The patients are held until its transaction ends (FOR KEY SHARE
// on PostgreSQL, which an ordinary edit of the patient's row does not wait
// for): whoever marks a chart merged locks its row first (clause 6).
bool any_patient_merged(py::handle reader, py::handle ids);
// The patients `ids` marked merged by `session`'s transaction now open (the
// moves clause 2 lets pass).
void note_merged_patients(py::handle session, py::handle ids);

// Clause 3. `landing`: (table name, the row's id, the patient ids it names
// anew) of the new and moved rows.
void refuse_rows_under_emptied_ids(py::handle session, py::handle landing);

// Clause 4 for a flush: `edits` (table name, object) of the rows it updated
// or deleted, `merged_back` (table name, object) of the stored records it
// wrote anew.
void refuse_edits_opened_before(py::handle session, py::handle edits, py::handle merged_back);
// Whether the session has held its objects since before a restore handed
// rows of table `name` to other persons (`reader`, the session or its
// connection, reads the record).
bool edits_opened_before_handover(py::handle session, py::handle reader, py::handle name);
// The refusal of an update or deletion of row `id` of table `name` by a
// session holding objects from before such a restore.
[[noreturn]] void refuse_edit_opened_before(py::handle name, py::handle id);

// Clause 5: `rows` (table name, the row's id or None for a row with none
// yet, the patient ids it names) of the new rows naming their patient by id
// alone, the first naming an id that a restore gave to another person after
// `session` began holding its objects refused. `reader` (the session, or the
// statement's connection) reads the record. Each id is judged by its own
// time (handed_over_times), the patient table's where it has none; an id
// that reads as no number may be any id given away.
void refuse_rows_by_ids_given_away(py::handle session, py::handle reader, py::handle rows);

// Clause 6: whether `written` (the names of the columns an update of the
// patient table writes: a container answering `in`) holds the patient's
// merge mark, merge link or uid.
bool writes_identity_of_patient(py::handle written);
// Clause 6: on PostgreSQL, the patients `ids` locked FOR UPDATE on
// `connection` until its transaction ends. Nothing on SQLite (the writer
// holds the database's lock).
void lock_patients_for_identity(py::handle connection, py::handle ids);

// The patient ids a row of patient-bound table `name` names (a family link
// names two), as ints.
py::list patient_ids_named(py::handle name, py::handle obj);

}  // namespace restore
