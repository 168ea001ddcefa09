// The database half of the snapshot: the PostgreSQL settings of the plan are
// checked, pg_dump writes a custom-format archive (no ownership, no
// privileges) and pg_restore --list proves it readable. The connection comes
// from the child's environment alone, so the password never stands on a
// command line, in a message or in a file, and libpq's connection-choosing
// variables of the server's own environment (a service name, a host address)
// never reach the programs, so the checked settings alone say which database
// is dumped.
#include "liftguard.hpp"

#include <sup/childprocess.hpp>
#include <sup/fileops.hpp>
#include <shared/upgrade/libpqenv.hpp>

namespace liftguard {

namespace {

using namespace pybind11::literals;

py::object validated_pg_env(py::handle values) {
    py::object given = py::dict();
    if (sup::truthy(values)) given = py::reinterpret_borrow<py::object>(values);
    py::dict env;
    for (py::handle name : given) env[sup::upper(sup::to_str(name))] = sup::to_str(given[name]);
    upgrade::check_pg_env(env, G("_ALLOWED_PG_ENV"), G("_REQUIRED_PG_ENV"), refuse);
    return env;
}

py::object run_local_command(py::handle command, py::handle env_updates, py::handle timeout_seconds) {
    py::list argv = sup::steal(PySequence_List(command.ptr()));
    if (!py::len(argv) || !sup::truthy(argv[0])) refuse("missing_command");
    double seconds = sup::to_double(upgrade::whole_seconds(timeout_seconds));
    try {
        return sup::childprocess::run_completed(argv, env_updates, seconds, py::none(), true,
                                                upgrade::libpqenv::connection_target_names());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(st.SubprocessError.get())) throw;
        py::object program = sup::getattr(as_path(argv[0]), "name");
        refuse.from(py::str("command_failed:") + program, e);
    }
}

py::object create_database_dump(py::handle plan, py::handle target_arg) {
    py::object pg_dump = G("_resolved")(sup::getattr(plan, "pg_dump_executable"));
    py::object pg_restore = G("_resolved")(sup::getattr(plan, "pg_restore_executable"));
    py::object env = G("_validated_pg_env")(sup::getattr(plan, "postgres_env"));
    py::object target = as_path(target_arg);
    sup::getattr(target, "parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    py::object timeout = sup::getattr(plan, "command_timeout_seconds");
    py::str target_text = sup::to_str(target);

    py::list dump_command;
    dump_command.append(sup::to_str(pg_dump));
    for (const char *a : {"-Fc", "--no-owner", "--no-privileges", "--file"}) dump_command.append(a);
    dump_command.append(target_text);
    G("_run_local_command")(dump_command, "env_updates"_a = env, "timeout_seconds"_a = timeout);

    if (!sup::truthy(sup::call_method(target, "is_file")) || sup::fileops::file_size(os_path(target)) == 0)
        refuse("database_dump_missing");
    G("_secure_file")(target);

    py::list list_command;
    list_command.append(sup::to_str(pg_restore));
    list_command.append("--list");
    list_command.append(target_text);
    py::object listing = G("_run_local_command")(list_command, "env_updates"_a = env, "timeout_seconds"_a = timeout);
    if (!sup::truthy(sup::strip(sup::str_or_empty(sup::getattr_or_none(listing, "stdout"))))) refuse("database_dump_invalid");

    return py::make_tuple(G("_sha256")(target), sup::fileops::file_size(os_path(target)));
}

}  // namespace

void register_dump(py::module_ &m) {
    sup::def(m, "_validated_pg_env(values)", &validated_pg_env);
    sup::def(m, "_run_local_command(command, *, env_updates, timeout_seconds)", &run_local_command);
    sup::def(m, "_create_database_dump(plan, target)", &create_database_dump);
}

}  // namespace liftguard
