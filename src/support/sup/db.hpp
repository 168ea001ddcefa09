// Database session helpers: the dialect, text statements and advisory locks.
//
//     if (sup::is_postgresql(session)) sup::advisory_xact_lock(session, key);
//     sup::execute(session, "DELETE FROM t WHERE id = :id", py::dict("id"_a = id));
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace sup {

namespace py = pybind11;

// session.get_bind().dialect.name; "" when there is none.
std::string dialect_name(py::handle session);
inline bool is_postgresql(py::handle session) { return dialect_name(session) == "postgresql"; }
// sqlalchemy.text(sql)
py::object sql_text(const char *sql);
// session.execute(text(sql), params)
py::object execute(py::handle session, const char *sql, py::handle params = py::handle());
// SELECT pg_advisory_xact_lock(key) / (ns, id) on PostgreSQL; nothing runs on
// other dialects. Errors of the lock statement propagate.
void advisory_xact_lock(py::handle session, long long key);
void advisory_xact_lock2(py::handle session, py::handle ns, py::handle id);

}  // namespace sup
