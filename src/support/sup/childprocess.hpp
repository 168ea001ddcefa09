// Running a program as a child process: started straight from its argument
// list (no shell, no PATH search), standard input from the null device,
// standard output and standard error captured in full, a time limit after
// which the child's whole process group is killed, the environment laid over
// a copy of this process's own, and an optional working folder. The
// interpreter lock is released while the child runs. Names listed as dropped
// are left out of the inherited copy (an update of the same name still sets it).
//
//     // subprocess.run(argv, stdin=DEVNULL, capture_output=True, text=True,
//     //                env={**os.environ, **updates}, timeout=t, check=True)
//     py::object done = sup::childprocess::run_completed(argv, updates, 300.0);
//     done.attr("stdout");   // a subprocess.CompletedProcess
//
// A program that cannot be started raises its OSError (the program's path as
// file name), a run past its limit subprocess.TimeoutExpired (the outputs so
// far attached), and with `check` a non-zero exit subprocess.CalledProcessError
// (status and outputs attached). Without `check` the completed run carries any
// status; a child ended by a signal has the status -signal.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sup::childprocess {

namespace py = pybind11;

// Limits below this are raised to it.
inline constexpr double kMinTimeoutSeconds = 1.0;

struct Command {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::vector<std::pair<std::string, std::string>> env_updates;  // set over a copy of environ
    std::vector<std::string> env_dropped;                           // not inherited from environ
    double timeout_seconds = kMinTimeoutSeconds;
    std::optional<std::string> cwd;
};

struct Outcome {
    enum class End { exited, start_failed, timed_out, interrupted } end = End::exited;
    int returncode = 0;   // exit status, or -signal
    int start_errno = 0;  // for start_failed
    std::string out, err;
};

// Runs the command to its end; called with the interpreter lock held, which
// is released while the child runs (no Python object is touched). `interrupted` is
// asked (with the lock held) whenever a wait is cut short by a signal; when it
// answers true the child's group is killed and the run ends as interrupted.
Outcome run(const Command &command, bool (*interrupted)() = nullptr);

// The Python form above: `argv` a sequence of str/bytes/path objects,
// `env_updates` a mapping of str to str (None: no updates), `cwd` None or a
// path. A pending signal handler's error (KeyboardInterrupt) ends the run.
py::object run_completed(py::handle argv, py::handle env_updates, double timeout_seconds,
                         py::handle cwd = py::none(), bool check = true,
                         const std::vector<std::string> &env_dropped = {});

// The program to start for `program`: a path (a name with a folder in it)
// as given, a bare name looked up on the search path as shutil.which does.
// A bare name found nowhere raises FileNotFoundError, so that nothing in the
// current folder ever starts in its place.
py::object located_program(py::handle program);

}  // namespace sup::childprocess
