// Programs and Windows services. Every program starts from an argument list,
// never through a shell, with the null device as standard input, both
// outputs captured as text and a whole-second time limit of at least one
// second, and none of libpq's connection-choosing variables of the server's
// environment (pg_isready must ask the host and port it is given); a bare
// program name is looked up on the search path, except that on
// Windows "sc.exe" always means the system's own copy in
// %SystemRoot%\System32, never one planted on an elevated upgrade's search
// path. Services are driven through "sc.exe" and a runner the caller may
// replace: one query, one stop or start command, then a wait that polls the
// state every 0.25 seconds against a deadline on the monotonic clock, each
// query of the wait limited to at most 10 seconds. A pending state ("OTHER")
// is polled through. The "sc.exe" command, the reading of its state and the
// System32 path are the migration's own (shared/upgrade/upgradestep).
//
// Intended differences from the migration's runner and service control
// (schemarewind/runner.cpp):
// - the runner takes the command and the time limit only: no environment
//   additions, no working folder;
// - an empty command or a blank program name is "missing_command", and a
//   failed start "command_failed:<name>" (the migration's
//   "command_execution_failed:<name>");
// - the outputs have their line ends turned into "\n" once more, and the
//   completed process names the command as given;
// - a query checks the exit status first ("service_query_failed:<name>")
//   and reads a state that is neither running nor stopped as "OTHER", which
//   a wait polls through; the migration refuses it
//   ("service_state_unknown:<name>");
// - each query of a wait is limited to at most 10 seconds, and the clock and
//   the pauses are read through the module attribute `time`;
// - "sc.exe" is recognised by `casefold()` (the migration by `lower()`), its
//   System32 path through `_windows_system_program`.
#include "swapwright.hpp"

#include <sup/childprocess.hpp>
#include <shared/upgrade/libpqenv.hpp>

namespace swapwright {

namespace {

using namespace pybind11::literals;

constexpr double kPollSeconds = 0.25;
constexpr long long kQueryCapSeconds = 10;

bool is_windows() { return sup::str_eq(st.os.attr("name"), "nt"); }

// The program as started: a bare name looked up on the search path; one
// found nowhere fails to start (FileNotFoundError), never taken from the
// current folder.
py::object program_path(py::handle program) {
    if (sup::truthy(G("_is_windows")()) && sup::str_eq(sup::casefold(program), "sc.exe"))
        return G("_windows_system_program")("sc.exe");
    return sup::childprocess::located_program(program);
}

// universal newlines: "\r\n" and a lone "\r" become "\n"
py::object line_feeds(py::handle text) {
    return text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

py::object default_command_runner(py::handle command, py::handle timeout_seconds) {
    py::list argv;
    for (py::handle part : command) argv.append(sup::to_str(part));
    if (!py::len(argv) || !py::len(sup::strip(argv[0]))) refuse("missing_command");
    py::object program = argv[0];
    double seconds = sup::to_double(upgrade::whole_seconds(timeout_seconds));
    py::list started = sup::steal(PySequence_List(argv.ptr()));
    py::object done;
    try {
        started[0] = G("_program_path")(program);
        done = sup::childprocess::run_completed(started, py::none(), seconds, py::none(), false,
                                                upgrade::libpqenv::connection_target_names());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(st.subprocess.attr("SubprocessError"))) throw;
        refuse.from("command_failed:", sup::getattr(as_path(program), "name"), e);
    }
    return st.subprocess.attr("CompletedProcess")(argv, sup::getattr(done, "returncode"),
                                                  line_feeds(sup::getattr(done, "stdout")),
                                                  line_feeds(sup::getattr(done, "stderr")));
}

bool exit_ok(py::handle result) { return sup::equals(sup::to_int(sup::getattr(result, "returncode")), py::int_(0)); }

py::object service_state(py::handle service_name, py::handle runner, py::handle timeout_seconds) {
    py::object result = py::reinterpret_borrow<py::object>(runner)(upgrade::sc_command("query", service_name), timeout_seconds);
    if (!exit_ok(result)) refuse("service_query_failed:", service_name);
    py::object state = upgrade::reported_service_state(result);
    return state.is_none() ? py::str("OTHER") : state;
}

py::object wait_service_state(py::handle service_name, py::handle expected, py::handle runner,
                              py::handle timeout_seconds) {
    py::int_ seconds = upgrade::whole_seconds(timeout_seconds);
    py::object query_seconds = sup::greater(seconds, py::int_(kQueryCapSeconds)) ? py::int_(kQueryCapSeconds) : seconds;
    py::object deadline = G("time").attr("monotonic")() + seconds;
    while (sup::less(G("time").attr("monotonic")(), deadline)) {
        py::object state = G("_service_state")(service_name, "runner"_a = runner, "timeout_seconds"_a = query_seconds);
        if (sup::equals(state, expected)) return py::none();
        G("time").attr("sleep")(kPollSeconds);
    }
    refuse("service_state_timeout:", sup::to_str(service_name) + py::str(":") + sup::to_str(expected));
}

void drive_service(py::handle service_name, const char *target, const char *verb, const char *failure,
                   py::handle runner, py::handle timeout_seconds) {
    py::object state = G("_service_state")(service_name, "runner"_a = runner, "timeout_seconds"_a = timeout_seconds);
    if (sup::str_eq(state, target)) return;
    py::object result = py::reinterpret_borrow<py::object>(runner)(upgrade::sc_command(verb, service_name), timeout_seconds);
    if (!exit_ok(result)) refuse(failure, service_name);
    G("_wait_service_state")(service_name, target, "runner"_a = runner, "timeout_seconds"_a = timeout_seconds);
}

py::object stop_service(py::handle service_name, py::handle runner, py::handle timeout_seconds) {
    drive_service(service_name, "STOPPED", "stop", "service_stop_failed:", runner, timeout_seconds);
    return py::none();
}

py::object start_service(py::handle service_name, py::handle runner, py::handle timeout_seconds) {
    drive_service(service_name, "RUNNING", "start", "service_start_failed:", runner, timeout_seconds);
    return py::none();
}

}  // namespace

void register_services(py::module_ &m) {
    sup::def(m, "_is_windows()", &is_windows);
    sup::def(m, "_windows_system_program(name)", &upgrade::windows_system_program);
    sup::def(m, "_program_path(program)", &program_path);
    sup::def(m, "_default_command_runner(command, timeout_seconds)", &default_command_runner);
    sup::def(m, "_service_state(service_name, *, runner, timeout_seconds)", &service_state);
    sup::def(m, "_wait_service_state(service_name, expected, *, runner, timeout_seconds)", &wait_service_state);
    sup::def(m, "_stop_service(service_name, *, runner, timeout_seconds)", &stop_service);
    sup::def(m, "_start_service(service_name, *, runner, timeout_seconds)", &start_service);
}

}  // namespace swapwright
