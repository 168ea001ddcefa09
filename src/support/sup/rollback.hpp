// A session, or a savepoint of it, rolled back for the error being handled,
// whatever its kind.
//
//     } catch (py::error_already_set &e) {
//         sup::roll_back_for(session, e);   // except BaseException: session.rollback()
//         if (!sup::is_ordinary(e)) throw;
//         ...                               // what the caller makes of an ordinary error
//     }
//
// An error that is no ordinary one (KeyboardInterrupt, SystemExit, whatever
// a signal handler raises in a wait or in a Python callback) leaves the
// session as an ordinary error does, with nothing of its work pending: a
// caller that commits the session afterwards writes none of it. A rollback
// under `except Exception` alone would leave that work to the next commit.
//
// The rollback runs once more when it raised: a signal handled as it began
// stops it before the transaction ends, and on a session whose transaction
// has ended it does nothing. An object with no `rollback` to call is no
// session: what looking it up raised is the rollback's one error. The error that goes on:
// - an error that is no ordinary one, as it is: roll_back_for returns and the
//   caller raises it again; what the rollback raised goes to
//   sys.unraisablehook;
// - an ordinary error gives way to what the rollback raised (its first error
//   that is no ordinary one, else its first), with the caller's error as that
//   error's context, as `raise` in the handler would; roll_back_for raises it
//   (and its other error, if any, goes to sys.unraisablehook).
//
// roll_back_savepoint_for is the same for a savepoint (session.begin_nested())
// and the work done in it, what `with session.begin_nested():` does on an
// error: the caller's work from before the savepoint stays pending. It rolls
// the savepoint back while the session still holds it open (one a failed
// flush deactivated too, which the rollback closes; the savepoints opened in
// it go first, innermost first), so a savepoint already gone (rolled back,
// released, or its transaction ended) is left alone, and it runs once more
// only when the savepoint is still open after it raised. A null savepoint
// (begin_nested raised) is none to roll back.
//
// roll_back_savepoint_or_session_for is roll_back_savepoint_for for work that
// may end its savepoint itself and fail after it: the savepoint is rolled back
// as there, then the session as roll_back_for does, but only when the
// transaction the session is left in can no longer serve (session.is_active
// false: the work ended the savepoint, then a flush failed outside it). A
// savepoint a failed flush in it deactivated is rolled back alone, so the
// caller's work from before it stays pending; a savepoint the work ended,
// with the session's transaction still active, leaves the session as it is.
// The session is not looked at when an error of the savepoint's rollback goes
// on; what reading is_active raises is the session rollback's one error.
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

void roll_back_for(py::handle session, const py::error_already_set &error);
void roll_back_savepoint_for(py::handle session, py::handle savepoint, const py::error_already_set &error);
void roll_back_savepoint_or_session_for(py::handle session, py::handle savepoint,
                                        const py::error_already_set &error);

}  // namespace sup
