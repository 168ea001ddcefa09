"""A newcomer's session on a fresh clone: the README's commands in any order,
with the habits the other tests never take (a rename to a path with blanks,
quotes, `$` and é, `git clean -fdx`, `make -n`). After every step the command
ended as documented, said what it did in one line where it had something to
say, left nothing outside the clone, and the next command works.

The CI profile runs a few short histories of the quick commands (seconds
each: a dry run, CMake's configure step, a rename, a clean, a build
interrupted within its first seconds); the "local" one
(HYPOTHESIS_PROFILE=local) adds the build, the demos and the bench, each
interrupted with SIGINT to its process group at a random moment, as Ctrl-C
in a terminal: one line on stderr says what is kept, make ends on the
signal (130 in a shell), nothing of the command runs on, and a demo's
folder it names kept is all it leaves in the temporary folder.
"""

from __future__ import annotations

import contextlib
import os
import re
import signal
import shutil
import subprocess
import threading
from pathlib import Path

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test

from ..stateful import budget
from ..ownprocess import signal_group
from ..terminaljob import foreground_job

ROOT = Path(__file__).resolve().parents[2]
LOCAL = os.environ.get("HYPOTHESIS_PROFILE", "ci") != "ci"
NAMES = ["clinic", "my clinic", "it's $HOME", "clinique é", 'a "quoted" one']
TARGETS = ["build", "test", "demo", "demo-booking", "demo-upgrade", "bench", "robustness-sanitized"]
FOLDERS = {"build": "Release", "build-debug": "Debug"}


def _env():
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "JOBS", "DATABASE_URL", "STORAGE_ROOT_PATH",
                        "INTERRUPT_LINE", "REDIS_URL", "KEEP_CLUSTERS", "BOOKING_PORT")}
    return env


def _tree(folder: Path) -> dict[str, int]:
    return {p.relative_to(folder).as_posix(): p.lstat().st_mtime_ns for p in folder.rglob("*")
            if ".git" not in p.relative_to(folder).parts}


# the one line a command answers Ctrl-C with: make's step, a demo's or the bench runner's own
ANSWERS = re.compile(r"make: interrupted \(exit 130\); .+ kept.*"
                     r"|(clinic_day|windows_upgrade|booking_page)\.py: interrupted \(exit 130\); "
                     r"(no folder made yet|(folder \S+ (kept for a look|removed)(; )?)+)"
                     r"|run_all\.py: interrupted \(exit 130\) .*")
INTERRUPTED = {"build": ["build"], "demo": ["demo"], "demo-upgrade": ["demo-upgrade"],
               "demo-booking": ["demo-booking"], "bench": ["bench", "BENCH_SIZE=small"]}


def _processes_in(*folders: Path) -> list[str]:
    left = []
    for proc in Path("/proc").iterdir():
        with contextlib.suppress(OSError):
            if proc.name.isdigit() and any(os.readlink(proc / "cwd").startswith(str(f)) for f in folders):
                left.append(f"{proc.name} {(proc / 'cmdline').read_bytes().replace(bytes(1), b' ')[:200]!r}")
    return left


def _cache_folder(cache: Path) -> str | None:
    for line in cache.read_text(errors="replace").splitlines():
        if line.startswith("CMAKE_CACHEFILE_DIR:INTERNAL="):
            return line.split("=", 1)[1]
    return None


