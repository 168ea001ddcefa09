// The Alembic and psql commands of the migration. The connection variables
// reach every program through its environment only. The head check asks
// Alembic itself ("current") and requires the plan's head as a whole
// revision token in what it printed, so "a1" is not found in "a10 (head)".
// Each smoke query runs in a read-only session (PGOPTIONS), so a query that
// starts with SELECT but writes fails like any other failing query.
#include "schemarewind.hpp"

namespace schemarewind {

namespace {

using namespace pybind11::literals;

constexpr const char *kReadOnlySession = "-c default_transaction_read_only=on";
// Characters of a revision token; the head must not touch one on either side.
constexpr const char *kTokenEdgeBefore = "(?<![A-Za-z0-9_.-])";
constexpr const char *kTokenEdgeAfter = "(?![A-Za-z0-9_.-])";

py::object alembic_command(py::handle plan, py::handle args) {
    py::list command;
    command.append(sup::to_str(G("_resolved")(sup::getattr(plan, "python_executable"))));
    py::object ini = sup::to_str(G("_resolved")(sup::getattr(plan, "alembic_ini_path")));
    for (const char *part : {"-m", "alembic", "-c"}) command.append(part);
    command.append(ini);
    for (py::handle arg : args) command.append(arg);
    return py::tuple(command);
}

bool names_head(py::handle output, py::handle head) {
    py::object pattern = py::str(kTokenEdgeBefore) + st.re.attr("escape")(head) + py::str(kTokenEdgeAfter);
    return !st.re.attr("search")(pattern, output).is_none();
}

void verify_database_head(py::handle plan, py::handle runner, py::handle pg_env) {
    py::object command = G("_alembic_command")(plan, "current");
    py::object done = G("_run_checked")(command, "runner"_a = runner, "env_updates"_a = pg_env,
                                        "timeout_seconds"_a = sup::getattr(plan, "command_timeout_seconds"),
                                        "error_code"_a = "alembic_current_failed",
                                        "working_directory"_a = sup::getattr(plan, "alembic_working_directory"));
    py::object output = sup::str_or_empty(sup::getattr_or_none(done, "stdout")) + py::str("\n") +
                        sup::str_or_empty(sup::getattr_or_none(done, "stderr"));
    py::object head = sup::to_str(sup::getattr(plan, "target_alembic_head"));
    if (!names_head(output, head)) refuse("resulting_alembic_head_mismatch");
}

void run_smoke_queries(py::handle plan, py::handle runner, py::handle pg_env) {
    py::object psql = sup::to_str(G("_resolved")(sup::getattr(plan, "psql_executable")));
    py::dict env = sup::dict_or_empty(pg_env);  // {**pg_env, "PGOPTIONS": ...}
    env["PGOPTIONS"] = kReadOnlySession;
    py::object timeout = sup::getattr(plan, "command_timeout_seconds");
    for (py::handle query : sup::getattr(plan, "smoke_queries")) {
        py::list command;
        command.append(psql);
        for (const char *part : {"-X", "--no-psqlrc", "-v", "ON_ERROR_STOP=1", "-Atqc"}) command.append(part);
        command.append(sup::to_str(query));
        G("_run_checked")(command, "runner"_a = runner, "env_updates"_a = env, "timeout_seconds"_a = timeout,
                          "error_code"_a = "migration_smoke_query_failed");
    }
}

}  // namespace

void register_alembic(py::module_ &m) {
    sup::def(m, "_alembic_command(plan, *args)", &alembic_command);
    sup::def(m, "_verify_database_head(plan, *, runner, pg_env)", &verify_database_head);
    sup::def(m, "_run_smoke_queries(plan, *, runner, pg_env)", &run_smoke_queries);
}

}  // namespace schemarewind
