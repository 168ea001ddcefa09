// The provisioning lock: a PostgreSQL session-level advisory lock on
// PROVISIONING_LOCK_KEY, tried without waiting on a connection of its own for
// the length of one guarded operation. The caller's session and transaction
// are never touched, so the guarded work may commit freely. On any other
// database every entry is granted.
//
//     with _provisioning_lock(session) as acquired:
//         if not acquired:
//             return _fail("busy")
//         ...
//
// When the unlock (or its commit) fails, the connection is invalidated
// rather than handed back to the pool: PostgreSQL then ends its session and
// the hold with it, so no pooled connection keeps the lock.
#include "internal.hpp"

namespace pagewright {

using namespace pybind11::literals;

namespace {

py::dict key_param() { return py::dict("k"_a = G("PROVISIONING_LOCK_KEY")); }

void lock_init(py::handle self, py::handle session) {
    sup::setattr(self, "_session", session);
    sup::setattr(self, "_connection", py::none());
    sup::setattr(self, "_acquired", py::bool_(false));
}

py::object lock_enter(py::handle self) {
    py::object bind = sup::getattr(self, "_session").attr("get_bind")();
    py::object dialect = sup::getattr_or_none(bind, "dialect");
    if (!sup::str_eq(sup::getattr_or(dialect, "name", py::str("")), "postgresql")) {
        sup::setattr(self, "_acquired", py::bool_(true));
        return py::bool_(true);
    }
    py::object connection = sup::getattr_or(bind, "engine", bind).attr("connect")();
    bool acquired = false;
    try {
        py::object result = connection.attr("execute")(G("text")("SELECT pg_try_advisory_lock(:k)"), key_param());
        acquired = sup::truthy(result.attr("scalar")());
        connection.attr("commit")();
    } catch (py::error_already_set &) {
        if (acquired) connection.attr("invalidate")();
        connection.attr("close")();
        throw;
    }
    sup::setattr(self, "_connection", connection);
    sup::setattr(self, "_acquired", py::bool_(acquired));
    return py::bool_(acquired);
}

py::object lock_exit(py::handle self, py::handle, py::handle, py::handle) {
    py::object connection = sup::getattr(self, "_connection");
    if (connection.is_none()) return py::bool_(false);
    sup::setattr(self, "_connection", py::none());
    try {
        if (sup::truthy(sup::getattr(self, "_acquired"))) {
            connection.attr("execute")(G("text")("SELECT pg_advisory_unlock(:k)"), key_param());
            connection.attr("commit")();
        }
    } catch (py::error_already_set &) {
        connection.attr("invalidate")();
        connection.attr("close")();
        throw;
    }
    connection.attr("close")();
    return py::bool_(false);
}

}  // namespace

void register_lock(py::module_ &m) {
    py::object owner = st.types.attr("SimpleNamespace")();
    owner.attr("__qualname__") = "_provisioning_lock";
    auto method = [&](const char *sig, auto fn) { return sup::function(m, sig, fn, nullptr, owner); };
    py::dict ns("__doc__"_a = "Scoped, non-blocking provisioning lock; entering gives whether it is held.",
                "__init__"_a = method("__init__(self, session)", &lock_init),
                "__enter__"_a = method("__enter__(self)", &lock_enter),
                "__exit__"_a = method("__exit__(self, exc_type, exc, tb)", &lock_exit));
    sup::add_class(m, "_provisioning_lock", py::tuple(), ns);
}

}  // namespace pagewright
