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
    sup::Imported Path{"pathlib", "Path"};
    sup::Imported os{"os"};
    sup::Imported tempfile{"tempfile"};
    sup::Imported subprocess{"subprocess"};
    sup::Imported time{"time"};
    sup::Imported abc{"collections.abc"};
    sup::Imported typing{"typing"};
    sup::Imported liftbase{"app.services.liftbase"};
    sup::Imported liftguard{"app.services.liftguard"};
    sup::ImportedAtCall unicodedata{"unicodedata"};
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
