// Shared declarations of the database migration: vocabulary (module.cpp),
// link-refusing paths (paths.cpp), the command runner and Windows service
// control (runner.cpp), readiness and health probes (probes.cpp), the
// PostgreSQL connection environment (pgenv.cpp), the Alembic revision graph
// (graph.cpp), plan validation (plan.cpp) and the Alembic and psql commands
// (alembic.cpp).
//
// Module functions call one another through the module's namespace (G), so a
// replaced module attribute is seen at call time.
#pragma once

#include <sup/module.hpp>
#include <sup/py.hpp>
#include <shared/upgrade/upgradestep.hpp>

namespace schemarewind {

namespace py = pybind11;

struct State {
    sup::Keep foundation_error;    // liftbase.UpgradeFoundationError
    sup::Keep Path;                // pathlib.Path
    sup::Keep time;                // time (monotonic and sleep read per call)
    sup::Keep ast;                 // ast
    sup::Keep re;                  // re
    sup::Keep SubprocessError;     // subprocess.SubprocessError
};
// Interned names of the paths the benchmarks measure, defined in module.cpp.
extern sup::Name n_backend_service_name;
extern sup::Name n_body;
extern sup::Name n_command_timeout_seconds;
extern sup::Name n_current_version;
extern sup::Name n_edition;
extern sup::Name n_expected_product_variant;
extern sup::Name n_health_timeout_seconds;
extern sup::Name n_health_url;
extern sup::Name n_id;
extern sup::Name n_is_dir;
extern sup::Name n_is_file;
extern sup::Name n_name;
extern sup::Name n_parent;
extern sup::Name n_pg_isready_executable;
extern sup::Name n_pg_restore_executable;
extern sup::Name n_postgres_env;
extern sup::Name n_postgres_service_name;
extern sup::Name n_program_root;
extern sup::Name n_programdata_root;
extern sup::Name n_psql_executable;
extern sup::Name n_readiness_timeout_seconds;
extern sup::Name n_service_timeout_seconds;
extern sup::Name n_snapshot_root;
extern sup::Name n_stdout;
extern sup::Name n_target;
extern sup::Name n_target_version;
extern sup::Name n_targets;
extern sup::Name n_value;

extern State st;
extern sup::Globals G;

// MigrationRollbackError(code): refuse(code), refuse("code:", detail), refuse.from(code, cause)
extern upgrade::Refusal refuse;

// Path(p)
py::object as_path(py::handle p);

void define_paths(py::module_ &m);
void define_runner(py::module_ &m);
void define_probes(py::module_ &m);
void define_pgenv(py::module_ &m);
void define_graph(py::module_ &m);
void define_plan(py::module_ &m);
void define_alembic(py::module_ &m);

}  // namespace schemarewind
