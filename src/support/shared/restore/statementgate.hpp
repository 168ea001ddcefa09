// Backup and restore (gatekit's JSON restore, strongroom's total restore)
// shares this engine.
//
// The save check for the rows no flush judges: every INSERT or UPDATE the
// process sends to a patient-bound table by a statement (session.execute of
// insert(...)/update(...), a list of parameter rows, bulk_insert_mappings,
// bulk_save_objects, bulk_update_mappings, a Core statement through a
// session or a bare connection, an upsert's DO UPDATE SET) is judged before
// it runs, as the flush check judges a flushed row (handovers.hpp):
// - a row naming a patient_id and a patient_uid is written only on the
//   patient its uid names (refuse_claims_of_another_person: the same
//   refusal, a former holder of the id included);
// - a patient_id or patient_uid the gate cannot read before the statement
//   runs (an SQL expression, INSERT ... SELECT, a clause after the values
//   it does not know) is refused;
// - an UPDATE or DELETE of a row of a table a restore handed to other
//   persons, by a session holding objects since before that restore, is
//   refused as the flush refuses such an edit (the restores' own sessions
//   are restamped past their commit, as for the flush).
// A flush's statements are the flush check's to judge, and pass. SQL text
// passes: it names no values to read (the system's own text writes of
// patient-bound rows are the patient master's ledger and aliases and the
// SQLite table rebuild). On PostgreSQL the gate first takes the lock its
// statement would take (ROW EXCLUSIVE on the table), so that a statement
// racing a restore waits for it and is judged against what it wrote.
// A statement that writes no patient table costs its kind and its table's
// name only.
#pragma once

#include <pybind11/pybind11.h>

namespace restore {

namespace py = pybind11;

// before_execute of every engine
void judge_patient_statement(py::handle conn, py::handle stmt, py::handle multiparams, py::handle params);

// after_begin of every session: its connection knows the session
void note_session_connection(py::handle session, py::handle connection);
// commit / rollback of every connection: it forgets it
void forget_session_connection(py::handle connection);

// before_flush (`under_way`) and after_flush / after_soft_rollback of every
// session: whether its statements are a flush's
void note_flush(py::handle session, bool under_way);

// Once per process: on_execute(conn, clauseelement, multiparams, params,
// execution_options) on every engine's before_execute, on_begin(session,
// transaction, connection) on every session's after_begin, on_done(conn) on
// every engine's commit and rollback, on_flush_start(session, flush_context,
// instances) on before_flush, on_flush_end(session, x) on after_flush and
// after_soft_rollback.
void guard_patient_statements(py::handle on_execute, py::handle on_begin, py::handle on_done,
                              py::handle on_flush_start, py::handle on_flush_end);

}  // namespace restore
