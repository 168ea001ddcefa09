// The PostgreSQL connection variables handed to every database program: only
// the seven libpq names, the four that say where and as whom present, a port
// in range, a server on this machine, and a database name that libpq reads as
// a plain name (a connection string or URI there would bring its own host).
#include "schemarewind.hpp"

namespace schemarewind {

namespace {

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
    upgrade::check_pg_env(env, G("_ALLOWED_PG_ENV"), G("_REQUIRED_PG_ENV"), refuse);
    if (!upgrade::is_local_host(sup::lower(sup::strip(env["PGHOST"])))) refuse("postgres_must_be_local");
    if (is_connection_string(env["PGDATABASE"])) refuse("invalid_postgres_database");
    return env;
}

}  // namespace

void register_pgenv(py::module_ &m) { sup::def(m, "_validated_pg_env(values)", &validated_pg_env); }

}  // namespace schemarewind
