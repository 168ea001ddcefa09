// The database's refusals, as the clear refusals a module's caller gets, on
// the clinic's engine alone.
//
// A constraint or trigger of the clinic's database refuses a write for every
// writer; a module turns that database error into its own refusal (a
// ValueError) with a handle_error listener. Those listeners are listened on
// the clinic's engine only: `app.db.engine`, or an engine on its URL (as the
// statement gate holds), found when a module registers one (where the module
// imports app.db), whenever a session begins a transaction, and where the
// statement gate sees a statement (follow_clinic_engine): a host or a test
// may rebind `app.db.engine` after import, or open bare connections on an
// engine of its own. Any other engine of the process (a reporting copy, an
// import's database, a test's in-memory one) carries no listener of these:
// its errors reach its caller as the database gave them.
//
//     py::object money_refusal(py::handle context) { return sup::clinic_refusal(context, &refusal_of); }
//     sup::def(m, "_money_refusal(exception_context)", &money_refusal);
//     sup::register_clinic_refusal(m, m.attr("_money_refusal"));
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// The refusal a database error stands for, or None (or a null object) for
// an error the reader does not know.
using RefusalReader = py::object (*)(py::handle error);

// What a handle_error listener answers: the refusal `read` finds in the
// context's original exception when the context's engine is the clinic's,
// else None. Returned, not raised: the engine raises it from the database's
// error once every other handle_error listener ran.
py::object clinic_refusal(py::handle context, RefusalReader read);

// Listens `listener` (a module's function of one exception context) on the
// handle_error of the clinic's engine, now and on each later one (see above).
// Once per listener; defines the module's `_refusals_follow_clinic_engine`,
// the sessions' listener.
void register_clinic_refusal(py::module_ &m, py::handle listener);

// Whether the refusals registered were last listened on `engine` (one
// comparison: the caller's fast path before follow_clinic_engine).
bool refusals_follow(py::handle engine);

// The refusals registered follow `engine` when it is `clinic` (app.db.engine
// as the caller read it) or on its URL: for a caller that sees every
// statement's engine; an engine already looked at costs two comparisons.
void follow_clinic_engine(py::handle engine, py::handle clinic);

}  // namespace sup
