/*
 * Starts a child with posix_spawn and gathers its output in one poll loop, with a Python layer
 * above it that turns the result into subprocess objects or exceptions. run_completed copies its
 * Python arguments into a Command of plain strings, because run gives up the interpreter lock and
 * must not touch Python objects meanwhile. run opens two pipes, spawns the child into its own
 * group, then loops over noticing the child's end, checking the deadline, polling and draining.
 * Leaving the loop, it kills the group if need be before it reaps the child, and the Outcome goes
 * back to be decoded under the lock.
 */
#include "sup/childprocess.hpp"

#include "sup/errors.hpp"
#include "sup/module.hpp"
#include "sup/oserror.hpp"
#include "sup/paths.hpp"
#include "sup/raise_from.hpp"
#include "sup/truth.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace sup::childprocess {

namespace {

struct State {
    Imported subprocess{"subprocess"};
    Imported os{"os"};
    Imported shutil{"shutil"};
};
State proc_st;

}  // namespace


namespace {

using Clock = std::chrono::steady_clock;

// Longest limit honoured; longer ones are cut to it.
constexpr double kMaxTimeoutSeconds = 1e9;

// The limit in force: at least the minimum (NaN included), at most the longest wait.
double effective_limit(double seconds) {
    // The test is negated because a comparison with NaN is false: written as seconds < minimum it
    // would let NaN through to the deadline arithmetic. So 0.2 and NaN both give 1.0, and 5e12 is
    // cut to 1e9 by the line below.
    if (!(seconds >= kMinTimeoutSeconds)) return kMinTimeoutSeconds;
    return std::min(seconds, kMaxTimeoutSeconds);
}

// Sole owner of a descriptor, -1 meaning none. It cannot be copied, since two owners would close
// the same number twice, and close() may be repeated.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The interpreter lock released for the life of the object, taken back for
// the callbacks that need it.
class Unlocked {
public:
    // Must be built with the interpreter lock held; the destructor takes it back on whichever
    // return ends the scope.
    Unlocked() : ts_(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(ts_); }
    template <class F>
    auto locked(F f) {
        PyEval_RestoreThread(ts_);
        // Releases the lock again after f's result is made, or when f throws. It holds ts_ by
        // reference so that the destructor of Unlocked later restores the newest saved state.
        struct Again {
            PyThreadState *&ts;
            ~Again() { ts = PyEval_SaveThread(); }
        } again{ts_};
        return f();
    }

private:
    PyThreadState *ts_;
};

// environ without the names being set or dropped, then the updates (the
// last value given for a name wins).
std::vector<std::string> child_environment(const Command &c) {
    std::map<std::string, std::string> updates;
    for (const auto &[name, value] : c.env_updates) updates[name] = value;
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // An entry without '=' counts as a name in full, since substr with npos takes the whole
        // text.
        std::string name(entry.substr(0, entry.find('=')));
        if (updates.count(name)) continue;
        if (std::find(c.env_dropped.begin(), c.env_dropped.end(), name) != c.env_dropped.end()) continue;
        env.emplace_back(entry);
    }
    // Updates come after the filtering, so a name both dropped and updated is still set, and an
    // inherited value never stands beside its update.
    for (const auto &[name, value] : updates) env.push_back(name + "=" + value);
    return env;
}