class NewcomerSession(RuleBasedStateMachine):
    base: Path = None  # this test's own folder, set by the test

    def __init__(self):
        super().__init__()
        self.home = Path(self.base) / f"session-{len(list(Path(self.base).iterdir()))}"
        self.home.mkdir()
        self.clone = self.home / NAMES[0]
        done = subprocess.run(["git", "clone", "-q", "--depth", "1", f"file://{ROOT}", str(self.clone)],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        self.configured = {}   # folder -> the clone's path it was configured in
        self.tmp = Path(self.base) / f"{self.home.name}-tmp"  # the commands' temporary folder
        self.tmp.mkdir()

    def make(self, *args, timeout=280):
        return subprocess.run(["make", "--no-print-directory", *args], cwd=self.clone, env=_env(),
                              capture_output=True, text=True, timeout=timeout)

    @rule(command=st.sampled_from(TARGETS))
    def dry_run(self, command):
        before = _tree(self.clone)
        done = self.make("-n", command)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "cmake --build" in done.stdout
        assert _tree(self.clone) == before, "make -n changed the clone"

    @rule(folder=st.sampled_from(sorted(FOLDERS)))
    def configure(self, folder):
        done = self.make(f"{folder}/CMakeCache.txt", f"BUILD_DIR={folder}", f"BUILD_TYPE={FOLDERS[folder]}")
        assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
        said = [line for line in done.stdout.splitlines() if "configuring it again" in line]
        was = self.configured.get(folder)
        if was is not None and was != self.clone:
            assert said == [f"{folder}/ was configured for {was} (the checkout moved or was copied since): "
                            "configuring it again here"], done.stdout
        else:
            assert said == [], done.stdout
        assert _cache_folder(self.clone / folder / "CMakeCache.txt") == str(self.clone / folder)
        self.configured[folder] = self.clone

    @rule(name=st.sampled_from(NAMES))
    def rename(self, name):
        target = self.home / name
        if target == self.clone:
            return
        self.clone.rename(target)
        self.clone = target

    @rule()
    def clean(self):
        done = subprocess.run(["git", "clean", "-fdxq"], cwd=self.clone, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        self.configured.clear()
        assert not any((self.clone / f).exists() for f in FOLDERS)

    @rule(command=st.sampled_from(sorted(INTERRUPTED)) if LOCAL else st.just("build"),
          after=st.floats(0.5, 120) if LOCAL else st.floats(0.3, 3))
    def interrupted(self, command, after, once_it_says=None):
        """The command with Ctrl-C after `after` seconds (or its own end), or
        once its output holds `once_it_says`."""
        child = subprocess.Popen(["make", "--no-print-directory", *INTERRUPTED[command], "JOBS=4"], cwd=self.clone,
                                 env=dict(_env(), TMPDIR=str(self.tmp)), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, **foreground_job())
        out, err = [], []
        said = threading.Event()

        def read_out():
            for line in child.stdout:
                out.append(line)
                if once_it_says and once_it_says in line:
                    said.set()
            said.set()

        readers = [threading.Thread(target=read_out, daemon=True),
                   threading.Thread(target=lambda: err.extend(child.stderr), daemon=True)]
        for reader in readers:
            reader.start()
        signalled = False
        try:
            try:
                if once_it_says:
                    assert said.wait(after), f"{command} never said {once_it_says!r}"
                    assert child.poll() is None, "".join(out + err)[-2000:]
                    raise subprocess.TimeoutExpired(command, after)
                child.wait(timeout=after)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGINT)
                signalled = True
                child.wait(timeout=240)
            for reader in readers:
                reader.join(60)
        finally:
            signal_group(child, signal.SIGKILL)  # only while its group is surely its own
        out, err = "".join(out), "".join(err)
        assert "Traceback" not in err and "KeyboardInterrupt" not in err, err[-3000:]
        answers = [line for line in err.splitlines() if "nterrupt" in line]
        page_stopped = command == "demo-booking" and bool(re.search(
            r"booking_page\.py: the page and the connector stopped; folder \S+ kept for a look\n\Z", out))
        if child.returncode == 0:  # it was done before the signal reached it
            assert answers == [], err[-2000:]
        elif page_stopped:  # the page's ordinary end, said on stdout; make still ends on the signal
            assert signalled and child.returncode == -signal.SIGINT and answers == [], (child.returncode, err[-2000:])
        else:
            assert signalled and child.returncode == -signal.SIGINT, (child.returncode, err[-2000:])
            assert len(answers) == 1 and ANSWERS.fullmatch(answers[0]), err[-2000:]
            assert err.splitlines()[-1] == answers[0], err[-2000:]
        kept = re.findall(r"folder (\S+) kept for a look", err + (out.splitlines()[-1] if page_stopped else ""))
        if child.returncode == 0:  # a finished clinic day keeps the folder it named at its start
            kept += re.findall(r"; folder (\S+)$", out, re.M)
        assert sorted(str(p) for p in self.tmp.iterdir()) == sorted(kept), (kept, err[-2000:])
        assert _processes_in(self.clone, self.tmp) == []
        for folder in kept:
            shutil.rmtree(folder)
        for folder in FOLDERS:
            if (self.clone / folder / "CMakeCache.txt").exists():
                self.configured[folder] = self.clone

    @invariant()
    def nothing_outside_the_clone(self):
        assert [p.name for p in self.home.iterdir()] == [self.clone.name]
        assert list(self.tmp.iterdir()) == []

    def teardown(self):
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


@pytest.mark.skipif(not shutil.which("cmake") or not (ROOT / ".git").exists(), reason="needs cmake and a git checkout")
def test_a_newcomers_session(tmp_path):
    NewcomerSession.base = tmp_path
    try:
        run_state_machine_as_test(NewcomerSession, settings=budget(ci=3, local=60, steps=6))
    finally:
        NewcomerSession.base = None


def test_ctrl_c_in_the_first_configure_is_one_line_and_the_next_build_configures_again(tmp_path):
    NewcomerSession.base = tmp_path
    try:
        machine = NewcomerSession()
        machine.interrupted("build", 240, once_it_says="-- The CXX compiler identification")
        assert not (machine.clone / "build" / "CMakeCache.txt").exists()
        machine.configure("build")
        machine.nothing_outside_the_clone()
        machine.teardown()
    finally:
        NewcomerSession.base = None


def test_a_rename_between_two_configures_is_said_once(tmp_path):
    """A rename between two configures, then a clean: the moved clone the session is about, as a plain case."""
    NewcomerSession.base = tmp_path
    try:
        machine = NewcomerSession()
        machine.configure("build")
        machine.rename("it's $HOME")
        machine.configure("build")
        machine.dry_run("demo")
        machine.nothing_outside_the_clone()
        machine.clean()
        machine.configure("build")
        machine.teardown()
    finally:
        NewcomerSession.base = None
