// Backup and restore (gatekit's JSON restore, strongroom's total and partial
// restores) shares this engine.
//
// The clocks the save check's times are read by, and the stamps a session
// keeps of them: when it began holding its objects, and when its transaction
// now open began.
//
//     double at = restore::database_seconds(session);   // one query: the database's clock
//     restore::stamp_session(session, connection);      // after_begin: the session's stamps
//     py::object since = restore::objects_held_since(session);
//
// Every time the save check compares (savecheck.hpp) is the database's clock,
// so that a time means the same on every server that reads it back (a form
// pickled on one and merged on another): a restore stamps what the database
// reads, and a session's time is this process's clock (`process_seconds`)
// moved, when it is stamped, by the offset this process keeps to the
// database's clock per engine (one for the process, whichever module reads
// it: imports.hpp). The offset is read at the first stamp, again
// wherever this process's clock was set anew, and kept up to date at no cost
// by every read of the record of tables (which reads the database's clock in
// the same statement, handoverrecord.hpp). No session or flush pays a query
// for it.
#pragma once

#include <pybind11/pybind11.h>

namespace restore {

namespace py = pybind11;

// The database's clock now, seconds since the epoch, as the record counts
// them: PostgreSQL's clock_timestamp() (the server's, not the transaction's
// start), SQLite's 'now' (this machine's).
double database_seconds(py::handle session);

// This process's clock, seconds since the epoch: app.gatekit._process_clock()
// (time.time, replaceable), moved onto the database's clock as the sessions
// and objects are stamped.
double process_seconds();

// The database's clock as an SQL expression of seconds since the epoch, for
// the dialect `reader` (a session, or a connection: the statement gate reads
// through the statement's own, so that no autoflush runs inside it) speaks.
const char *clock_sql(py::handle reader);

// `database`, the clock `reader`'s engine just read: kept as this process's
// offset to that engine's clock.
void keep_clock_offset(py::handle reader, double database);

// The database's clock now, as this process's clock moved by its kept offset
// to `reader`'s engine; read through `reader` (one query) only where the
// process keeps none for it or its clock was set anew since it kept one.
double database_clock_now(py::handle reader);

// after_begin on `connection`: the session's stamps, when its transaction
// began and, while it holds no objects, when it began holding them (both
// now, the database's clock).
void stamp_session(py::handle session, py::handle connection);
// The session's objects are as the database now holds them (a restore's own
// session after its commit).
void restamp_session(py::handle session);

// The time (seconds, the database's clock) the session began holding its
// objects, None if unknown.
py::object objects_held_since(py::handle session);
// Puts back a time objects_held_since answered (None: none kept), as when a
// restore that restamped its session before its own statements rolls back.
void hold_objects_since(py::handle session, py::handle since);
// The same, now where the session never stamped one; -inf for no session (no
// known age).
py::object session_stamp(py::handle session);
// When the session's transaction now open began, else its session_stamp.
py::object transaction_began(py::handle session);

}  // namespace restore
