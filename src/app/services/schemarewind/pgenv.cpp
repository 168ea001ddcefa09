// The PostgreSQL connection variables handed to every database program: only
// the seven libpq names, the four that say where and as whom present, a port
// in range, a server on this machine, and a database name that libpq reads as
// a plain name (a connection string or URI there would bring its own host).
#include "schemarewind.hpp"

namespace schemarewind {

namespace {

bool blank(py::handle text) { return !sup::truthy(sup::strip(text)); }

// libpq takes a dbname holding "=" or starting with a URI prefix as a whole
// connection string whose host and port override the environment.
bool is_connection_string(py::handle database) {
    return sup::str_contains(database, "=") || sup::startswith(database, py::str("postgresql://")) ||
           sup::startswith(database, py::str("postgres://"));
}

py::object validated_pg_env(py::handle values) {
    py::object given = sup::truthy(values) ? py::reinterpret_borrow<py::object>(values) : py::object(py::dict());
    py::dict env;
    for (py::handle item : given.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(sup::steal(PySequence_Tuple(item.ptr())));
        if (py::len(pair) != 2) sup::raise_value_error("mapping items must be pairs");
        env[sup::upper(sup::to_str(pair[0]))] = sup::to_str(pair[1]);
    }
    py::object allowed = G("_ALLOWED_PG_ENV");
    for (auto item : env)
        if (!sup::contains(allowed, item.first)) refuse("unexpected_postgres_env");
    for (py::handle name : G("_REQUIRED_PG_ENV"))
        if (!env.contains(name) || blank(env[name])) refuse("incomplete_postgres_env");
    py::object port;
    try {
        port = sup::to_int(env["PGPORT"]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        refuse.from("invalid_postgres_port", e);
    }
    if (sup::less(port, py::int_(1)) || sup::greater(port, py::int_(65535))) refuse("invalid_postgres_port");
    if (!sup::is_local_host(sup::lower(sup::strip(env["PGHOST"])))) refuse("postgres_must_be_local");
    if (is_connection_string(env["PGDATABASE"])) refuse("invalid_postgres_database");
    return env;
}

}  // namespace

void define_pgenv(py::module_ &m) { sup::def(m, "_validated_pg_env(values)", &validated_pg_env); }

}  // namespace schemarewind
