"""A stop by a pid that was written down never reaches a process that has
been given that pid since: the recorded process ended and was reaped, a
newcomer got its pid, and the stop leaves the newcomer alone.

Each case runs in a pid namespace of its own (as root), where this test is
the only one handing out pids, so the newcomer is given exactly the old pid.
The newcomer blocks every signal it can, so a signal sent to it stays pending
where /proc shows it. A case cut short (at its time limit, or by its worker's
death) takes its whole namespace with it."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]

SCENARIO = textwrap.dedent("""\
    import os, signal, subprocess, sys, threading, time, types
    from pathlib import Path
    # Ctrl-C at its default though the suite runs as a background job, which
    # ignores it (a child inherits that): the interrupted command's case
    # interrupts the runner with it
    signal.signal(signal.SIGINT, signal.default_int_handler)
    tests, case, tmp = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    sys.path[:0] = [str(tests.parent), str(tests / "upgrade")]

    # blocks what it can; answers each line while it lives (SIGKILL ends it
    # before it can answer a line written after the signal)
    BLOCKER = ("import signal, sys\\n"
               "signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())\\n"
               "print('ready', flush=True)\\n"
               "for line in sys.stdin:\\n"
               "    print('alive', flush=True)\\n")

    def newcomer_at(pid, **popen):
        # this namespace's next pid is pid, if it is free: nothing else here starts a process
        with open("/proc/sys/kernel/ns_last_pid", "w") as fh:
            fh.write(str(pid - 1))
        proc = subprocess.Popen([sys.executable, "-c", BLOCKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, **popen)
        proc.stdout.readline()
        print("pid reused" if proc.pid == pid else "pid still held", flush=True)
        return proc

    def pending(proc):
        if proc.poll() is not None:
            return True
        status = Path(f"/proc/{proc.pid}/status").read_text()
        masks = [line.split()[1] for line in status.splitlines() if line.startswith(("SigPnd:", "ShdPnd:"))]
        return any(int(mask, 16) for mask in masks)

    def signalled(proc):
        if pending(proc):
            return True
        try:
            proc.stdin.write("still there?\\n")
            proc.stdin.flush()
        except BrokenPipeError:
            return True
        return proc.stdout.readline() != "alive\\n" or pending(proc)

    def ended(pid, reaped):
        # a pid comes round only after the whole pid space was handed out, far
        # later than the next tick of the clock that stamps a process's start
        started = int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])
        while float(Path("/proc/uptime").read_text().split()[0]) * 100 < started + 2:
            time.sleep(0.01)
        os.kill(pid, signal.SIGKILL)
        if reaped:  # as init reaps an orphan: this is the namespace's first process
            os.waitpid(pid, 0)
            return
        while Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z":
            time.sleep(0.01)

    if case == "shared server":
        from tests import conftest
        run = conftest.SharedRun("reused", os.getpid(), tmp)
        started = []
        def start(folder):
            server = subprocess.Popen(["/bin/sleep", "3600"], start_new_session=True)
            started.append(server.pid)
            return {"pid": server.pid, "stop_signal": int(signal.SIGTERM)}
        run.service("fake", start)
        ended(started[0], reaped=True)
        newcomer = newcomer_at(started[0])
        the_stop = run.shutdown
    elif case.startswith("backend"):
        import installation
        program = tmp / "program"
        program.mkdir()
        (program / "health_server.py").write_text(
            "import socket, sys, time\\n"
            "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\\n"
            "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(); time.sleep(3600)\\n")
        world = types.SimpleNamespace(root=tmp, program=program, health_port=installation.free_port(),
                                      cluster=types.SimpleNamespace(env=dict), seeding=False, programdata=tmp)
        start = ["sc.exe", "start", "QuorvelServer"]
        if case == "backend started here":
            installation.ServiceRunner(world)(start, {}, 10)
        else:  # by a runner in another process, as the crash tests' child runs it
            code = ("import sys, types; sys.path[:0] = sys.argv[1:3]; import installation; "
                    "w = types.SimpleNamespace(**eval(sys.argv[3])); "
                    "w.cluster = types.SimpleNamespace(env=dict); "
                    "installation.ServiceRunner(w)(['sc.exe', 'start', 'QuorvelServer'], {}, 10)")
            fields = {"root": tmp, "program": program, "health_port": world.health_port, "seeding": False,
                      "programdata": tmp}
            subprocess.run([sys.executable, "-c", "from pathlib import PosixPath; " + code, str(tests),
                            str(tests / "upgrade"), repr(fields)], check=True)
        backend = int((tmp / "backend.pid").read_text().split()[0])
        # one this process started is its child, reaped by no one but its Popen
        ended(backend, reaped=case != "backend started here")
        newcomer = newcomer_at(backend)
        the_stop = lambda: installation.ServiceRunner(world)(["sc.exe", "stop", "QuorvelServer"], {}, 10)

    if case == "interrupted command":
        # The command ends, leaving a process of another session that holds its
        # output; once the runner has noticed its end, a newcomer that leads a
        # group of its own is started, then the runner is interrupted and
        # stops what is left of the command's group.
        from app.services import schemarewind
        marks = tmp / "command.pid"
        command = [sys.executable, "-c",
                   "import os, sys, time\\n"
                   "if os.fork() == 0:\\n"
                   "    os.setsid()\\n"
                   "    time.sleep(3600)\\n"
                   f"open({str(marks)!r}, 'w').write(str(os.getpid()))\\n"]
        main = threading.main_thread()
        newcomers = []

        def then_the_newcomer():
            while not (marks.exists() and marks.read_text()):
                time.sleep(0.01)
            pid = int(marks.read_text())
            # the runner waits on the two pipes alone: it has seen the command end
            waiting = Path(f"/proc/{os.getpid()}/task/{main.native_id}/syscall")
            while not (lambda f: f[0] in ("7", "271") and int(f[2], 16) == 2)(waiting.read_text().split()):
                time.sleep(0.01)
            newcomers.append(newcomer_at(pid, start_new_session=True))
            signal.pthread_kill(main.ident, signal.SIGINT)

        helper = threading.Thread(target=then_the_newcomer)
        helper.start()
        try:
            schemarewind._default_command_runner(command, {}, 3600)
        except KeyboardInterrupt:
            pass
        helper.join()
        newcomer, the_stop = newcomers[0], lambda: None

    stopper = threading.Thread(target=the_stop, daemon=True)
    stopper.start()
    # until the stop has ended, or it reached the newcomer (an old stop then waits on it for ever)
    while stopper.is_alive() and not pending(newcomer):
        stopper.join(0.05)
    print("signalled" if signalled(newcomer) else "left alone", flush=True)
    """)


# A command run as the first process of a pid namespace of its own. The namespace ends with the unshare
# that holds it, however that ends (killed at a case's time limit as well), and unshare ends with the
# process that started it: no process of a case outlives its test.
OWN_PID_NAMESPACE = ["setpriv", "--pdeathsig", "KILL", "unshare", "--pid", "--kill-child", "--mount-proc"]


def _namespaces_usable() -> bool:
    if os.geteuid() != 0 or not (shutil.which("unshare") and shutil.which("setpriv")):
        return False
    probe = subprocess.run([*OWN_PID_NAMESPACE, "/bin/true"], capture_output=True)
    return probe.returncode == 0


NEEDS_NAMESPACES = pytest.mark.skipif(not _namespaces_usable(),
                                      reason="needs root, unshare(1) and setpriv(1) for a pid namespace of its own")


@NEEDS_NAMESPACES
@pytest.mark.parametrize("case", ["shared server", "backend started here", "backend started by another process",
                                  "interrupted command"])
def test_a_stop_by_a_recorded_pid_leaves_the_process_given_that_pid_since_alone(tmp_path, case):
    script = tmp_path / "scenario.py"
    script.write_text(SCENARIO)
    work = tmp_path / "work"
    work.mkdir()
    # the namespace's first process ends, and with it everything it started
    done = subprocess.run([*OWN_PID_NAMESPACE, sys.executable, str(script), str(TESTS), case, str(work)],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    reuse, outcome = done.stdout.strip().splitlines()[-2:]
    assert outcome == "left alone", done.stdout + done.stderr
    if case in ("shared server", "backend started by another process"):  # the others keep their child unreaped
        assert reuse == "pid reused", done.stdout + done.stderr


# Starts a process of another session (as a case's servers are) and waits for ever, as a hung case does.
HANGS = textwrap.dedent("""\
    import os, subprocess, sys, time
    subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3600)"], start_new_session=True)
    print("ready", flush=True)
    time.sleep(3600)
    """)

# Starts the namespace as a test does, and waits on it.
STARTER = "import json, subprocess, sys; subprocess.run(json.loads(sys.argv[1]))"


def _children(pid):
    return [int(c) for c in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


def _in_namespace(ns):
    """The pids of the live processes in the pid namespace `ns` (a /proc/<pid>/ns/pid link); an ended
    one that its parent has not reaped yet holds nothing but its number."""
    found = []
    for proc in Path("/proc").iterdir():
        try:
            if (proc.name.isdigit() and os.readlink(proc / "ns" / "pid") == ns
                    and (proc / "stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"):
                found.append(int(proc.name))
        except OSError:
            continue
    return found


@NEEDS_NAMESPACES
@pytest.mark.parametrize("killed", ["unshare", "the process that started it"])
def test_a_case_cut_short_leaves_no_process_of_its_namespace(tmp_path, killed):
    """A case stopped at its time limit (its unshare killed, as subprocess.run does then), or whose test's
    worker died, takes its whole namespace with it: the first process and what it started."""
    script = tmp_path / "hangs.py"
    script.write_text(HANGS)
    command = [*OWN_PID_NAMESPACE, sys.executable, str(script)]
    if killed == "unshare":
        run = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        unshare = run.pid
    else:
        run = subprocess.Popen([sys.executable, "-c", STARTER, json.dumps(command)], stdout=subprocess.PIPE,
                               text=True)
    first = None
    try:
        assert run.stdout.readline() == "ready\n"
        if killed != "unshare":
            (unshare,) = _children(run.pid)
        (pid,) = _children(unshare)
        first = os.pidfd_open(pid)   # this very process, for the clean-up below
        ns = os.readlink(f"/proc/{pid}/ns/pid")
        assert len(_in_namespace(ns)) == 2
        run.kill()
        run.wait()
        left = _in_namespace(ns)
        # the kernel ends the namespace's processes once its first one has gone; give it a hang's bound
        for _ in range(6000):
            if not left:
                break
            time.sleep(0.01)
            left = _in_namespace(ns)
        assert left == [], [Path(f"/proc/{pid}/cmdline").read_bytes() for pid in left]
    finally:
        run.kill()
        run.wait()
        if first is not None:  # what a failed case left: its namespace ends with its first process
            try:
                signal.pidfd_send_signal(first, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.close(first)
