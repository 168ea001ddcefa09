// The command runner and Windows service control. Every program starts from
// its argument list with the environment additions laid over a copy of this
// process's environment; a working folder travels to the runner inside those
// additions under the reserved key, which the default runner takes out again
// so that no child ever sees it. Services are driven through "sc.exe" with
// the caller's runner; a state that is neither running nor stopped is an
// error here, so a wait ends at the first pending state it meets. On Windows
// "sc.exe" is always the system's own copy from System32, never one found on
// the search path of an elevated upgrade. The "sc.exe" command, the reading
// of its state and the System32 path are the replacement's own
// (shared/upgrade/upgradestep).
//
// Intended differences from the replacement's runner and service control
// (swapwright/services.cpp):
// - the runner takes environment additions (the database programs' connection
//   variables) and a working folder under the reserved key; the replacement's
//   runner takes the command and the time limit only;
// - a failed start of a program is "command_execution_failed:<name>" (the
//   replacement's "command_failed:<name>"), and an empty command is refused
//   with that code before anything starts (the replacement's
//   "missing_command", also for a blank program name);
// - the outputs are the child process runner's as they come (the
//   replacement turns line ends into "\n" once more);
// - a query reads the state first and its exit status only when it names
//   neither state, and a state that is neither running nor stopped is
//   "service_state_unknown:<name>"; the replacement checks the exit status
//   first and polls a pending state through;
// - a wait gives each query the whole time limit (the replacement at most
//   10 seconds) and reads the interpreter's `time` itself (the replacement
//   its module attribute `time`);
// - "sc.exe" is recognised by `lower()` (the replacement by `casefold()`),
//   and the System32 path is computed here (the replacement reads it through
//   its `_windows_system_program`).
#include "schemarewind.hpp"

#include <sup/childprocess.hpp>
#include <shared/upgrade/libpqenv.hpp>

namespace schemarewind {

namespace {

using namespace pybind11::literals;

py::object is_windows() { return py::bool_(sup::str_eq(st.os.attr("name"), "nt")); }

// %SystemRoot%\System32\sc.exe for a bare "sc.exe" on Windows; any other
// bare name as found on the search path
py::object program_path(py::handle program) {
    if (!sup::str_eq(sup::lower(program), "sc.exe") || !sup::truthy(G("_is_windows")()))
        return sup::childprocess::located_program(program);
    return upgrade::windows_system_program(py::str("sc.exe"));
}

py::list texts(py::handle command) {
    py::list out;
    for (py::handle part : command) out.append(sup::to_str(part));
    return out;
}

py::object default_command_runner(py::handle command, py::handle env_updates, py::handle timeout_seconds) {
    py::dict updates = sup::dict_or_empty(env_updates);
    py::object cwd = updates.attr("pop")(G("_INTERNAL_CWD_KEY"), py::none());
    py::list argv = texts(command);
    if (!py::len(argv)) refuse("command_execution_failed:");
    double seconds = sup::to_double(upgrade::whole_seconds(timeout_seconds));
    py::object program = argv[0];
    try {
        argv[0] = program_path(program);
        return sup::childprocess::run_completed(argv, updates, seconds, cwd, false,
                                                upgrade::libpqenv::connection_target_names());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(st.SubprocessError.get())) throw;
        refuse.from(py::str("command_execution_failed:") + sup::getattr(as_path(program), "name"), e);
    }
}

py::object run_checked(py::handle command, py::handle runner, py::handle env_updates, py::handle timeout_seconds,
                       py::handle error_code, py::handle working_directory) {
    py::dict updates = sup::dict_or_empty(env_updates);
    if (!working_directory.is_none())
        updates[G("_INTERNAL_CWD_KEY")] = sup::to_str(G("_resolved")(working_directory));
    py::object done = py::reinterpret_borrow<py::object>(runner)(texts(command), updates, timeout_seconds);
    if (sup::not_equals(sup::to_int(sup::getattr(done, "returncode")), py::int_(0))) refuse(error_code);
    return done;
}

py::object service_state(py::handle service_name, py::handle runner, py::handle timeout_seconds) {
    py::object done =
        py::reinterpret_borrow<py::object>(runner)(upgrade::sc_command("query", service_name), py::dict(), timeout_seconds);
    py::object state = upgrade::reported_service_state(done);
    if (!state.is_none()) return state;
    if (sup::not_equals(sup::to_int(sup::getattr(done, "returncode")), py::int_(0)))
        refuse("service_query_failed:", service_name);
    refuse("service_state_unknown:", service_name);
}

py::object monotonic() { return st.time.attr("monotonic")(); }

void wait_service_state(py::handle service_name, py::handle expected, py::handle runner, py::handle timeout_seconds) {
    py::object deadline = monotonic() + upgrade::whole_seconds(timeout_seconds);
    while (sup::less(monotonic(), deadline)) {
        py::object state = G("_service_state")(service_name, "runner"_a = runner, "timeout_seconds"_a = timeout_seconds);
        if (sup::equals(state, expected)) return;
        st.time.attr("sleep")(0.25);
    }
    refuse(py::str("service_state_timeout:") + sup::to_str(service_name) + py::str(":") + sup::to_str(expected));
}

void drive_service(py::handle service_name, py::handle runner, py::handle timeout_seconds, const char *verb,
                   const char *target, const char *failure) {
    py::object state = G("_service_state")(service_name, "runner"_a = runner, "timeout_seconds"_a = timeout_seconds);
    if (sup::str_eq(state, target)) return;
    py::object done =
        py::reinterpret_borrow<py::object>(runner)(upgrade::sc_command(verb, service_name), py::dict(), timeout_seconds);
    if (sup::not_equals(sup::to_int(sup::getattr(done, "returncode")), py::int_(0))) refuse(failure, service_name);
    G("_wait_service_state")(service_name, target, "runner"_a = runner, "timeout_seconds"_a = timeout_seconds);
}

void stop_service(py::handle service_name, py::handle runner, py::handle timeout_seconds) {
    drive_service(service_name, runner, timeout_seconds, "stop", "STOPPED", "service_stop_failed:");
}

void start_service(py::handle service_name, py::handle runner, py::handle timeout_seconds) {
    drive_service(service_name, runner, timeout_seconds, "start", "RUNNING", "service_start_failed:");
}

}  // namespace

void register_runner(py::module_ &m) {
    sup::def(m, "_is_windows()", &is_windows);
    sup::def(m, "_default_command_runner(command, env_updates, timeout_seconds)", &default_command_runner);
    sup::def(m,
             "_run_checked(command, *, runner, env_updates, timeout_seconds, error_code, working_directory=None)",
             &run_checked);
    sup::def(m, "_service_state(service_name, *, runner, timeout_seconds)", &service_state);
    sup::def(m, "_wait_service_state(service_name, expected, *, runner, timeout_seconds)", &wait_service_state);
    sup::def(m, "_stop_service(service_name, *, runner, timeout_seconds)", &stop_service);
    sup::def(m, "_start_service(service_name, *, runner, timeout_seconds)", &start_service);
}

}  // namespace schemarewind