// The pointers lead into the strings of `items`, which must stay alive and unchanged while they
// are used. The closing null is the end mark posix_spawn needs.
std::vector<char *> pointers(std::vector<std::string> &items) {
    std::vector<char *> out;
    out.reserve(items.size() + 1);
    for (auto &s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reads what the pipe holds now; closes it at its end or on an error.
void drain(Fd &f, std::string &into) {
    char buf[65536];
    while (f.fd >= 0) {
        ssize_t r = ::read(f.fd, buf, sizeof buf);
        if (r > 0) {
            into.append(buf, static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Reached at end of file (r == 0) or on a real error. The -1 left behind takes the pipe
        // out of the poll set and lets the loop in run finish.
        f.close();
    }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

// An exit with status 3 gives 3; a death by SIGKILL (9) gives -9.
int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

// Starts the child in a process group of its own; returns its pid or -errno.
pid_t spawn(const Command &c, int out_w, int err_w) {
    std::vector<std::string> args = c.argv;
    std::vector<std::string> env = child_environment(c);
    std::vector<char *> argv = pointers(args), envp = pointers(env);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w, 2);
    if (c.cwd) posix_spawn_file_actions_addchdir_np(&fa, c.cwd->c_str());
    // Has to follow the two dup2 actions, whose source descriptors it may close. It keeps the
    // parent's other open files out of the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    sigset_t none, defaults;
    // Without an empty mask the child would inherit the signals blocked in the calling thread.
    sigemptyset(&none);
    sigemptyset(&defaults);
    // The interpreter ignores these; the child gets the ordinary behaviour.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &defaults);
    // Group 0 means a new group numbered by the child's own pid, which is what makes kill(-pid) in
    // run reach it.
    posix_spawnattr_setpgroup(&at, 0);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &fa, &at, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    // posix_spawn returns its error number, so ENOENT (2) becomes -2 here and run turns it back
    // into 2.
    return rc == 0 ? pid : -rc;
}

bool open_pipe(Fd &r, Fd &w) {
    int p[2];
    // O_CLOEXEC keeps these ends out of programs other threads start meanwhile. Non-blocking mode
    // is set on the read end alone; the child's writes still block when the pipe is full.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    (void)::fcntl(r.fd, F_SETFL, ::fcntl(r.fd, F_GETFL) | O_NONBLOCK);
    return true;
}

}  // namespace

Outcome run(const Command &command, bool (*interrupted)()) {
    Outcome o;
    if (command.argv.empty()) {
        o.end = Outcome::End::start_failed;
        o.start_errno = ENOENT;
        return o;
    }
    double limit = effective_limit(command.timeout_seconds);
    Unlocked unlocked;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));

    Fd out_r, out_w, err_r, err_w;
    if (!open_pipe(out_r, out_w) || !open_pipe(err_r, err_w)) {
        o.end = Outcome::End::start_failed;
        o.start_errno = errno;
        return o;
    }
    pid_t pid = spawn(command, out_w.fd, err_w.fd);
    // The parent's copies of the write ends must go, or the pipes would not reach end of file
    // after the child is done.
    out_w.close();
    err_w.close();
    if (pid < 0) {
        o.end = Outcome::End::start_failed;
        o.start_errno = -pid;
        return o;
    }
    Fd pidfd;
    pidfd.fd = open_pidfd(pid);

    // The child's end is only noticed here (its zombie stays) and it is reaped
    // after the last signal to its group: until then neither its pid nor its
    // group's number can be given to another process, so the group signalled
    // is always the one it started, though its members outlive it.
    bool ended = false, reaped = false, killed = false;
    int status = 0;
    auto notice_end = [&]() {
        while (!ended) {
            // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended; si_pid
            // then stays 0 and does not match.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
                ended = info.si_pid == pid;
            } else if (errno == EINTR) {
                continue;
            } else {
                ended = reaped = true;  // not ours any more: nothing to wait for
            }
            return;
        }
    };
    auto reap = [&]() {
        while (!reaped) {
            pid_t r = ::waitpid(pid, &status, 0);
            if (r < 0 && errno == EINTR) continue;
            reaped = true;
        }
    };
    auto kill_group = [&](Outcome::End end) {
        (void)::kill(-pid, SIGKILL);
        killed = true;
        o.end = end;
    };

    for (;;) {
        notice_end();
        // Both conditions are needed: output may remain after the child's end, and a descendant
        // holding a pipe open keeps the run going up to the limit.
        if (ended && out_r.fd < 0 && err_r.fd < 0) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill_group(Outcome::End::timed_out);
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        Fd *pipes[2] = {&out_r, &err_r};
        for (Fd *p : pipes)
            if (p->fd >= 0) fds[n++] = {p->fd, POLLIN, 0};
        // An ended child's descriptor stays readable, so polling it further would make the loop
        // spin while the pipes are still open.
        bool watch_child = !ended && pidfd.fd >= 0;
        if (watch_child) fds[n++] = {pidfd.fd, POLLIN, 0};
        // Without a process descriptor the child's end is noticed by polling.
        long long wait_ms = std::min<long long>(left, INT_MAX);
        if (!ended && !watch_child) wait_ms = std::min<long long>(wait_ms, 20);
        int ready = ::poll(fds, n, static_cast<int>(wait_ms));
        if (ready < 0) {
            if (errno == EINTR) {
                if (interrupted && unlocked.locked(interrupted)) {
                    kill_group(Outcome::End::interrupted);
                    break;
                }
                continue;
            }
            // Saved first, as the kill may overwrite errno.
            int err = errno;
            kill_group(Outcome::End::start_failed);
            o.start_errno = err;
            break;
        }
        drain(out_r, o.out);
        drain(err_r, o.err);
    }
    reap();
    // Takes what was still in the pipes at the kill. The reads do not block, so a process that
    // left the group and holds a write end cannot stall this.
    if (killed) {
        drain(out_r, o.out);
        drain(err_r, o.err);
    }
    if (!killed) o.end = Outcome::End::exited;
    o.returncode = status_code(status);
    return o;
}

