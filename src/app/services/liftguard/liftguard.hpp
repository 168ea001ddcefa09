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

namespace liftguard {

namespace py = pybind11;

struct State {
    sup::Keep Path;      // pathlib.Path
    sup::Keep os;        // os (walk, path.lexists, name read per call)
    sup::Keep shutil;    // shutil (rmtree)
    sup::Keep SubprocessError;  // subprocess.SubprocessError
};
// Interned names of the paths the benchmarks measure, defined in module.cpp.
extern sup::Name n_as_posix;
extern sup::Name n_casefold;
extern sup::Name n_command_timeout_seconds;
extern sup::Name n_filename;
extern sup::Name n_is_dir;
extern sup::Name n_is_file;
extern sup::Name n_name;
extern sup::Name n_parent;
extern sup::Name n_pg_dump_executable;
extern sup::Name n_pg_restore_executable;
extern sup::Name n_postgres_env;
extern sup::Name n_read_text;
extern sup::Name n_stdout;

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

void define_files(py::module_ &m);
void define_dump(py::module_ &m);
void define_manifest(py::module_ &m);
void define_create(py::module_ &m);

}  // namespace liftguard
