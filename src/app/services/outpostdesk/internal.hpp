// Shared declarations of the branch-role module's source files.
#pragma once

#include <string>
#include <sup/ids.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/settings.hpp>
#include <sup/statecache.hpp>

namespace outpostdesk {

namespace py = pybind11;

using namespace pybind11::literals;

// The session info key of the live outbox sequence, read on every numbered event.
inline sup::Name n_sequence_key{"quorvel_live_outbox_sequence_state"};

// The module's handles, set once in its body.
struct State {
    sup::Imported utc_now{"app.clockkit", "utc_now_naive"};
    sup::Imported logging{"logging"};
    sup::Imported re{"re"};
    sup::Imported runtime_paths{"app.runtime_paths"};
    sup::Imported pathlib{"pathlib"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported models{"app.models"};
    sup::Imported datetime{"datetime"};
    sup::ImportedAtCall switchyard{"app.services.switchyard"};
    sup::Keep module;   // this module (constants are read at call time)
    sup::Keep select, func, code_match;
    sup::Keep SystemSetting, SyncOutbox, SyncSequenceState, BranchRegistry, SyncConflict, SyncInbox;
    sup::Keep fromisoformat, utc, timedelta_10min, logger;
    // statements built once
    sup::Keep branches_by_code, active_by_code, sequence_row, sequence_seed, pending_outbox, open_conflicts,
        received_inbox;
    sup::Keep blank, hyphen;  // " " and "-"
    sup::statefile::PathMemo role_path;
};
extern State st;

// utc_now_naive is read from the module namespace at call time, like a
// Python global (the host and tests may swap the clock; without one, the
// clock imported at load).
py::object now();
inline py::str now_iso() { return sup::iso_datetime(now()); }

// role.cpp
py::str normalize_branch_code(py::handle raw);
bool branch_code_is_valid(py::handle code);
py::dict role_state();
py::str current_role();
bool is_main();
void register_role(py::module_ &m);

// sequence.cpp
py::object next_live_outbox_sequence(py::handle session);
void register_sequence(py::module_ &m);

// registry.cpp
py::dict serialize_branch(py::handle row);
void register_registry(py::module_ &m);

// interned keys of the role view and its constant label, read through these everywhere in the module;
// the role is read for every outbox event stamped (bench_sync)
inline sup::Name n_role_selected{"role_selected"};
inline sup::Name n_role{"role"};
inline sup::Name n_branch_code{"branch_code"};
inline sup::Name n_branch_name{"branch_name"};
inline sup::Name n_selected_at{"selected_at"};
inline sup::Name n_enterprise_suffix{"enterprise_suffix"};
inline sup::Name n_ROLE_FILE{"_ROLE_FILE"};
inline sup::Name n_label{"Enterprise V57"};

}  // namespace outpostdesk
