// Shared declarations of the pre-upgrade safety snapshot: file safety and
// verified copies (files.cpp), the database dump (dump.cpp), the manifest and
// its verification (manifest.cpp) and the creation of a snapshot (create.cpp).
//
// Module functions call one another through the module's namespace (G), so a
// replaced module attribute is seen at call time.
#pragma once

#include <sup/module.hpp>
#include <sup/py.hpp>
#include <shared/upgrade/upgradestep.hpp>
#include <shared/upgrade/imports.hpp>

namespace liftguard {

namespace py = pybind11;

struct State {
    sup::Imported ntpath_join{"ntpath", "join"};
    sup::Imported Path{"pathlib", "Path"};
    sup::Imported os{"os"};
    sup::Imported shutil{"shutil"};
    sup::Imported SubprocessError{"subprocess", "SubprocessError"};
    sup::Imported liftbase{"app.services.liftbase"};
    sup::Keep walk_failed_fn;   // os.walk's onerror (register_files)
};

extern State st;
extern sup::Globals G;

// SafetySnapshotError(code): refuse(code), refuse("code:", detail), refuse.from(code, cause)
extern upgrade::Refusal refuse;

// Path(p)
py::object as_path(py::handle p);
// path / name
py::object join(py::handle path, const char *name);
// os.fsencode(os.fspath(p)) for the system calls of sup/fileops
std::string os_path(py::handle p);

// os.walk(top, topdown=True, followlinks=False), a folder that cannot be
// listed raising "path_stat_failed:" and the folder (from its OSError)
py::object walk_tree(py::handle top);

void register_files(py::module_ &m);
void register_dump(py::module_ &m);
void register_manifest(py::module_ &m);
void register_create(py::module_ &m);

}  // namespace liftguard
