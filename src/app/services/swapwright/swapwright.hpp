// Shared declarations of the in-place replacement: the manifest and managed
// paths (manifest.cpp), staged-file checks and atomic application
// (apply.cpp), the command runner and Windows service control
// (services.cpp), the readiness and health probes (probes.cpp), and the
// journal and snapshot checks with the entry point (replace.cpp).
//
// Module functions call one another through the module's namespace (G), so a
// replaced module attribute (a clock, a runner, a probe) is seen at call time.
#pragma once

#include <sup/module.hpp>
#include <sup/py.hpp>
#include <shared/upgrade/upgradestep.hpp>
#include <shared/upgrade/imports.hpp>

namespace swapwright {

namespace py = pybind11;

struct State {
    static constexpr sup::Imports imports{
        .at_load = {"pathlib", "os", "tempfile", "subprocess", "time", "collections.abc", "typing",
                    "app.services.liftbase", "app.services.liftguard", "dataclasses"},
        .at_call = {"unicodedata", "json"},
        .engines = {&upgrade::imports}};
    sup::Keep Path;             // pathlib.Path
    sup::Keep os;               // os (name, close read per call)
    sup::Keep tempfile;         // tempfile (mkstemp)
    sup::Keep subprocess;       // subprocess (CompletedProcess, SubprocessError)
    sup::Keep foundation_error; // liftbase.UpgradeFoundationError
};

extern State st;
extern sup::Globals G;

// InPlaceReplacementError(code): refuse(code), refuse("code:", detail), refuse.from(code[, detail], cause)
extern upgrade::Refusal refuse;

// Path(p)
py::object as_path(py::handle p);
// path / relative
py::object join(py::handle path, py::handle relative);
// os.fsencode(os.fspath(p)) for the system calls of sup/fileops
std::string os_path(py::handle p);

void register_manifest(py::module_ &m);
void register_apply(py::module_ &m);
void register_services(py::module_ &m);
void register_probes(py::module_ &m);
void register_replace(py::module_ &m);

}  // namespace swapwright
