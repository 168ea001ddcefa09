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
#include <shared/upgrade/imports.hpp>

namespace schemarewind {

namespace py = pybind11;

struct State {
    sup::Imported Path{"pathlib", "Path"};
    sup::Imported time{"time"};
    sup::Imported os{"os"};
    sup::Imported ast{"ast"};
    sup::Imported re{"re"};
    sup::Imported subprocess{"subprocess"};
    sup::Imported SubprocessError{"subprocess", "SubprocessError"};
    sup::Imported liftbase{"app.services.liftbase"};
    sup::Imported foundation_error{"app.services.liftbase", "UpgradeFoundationError"};
    sup::Imported typing{"typing"};
    sup::Imported liftguard{"app.services.liftguard"};
    sup::Imported shutil{"shutil"};
    sup::Imported mkstemp{"tempfile", "mkstemp"};
    sup::ImportedAtCall json{"json"};
    sup::Imported secrets{"secrets"};
    // register_graph: ast.Assign, ast.AnnAssign, ast.Name, the scripts' sort key
    sup::Keep Assign, AnnAssign, AstName, casefold_key;
    // register_restore: shutil (copytree, rmtree), tempfile.mkstemp, the tree
    // copy's file copy (sup::fileops::copy_with_stat), this module (owner of
    // the tree copy's skip function)
    sup::Keep copy_file, module;
};

extern State st;
extern sup::Globals G;

// MigrationRollbackError(code): refuse(code), refuse("code:", detail), refuse.from(code, cause)
extern upgrade::Refusal refuse;

// Path(p)
py::object as_path(py::handle p);

void register_paths(py::module_ &m);
void register_runner(py::module_ &m);
void register_probes(py::module_ &m);
void register_pgenv(py::module_ &m);
void register_graph(py::module_ &m);
void register_plan(py::module_ &m);
void register_alembic(py::module_ &m);

}  // namespace schemarewind
