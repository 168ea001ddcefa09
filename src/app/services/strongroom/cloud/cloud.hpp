// Shared helpers of the cloud backup sync (the files of this folder): the module
// values that stand for the platform (operating-system family, container
// markers, fixed mount points), path lists without repeats, the environment,
// the clock and a key sort.
#pragma once

#include "../internal.hpp"

namespace strongroom::cloud {

// os.environ.get(name) or "": an unset and an empty variable read alike.
py::str env_text(const char *name);
py::str env_text(py::handle name);

// Path(p) for each entry, later entries with the same str() dropped.
py::list unique_paths(py::handle paths);

// time.monotonic()
double monotonic();
// int((monotonic() - start) * 1000)
py::int_ elapsed_ms(double start);
// time.sleep(seconds): the interpreter lock is released while it waits.
void pause(double seconds);

// sorted(items, key=key, reverse=reverse): a stable sort by the interpreter.
py::list sorted_by(py::handle items, py::handle key, bool reverse);
// lambda p: Path(p).stat().st_mtime
py::object mtime_key();

// The resolved base folders of the backup destinations.
py::list destination_roots(py::handle session);
// Whether a resolved path may be sent to a cloud folder: it lies inside one
// of `roots` and its name fits the sync file pattern. Priority and preferred
// files are held to this, so no other file of the server reaches a cloud
// folder.
bool is_sendable_archive(py::handle resolved_path, py::handle roots);

// Registration of each concern.
void register_common();                 // common.cpp: the helpers above
void register_runtime(py::module_ &m);    // runtime.cpp: runtime kind, Windows paths, log filter, mounts
void register_discovery(py::module_ &m);  // discovery.cpp: detection candidates, host-user scan
void register_targets(py::module_ &m);    // targets.cpp: provider target folders and states
void register_settings(py::module_ &m);   // settings.cpp: switch, keep count, priority list, status, log
void register_sources(py::module_ &m);    // sources.cpp: the local archives a run sends
void register_copy(py::module_ &m);       // copy.cpp: verified copy with retry, provider write test
void register_provider(py::module_ &m);   // provider.cpp: one provider's sync and retention
void register_runs(py::module_ &m);       // runs.cpp: the runs and their entry points
void register_restore(py::module_ &m);    // restore.cpp: listing, download check, restore

}  // namespace strongroom::cloud
