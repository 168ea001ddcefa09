// The database's refusals, as the clear refusals a module's caller gets, on
// the clinic's engine alone.
//
// A constraint or trigger of the clinic's database refuses a write for every
// writer; a module turns that database error into its own refusal (a
// ValueError) where the statement's cursor runs: a hook of the engine's
// dialect (do_execute, do_executemany, do_execute_no_params) runs the cursor
// (the hooks listened after it, then the dialect's own call) and raises the
// refusal a reader finds in the driver's error, the error as its cause.
// SQLAlchemy then treats it as any error of the cursor: the cursor closed,
// the connection and its transaction as a failed statement leaves them.
// A check the database defers to the commit (the handover check of another
// living person's uid, on PostgreSQL) refuses at COMMIT: the dialect's
// do_commit, which has no dialect event, is replaced on the clinic's dialect
// by the hook `_refuse_at_do_commit`, bound to the engine, which runs the
// dialect's own commit (or the host's, where the host set a do_commit on the
// dialect itself) and raises the refusal a reader finds the same way.
// The transaction is then over, as a failed COMMIT leaves it; a session's
// rollback after it, or the pool's on return, makes the connection serve
// again. (psycopg2's own text of an error at a COMMIT has every character
// beyond ASCII replaced: a reader reads the error's `pgerror`, the server's
// text, where it has one.)
//
// The hooks are listened on the clinic's engine only, its own dialect (a
// dialect-event listener on an engine goes on that engine's dialect): no
// engine event of ours, so an ordinary statement runs without SQLAlchemy's
// per-statement event dispatch. The clinic's engine is `app.db.engine`, or
// an engine on its URL, found when a module registers a reader or a judge
// (where the module imports app.db), whenever a session begins a
// transaction, and when a host or a test binds `app.db.engine` after import
// (app.db's module type then follows the binding). Another engine on its
// URL used by bare connections alone before any session began on it, or an
// engine app.db's reload made, is not found until a session begins on it.
// Any other engine
// of the process (a reporting copy, an import's database, a test's in-memory
// one) carries no hook of these: its errors reach its caller as the database
// gave them.
//
//     py::object refusal_of(py::handle error);  // a ValueError, or None
//     sup::register_clinic_refusal(m, &refusal_of);
#pragma once

#include <functional>

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// The refusal a database error stands for, or None (or a null object) for
// an error the reader does not know.
using RefusalReader = py::object (*)(py::handle error);

// Has the driver's errors on the clinic's engine read by `read`, now and on
// each later clinic engine (see above): the refusal it finds is raised in
// place of the error. Once per reader; defines the module's cursor hooks
// and `_refusals_follow_clinic_engine`, the sessions' listener.
void register_clinic_refusal(py::module_ &m, RefusalReader read);

// The cursor's run from a judge (below): with the statement text and
// parameters given (a null parameters handle for do_execute_no_params).
using CursorRun = std::function<void(py::handle statement, py::handle parameters)>;

// What a module judges at each cursor of the clinic's engine before it runs:
// given the execution context, the cursor's statement text and parameters,
// and the cursor's run; answers whether it ran the cursor itself (once, by
// `run`), else the cursor runs as it would have. Its refusals, and the
// cursor's errors it lets through, reach the caller as the cursor's own.
using CursorJudge = bool (*)(py::handle context, py::handle statement, py::handle parameters, const CursorRun &run);

// Has `judge` judge every cursor of the clinic's engine (see above), one
// judge per module; defines the module's cursor hooks as
// register_clinic_refusal does.
void register_clinic_cursor_judge(py::module_ &m, CursorJudge judge);

}  // namespace sup
