// The command runner and Windows service control. Every program starts from
// its argument list with the environment additions laid over a copy of this
// process's environment; a working folder travels to the runner inside those
// additions under the reserved key, which the default runner takes out again
// so that no child ever sees it. Services are driven through "sc.exe" with
// the caller's runner; a state that is neither running nor stopped is an
// error here, so a wait ends at the first pending state it meets. On Windows
// "sc.exe" is always the system's own copy from System32, never one found on
// the search path of an elevated upgrade.
#include "schemarewind.hpp"

#include <sup/childprocess.hpp>
#include <sup/libpqenv.hpp>

namespace schemarewind {

namespace {

using namespace pybind11::literals;

sup::Name n_returncode{"returncode"};
sup::Name n_stdout{"stdout"};
sup::Name n_stderr{"stderr"};
sup::Name n_name{"name"};

sup::Keep os_module, ntpath_join;

py::object is_windows() { return py::bool_(sup::str_eq(os_module.attr("name"), "nt")); }

// %SystemRoot%\System32\sc.exe for a bare "sc.exe" on Windows; any other
// bare name as found on the search path
py::object program_path(py::handle program) {
    if (!sup::str_eq(sup::lower(program), "sc.exe") || !sup::truthy(G("_is_windows")()))
        return sup::childprocess::located_program(program);
    py::object root = os_module.attr("environ").attr("get")("SystemRoot");
    if (!sup::truthy(root)) root = py::str("C:\\Windows");
    return ntpath_join.call(root, "System32", "sc.exe");
}

py::list texts(py::handle command) {
    py::list out;
    for (py::handle part : command) out.append(sup::to_str(part));
    return out;
}

py::object default_command_runner(py::handle command, py::handle env_updates, py::handle timeout_seconds) {
    py::dict updates = new_dict(env_updates);
    py::object cwd = updates.attr("pop")(G("_INTERNAL_CWD_KEY"), py::none());
    py::list argv = texts(command);
    if (!py::len(argv)) refuse("command_execution_failed:");
    double seconds = whole_seconds(timeout_seconds);
    py::object program = argv[0];
    try {
        argv[0] = program_path(program);
        return sup::childprocess::run_completed(argv, updates, seconds, cwd, false,
                                                sup::libpqenv::connection_target_names());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(st.SubprocessError.get())) throw;
        refuse.from(py::str("command_execution_failed:") + sup::getattr(as_path(program), n_name), e);
    }
}

py::object run_checked(py::handle command, py::handle runner, py::handle env_updates, py::handle timeout_seconds,
                       py::handle error_code, py::handle working_directory) {
    py::dict updates = new_dict(env_updates);
    if (!working_directory.is_none())
        updates[G("_INTERNAL_CWD_KEY")] = sup::to_str(G("_resolved")(working_directory));
    py::object done = py::reinterpret_borrow<py::object>(runner)(texts(command), updates, timeout_seconds);
    if (sup::not_equals(sup::to_int(sup::getattr(done, n_returncode)), py::int_(0))) refuse(error_code);
    return done;
}

py::object sc(const char *verb, py::handle service_name) {
    py::list command;
    command.append("sc.exe");
    command.append(verb);
    command.append(service_name);
    return command;
}

py::object service_state(py::handle service_name, py::handle runner, py::handle timeout_seconds) {
    py::object done = py::reinterpret_borrow<py::object>(runner)(sc("query", service_name), py::dict(), timeout_seconds);
    py::str text = sup::upper(sup::str_or_empty(sup::getattr_or_none(done, n_stdout)) + py::str("\n") +
                              sup::str_or_empty(sup::getattr_or_none(done, n_stderr)));
    if (sup::str_contains(text, "RUNNING")) return py::str("RUNNING");
    if (sup::str_contains(text, "STOPPED")) return py::str("STOPPED");
    if (sup::not_equals(sup::to_int(sup::getattr(done, n_returncode)), py::int_(0)))
        refuse("service_query_failed:", service_name);
    refuse("service_state_unknown:", service_name);
}

py::object monotonic() { return st.time.attr("monotonic")(); }

void wait_service_state(py::handle service_name, py::handle expected, py::handle runner, py::handle timeout_seconds) {
    py::object deadline = monotonic() + py::float_(whole_seconds(timeout_seconds));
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
    py::object done = py::reinterpret_borrow<py::object>(runner)(sc(verb, service_name), py::dict(), timeout_seconds);
    if (sup::not_equals(sup::to_int(sup::getattr(done, n_returncode)), py::int_(0))) refuse(failure, service_name);
    G("_wait_service_state")(service_name, target, "runner"_a = runner, "timeout_seconds"_a = timeout_seconds);
}

void stop_service(py::handle service_name, py::handle runner, py::handle timeout_seconds) {
    drive_service(service_name, runner, timeout_seconds, "stop", "STOPPED", "service_stop_failed:");
}

void start_service(py::handle service_name, py::handle runner, py::handle timeout_seconds) {
    drive_service(service_name, runner, timeout_seconds, "start", "RUNNING", "service_start_failed:");
}

}  // namespace

void define_runner(py::module_ &m) {
    os_module.set(sup::import("os"));
    ntpath_join.set(sup::import("ntpath", "join"));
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
