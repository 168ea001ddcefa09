// The database's clock read once per engine and kept as this process's
// offset to it, and the two stamps a session keeps (kSince, kBegan) on its
// info.
#include "shared/restore/sessionclock.hpp"
#include "shared/restore/imports.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/db.hpp"
#include "sup/module.hpp"
#include "sup/truth.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace restore {

using namespace sup;

namespace {

// on a session's info: when it began holding its objects (the database's clock)
const char *const kSince = "restore.objects_held_since";
// on a session's info: (its transaction, when it began on the database's clock)
const char *const kBegan = "restore.transaction_began";

// This process's clock may be set anew (by hand, or by a time service
// stepping it) while it runs: a move of its distance to the monotonic clock
// larger than this (seconds) makes the kept offset unknown.
const double kClockSetAnew = 0.1;

py::object clock_offsets() {
    if (!st.clock_offsets) st.clock_offsets.set(st.shared_clock_offsets.get());
    return st.clock_offsets.obj();
}

// the engine `reader` (a session, or a connection) reads through
py::object engine_of(py::handle reader) {
    py::object engine = getattr_or_none(reader, "engine");  // a connection's
    return engine.is_none() ? py::object(reader.attr("get_bind")().attr("engine")) : engine;
}

double process_less_monotonic(double process) { return process - to_double(st.time.attr("monotonic")()); }

// The database's clock read through `reader`: on a connection (a session's,
// as it begins) by its own DB-API cursor, the engine's bookkeeping rather
// than a statement of the session's, which no listener of its statements sees.
double measured_database_seconds(py::handle reader) {
    if (getattr_or_none(reader, "dialect").is_none()) return database_seconds(reader);
    py::object cursor = reader.attr("connection").attr("cursor")();
    try {
        cursor.attr("execute")(py::str(std::string("SELECT ") + clock_sql(reader)));
        double at = to_double(cursor.attr("fetchone")()[py::int_(0)]);
        cursor.attr("close")();
        return at;
    } catch (py::error_already_set &) {
        cursor.attr("close")();
        throw;
    }
}

}  // namespace

const char *clock_sql(py::handle reader) {
    py::object dialect = getattr_or_none(reader, "dialect");
    bool postgresql = dialect.is_none() ? dialect_name(reader) == "postgresql"
                                        : equals(getattr_or_none(dialect, "name"), py::str("postgresql"));
    if (postgresql) return "CAST(EXTRACT(EPOCH FROM clock_timestamp()) AS DOUBLE PRECISION)";
    return "(julianday('now') - 2440587.5) * 86400.0";
}

double database_seconds(py::handle session) {
    py::object sa = st.sqlalchemy.obj();
    double at = to_double(session.attr("execute")(sa.attr("select")(sa.attr("literal_column")(clock_sql(session))))
                              .attr("scalar")());
    keep_clock_offset(session, at);
    return at;
}

double process_seconds() { return to_double(st.process_clock.get()()); }

double database_clock_now(py::handle reader) {
    py::object engine = engine_of(reader);
    py::object kept = clock_offsets().attr("get")(engine);
    double process = process_seconds();
    if (!kept.is_none()) {
        py::tuple offset = kept;
        if (std::fabs(process_less_monotonic(process) - to_double(offset[py::int_(1)])) <= kClockSetAnew)
            return std::max(process + to_double(offset[py::int_(0)]), to_double(offset[py::int_(2)]));
    }
    double database = measured_database_seconds(reader);
    keep_clock_offset(reader, database);
    return database;
}

// `database`, the clock `reader`'s engine just read: the offset of this
// process's clock to it, this process's read after the database's, so that
// a time moved by it is never later than the database would have read it;
// and the latest time this process saw that clock read, below which no time
// it stamps since can fall (a slow read's offset lags by the read's length,
// and a form opened right after a restore here is not older than it)
void keep_clock_offset(py::handle reader, double database) {
    double process = process_seconds();
    py::object engine = engine_of(reader);
    py::object kept = clock_offsets().attr("get")(engine);
    double latest = kept.is_none() ? database : std::max(database, to_double(py::tuple(kept)[py::int_(2)]));
    clock_offsets()[engine] = py::make_tuple(py::float_(database - process),
                                             py::float_(process_less_monotonic(process)), py::float_(latest));
}

void stamp_session(py::handle session, py::handle connection) {
    py::object info = session.attr("info");
    py::float_ now(database_clock_now(connection));
    py::dict held = py::reinterpret_borrow<py::dict>(info);
    held[py::str(kBegan)] = py::make_tuple(session.attr("get_transaction")(), now);
    if (py::len(session.attr("identity_map")) == 0) held[py::str(kSince)] = now;
}

void restamp_session(py::handle session) {
    session.attr("info")[py::str(kSince)] = py::float_(database_clock_now(session));
}

py::object objects_held_since(py::handle session) {
    py::object info = session.attr("info");
    if (!PyDict_Check(info.ptr())) return py::none();
    return py::reinterpret_borrow<py::dict>(info).attr("get")(kSince);
}

void hold_objects_since(py::handle session, py::handle since) {
    py::object info = session.attr("info");
    if (!PyDict_Check(info.ptr())) return;
    if (!since.is_none()) {
        py::reinterpret_borrow<py::dict>(info)[py::str(kSince)] = since;
    } else if (PyDict_DelItemString(info.ptr(), kSince) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

py::object session_stamp(py::handle session) {
    if (session.is_none()) return py::float_(-HUGE_VAL);
    py::object info = session.attr("info");
    PyObject *since = PyDict_Check(info.ptr()) ? PyDict_GetItemString(info.ptr(), kSince) : nullptr;  // borrowed
    if (since) return py::reinterpret_borrow<py::object>(since);
    return py::float_(database_clock_now(session));
}

py::object transaction_began(py::handle session) {
    if (session.is_none()) return session_stamp(session);
    py::object info = session.attr("info");
    PyObject *began = PyDict_Check(info.ptr()) ? PyDict_GetItemString(info.ptr(), kBegan) : nullptr;  // borrowed from info
    if (began && PyTuple_Check(began) && PyTuple_GET_SIZE(began) == 2) {
        py::object transaction = session.attr("get_transaction")();
        if (!transaction.is_none() && transaction.is(py::handle(PyTuple_GET_ITEM(began, 0))))
            return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(began, 1));
    }
    return session_stamp(session);
}

}  // namespace restore
