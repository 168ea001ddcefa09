// Shared declarations of the branch-role module's source files.
#pragma once

#include <sup/ids.hpp>
#include <sup/module.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/settings.hpp>

#include <string>

namespace outpostdesk {

namespace py = pybind11;

extern sup::Keep g_module;       // this module (constants are read at call time)
extern sup::Keep g_utc_now;      // app.clockkit.utc_now_naive
extern sup::Keep g_select, g_func, g_code_match;
extern sup::Keep g_SystemSetting, g_SyncOutbox, g_SyncSequenceState, g_BranchRegistry, g_SyncConflict,
    g_SyncInbox;
extern sup::Keep g_fromisoformat, g_utc, g_timedelta_10min, g_logger;
extern sup::Keep g_stmt_branches_by_code, g_stmt_active_by_code, g_stmt_sequence_row, g_stmt_sequence_seed,
    g_stmt_pending_outbox, g_stmt_open_conflicts, g_stmt_received_inbox;

// utc_now_naive is read from the module namespace at call time, like a
// Python global (the host and tests may swap the clock).
py::object now();
inline py::str now_iso() { return sup::iso_datetime(now()); }

// session.execute(stmt).scalars().first() / .all(), session.execute(stmt).scalar()
using sup::all;
using sup::first;
using sup::scalar;
// The first row of `model` whose `column` equals `value`.
py::object first_where(py::handle session, py::handle model, const char *column, py::handle value);
// getattr / setattr by name
using sup::call_kw;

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

}  // namespace outpostdesk
