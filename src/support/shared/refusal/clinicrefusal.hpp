// The database's refusals, as the clear refusals a module's caller gets, on
// the clinic's engine alone.
//
// A constraint or trigger of the clinic's database refuses a write for every
// writer; a module turns that database error into its own refusal (a
// ValueError) with a handle_error listener. Those listeners are listened on
// the clinic's engine only: `app.db.engine` as it is when a module registers
// one, and as it is whenever a session begins a transaction later (a host or
// a test may rebind `app.db.engine` after import; an engine on the same URL
// is the clinic's too, as the statement gate holds). Any other engine of the
// process (a reporting copy, an import's database, a test's in-memory one)
// carries no listener of ours: its errors reach its caller as the database
// gave them, and its statements pay nothing for ours.
//
//     py::object money_refusal(py::handle context) { return refusal::clinic_refusal(context, &refusal_of); }
//     sup::def(m, "_money_refusal(exception_context)", &money_refusal);
//     refusal::listen_on_clinic_engine(m, m.attr("_money_refusal"));
#pragma once

#include <pybind11/pybind11.h>

namespace refusal {

namespace py = pybind11;

// The refusal a database error stands for, or None (or a null object) for
// an error the reader does not know.
using Reader = py::object (*)(py::handle error);

// What a handle_error listener answers: the refusal `read` finds in the
// context's original exception when the context's engine is the clinic's,
// else None. Returned, not raised: the engine raises it from the database's
// error once every other handle_error listener ran.
py::object clinic_refusal(py::handle context, Reader read);

// Listens `listener` (a module's function of one exception context) on the
// handle_error of the clinic's engine: the one app.db holds now (where app.db
// imports), and each later one a session begins on. Once per listener.
void listen_on_clinic_engine(py::module_ &m, py::handle listener);

}  // namespace refusal
