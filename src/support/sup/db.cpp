/*
 * Runs textual SQL through the caller's session and takes PostgreSQL advisory locks. Both lock
 * functions ask the session's bind for its dialect on each call and return before building any SQL
 * when it is not PostgreSQL.
 */
#include "sup/db.hpp"

#include "sup/attrs.hpp"
#include "sup/errors.hpp"
#include "sup/module.hpp"
#include "sup/text.hpp"

#include <string>

namespace sup {

namespace {
struct State {
    Imported text{"sqlalchemy", "text"};
};
State st;
Name n_get_bind{"get_bind"};
}  // namespace

std::string dialect_name(py::handle session) {
    py::object bind = steal(PyObject_CallMethodNoArgs(session.ptr(), n_get_bind.ptr()));
    if (bind.is_none()) return std::string();
    py::object dialect = getattr_or_none(bind, "dialect");
    if (dialect.is_none()) return std::string();
    py::object name = getattr_or_none(dialect, "name");
    // A missing or non-string name gives "", so is_postgresql answers false.
    if (!PyUnicode_Check(name.ptr())) return std::string();
    return utf8(name);
}

py::object sql_text(const char *sql) {
    return st.text.call(sql);
}

py::object execute(py::handle session, const char *sql, py::handle params) {
    py::object stmt = sql_text(sql);
    // Only a null handle leaves the argument out; a None object would be passed on.
    if (params) return session.attr("execute")(stmt, params);
    return session.attr("execute")(stmt);
}

// PostgreSQL holds this lock until the transaction ends and has no early unlock for it, so take it
// in the same transaction as the work it guards.
void advisory_xact_lock(py::handle session, long long key) {
    if (!is_postgresql(session)) return;
    std::string sql = "SELECT pg_advisory_xact_lock(" + std::to_string(key) + ")";
    execute(session, sql.c_str());
}

void advisory_xact_lock2(py::handle session, py::handle ns, py::handle id) {
    if (!is_postgresql(session)) return;
    using namespace pybind11::literals;
    // The two-key form takes 32-bit integers and has a key space apart from the single-key form,
    // so the two never block each other.
    execute(session, "SELECT pg_advisory_xact_lock(:namespace, :entity_id)", py::dict("namespace"_a = ns, "entity_id"_a = id));
}

}  // namespace sup
