// Backup and restore (gatekit's JSON restore, strongroom's total and partial
// restores) shares this engine.
//
// The flush's entry into the save check (savecheck.hpp states the rule): the
// ORM events of the patient-bound models note what a flush writes on its
// session, and after the flush the check reads those notes, keeps the
// session state they leave, and judges the rows by the rule's clauses.
//
//     restore::guard_patient_rows(on_flush, on_begin, on_insert, on_edit, before_edit);   // once per process
//     ... on_flush calls restore::check_flushed_rows(session) ...
//
// A flush that writes no patient-bound row reads nothing.
#pragma once

#include <pybind11/pybind11.h>

namespace restore {

namespace py = pybind11;

// Once per process: on_begin(session, transaction, connection) on every
// session's after_begin, on_flush(session, flush_context) on its
// after_flush, on_insert and on_edit(mapper, connection, target) on the
// patient-bound models' after_insert and after_update / after_delete,
// before_edit(mapper, connection, target) on their before_update.
void guard_patient_rows(py::handle on_flush, py::handle on_begin, py::handle on_insert, py::handle on_edit,
                        py::handle before_edit);

// after_begin on `connection`: the notes a failed flush left dropped (the
// rows they name were rolled back), then the session stamped (stamp_session,
// sessionclock.hpp).
void note_session_begun(py::handle session, py::handle connection);

// after_insert / after_update / after_delete of a patient-bound model: the
// row noted in its session for the flush's check; a new row is as its
// session holds it from then on (open_as_written, openingtimes.hpp).
void note_flushed_row(py::handle mapper, py::handle target, bool inserted);

// before_update of a patient-bound model: a patient column the update writes
// (set with no loaded value, expired or deferred, or away from the value
// loaded, which a merge since may have moved) is read as stored before the
// update writes it (FOR UPDATE of the row on PostgreSQL), so that the flush's
// check knows which patient the row left, if any. A patient whose merge
// mark, merge link or uid it writes is locked first (the rule's clause 6).
void note_row_before_update(py::handle mapper, py::handle connection, py::handle target);

// after_flush: where the flush wrote patient-bound rows (and only there), its
// rows judged by the save check's clauses 1 to 5 (ValueError on a refusal).
void check_flushed_rows(py::handle session);

}  // namespace restore