namespace {

Keep g_subprocess;

py::handle subprocess_module() {
    if (!g_subprocess) g_subprocess.set(proc_st.subprocess.obj());
    return g_subprocess.get();
}

// text=True: every line end ("\r\n", "\r", "\n") read as "\n", as universal newlines do
py::str decoded(const std::string &raw) {
    std::string s;
    s.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r') {
            s.push_back(raw[i]);
            continue;
        }
        s.push_back('\n');
        // Skips the "\n" of a pair, so "a\r\nb\rc" becomes "a\nb\nc" and not one line more.
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
    return py::reinterpret_steal<py::str>(check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace")));
}

// True means a signal handler raised; the error stays set for run_completed to throw.
bool check_signals() { return PyErr_CheckSignals() != 0; }

}  // namespace

py::object run_completed(py::handle argv, py::handle env_updates, double timeout_seconds, py::handle cwd, bool check,
                         const std::vector<std::string> &env_dropped) {
    using namespace pybind11::literals;
    py::list args = steal(PySequence_List(argv.ptr()));
    Command c;
    c.env_dropped = env_dropped;
    for (py::handle a : args) c.argv.push_back(fspath(a));
    // run_completed reads argv[0] for its start error, so an empty list must stop here.
    if (c.argv.empty()) raise(PyExc_IndexError, "list index out of range");
    if (!env_updates.is_none()) {
        for (py::handle key : env_updates) {
            std::string name = fspath(key), value = fspath(env_updates[key]);
            // A name "A=B" with value "c" would become the entry "A=B=c", which reads as A set to
            // "B=c".
            if (name.empty() || name.find('=') != std::string::npos)
                raise_value_error("illegal environment variable name");
            c.env_updates.emplace_back(std::move(name), std::move(value));
        }
    }
    if (!cwd.is_none()) {
        std::string folder = fspath(cwd);
        struct stat st;
        // Checked ahead of the spawn so that the error names the folder; a failed chdir in the
        // child would be reported with the program's path.
        if (::stat(folder.c_str(), &st) != 0) raise_os_error(errno, folder);
        if (!S_ISDIR(st.st_mode)) raise_os_error(ENOTDIR, folder);
        c.cwd = std::move(folder);
    }
    c.timeout_seconds = timeout_seconds;

    Outcome o = run(c, &check_signals);
    if (o.end == Outcome::End::interrupted) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise(PyExc_KeyboardInterrupt, "");
    }
    if (o.end == Outcome::End::start_failed) raise_os_error(o.start_errno, c.argv[0]);
    py::str out = decoded(o.out), err = decoded(o.err);
    py::handle sp = subprocess_module();
    if (o.end == Outcome::End::timed_out) {
        // The exception carries the limit in force: a timeout of 0.1 is reported as 1.0.
        double limit = effective_limit(timeout_seconds);
        raise_instance(sp.attr("TimeoutExpired")(args, limit, "output"_a = out, "stderr"_a = err));
    }
    if (check && o.returncode != 0)
        raise_instance(sp.attr("CalledProcessError")(o.returncode, args, "output"_a = out, "stderr"_a = err));
    return sp.attr("CompletedProcess")(args, o.returncode, out, err);
}

py::object located_program(py::handle program) {
    py::object os = proc_st.os.obj();
    // "bin/tool" has the folder "bin" and is returned unchanged; "tool" has an empty one and goes
    // to which.
    if (truthy(os.attr("path").attr("dirname")(program))) return py::reinterpret_borrow<py::object>(program);
    py::object found = proc_st.shutil.attr("which")(program);
    if (found.is_none()) raise_os_error(ENOENT, fspath(program));
    return found;
}

}  // namespace sup::childprocess
