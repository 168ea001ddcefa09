"""A newcomer's session on a fresh clone: the README's commands in any order,
with the habits the other tests never take (a rename to a path with blanks,
quotes, `$` and é, `git clean -fdx`, `make -n`). After every step the command
ended as documented, said what it did in one line where it had something to
say, left nothing outside the clone, and the next command works.

The CI profile runs a few short histories of the quick commands (seconds
each: a dry run, CMake's configure step, a rename, a clean); the "local" one
(HYPOTHESIS_PROFILE=local) adds the build and the clinic day, each
interrupted with SIGINT to its process group at a random moment, as Ctrl-C
in a terminal.
"""

from __future__ import annotations

import contextlib
import os
import re
import signal
import shutil
import subprocess
from pathlib import Path

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test

from ..stateful import budget

ROOT = Path(__file__).resolve().parents[2]
LOCAL = os.environ.get("HYPOTHESIS_PROFILE", "ci") != "ci"
NAMES = ["clinic", "my clinic", "it's $HOME", "clinique é", 'a "quoted" one']
TARGETS = ["build", "test", "demo", "demo-booking", "demo-upgrade", "bench", "robustness-sanitized"]
FOLDERS = {"build": "Release", "build-debug": "Debug"}


def _env():
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "JOBS", "DATABASE_URL", "STORAGE_ROOT_PATH")}
    return env


def _tree(folder: Path) -> dict[str, int]:
    return {p.relative_to(folder).as_posix(): p.lstat().st_mtime_ns for p in folder.rglob("*")
            if ".git" not in p.relative_to(folder).parts}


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

    @precondition(lambda self: LOCAL)
    @rule(command=st.sampled_from(["build", "demo"]), after=st.floats(0.5, 120))
    def interrupted(self, command, after):
        """The command with Ctrl-C after `after` seconds (or its own end)."""
        child = subprocess.Popen(["make", "--no-print-directory", command, "JOBS=4"], cwd=self.clone, env=_env(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = child.communicate(timeout=after)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGINT)
            out, err = child.communicate(timeout=240)
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, signal.SIGKILL)
        assert "Traceback" not in err, err[-3000:]
        if child.returncode != 0:
            # make's own word for the interrupt, and the demo's one line when it had started
            assert child.returncode in (2, 130), (child.returncode, err[-2000:])
            if "demo/clinic_day.py" in out:
                assert re.search(r"clinic_day\.py: interrupted \(exit 130\); (no folder made yet|folder .+ kept)",
                                 err) or "Interrupt" in err, err[-2000:]
        for folder in FOLDERS:
            if (self.clone / folder / "CMakeCache.txt").exists():
                self.configured[folder] = self.clone

    @invariant()
    def nothing_outside_the_clone(self):
        assert [p.name for p in self.home.iterdir()] == [self.clone.name]

    def teardown(self):
        shutil.rmtree(self.home, ignore_errors=True)


@pytest.mark.skipif(not shutil.which("cmake") or not (ROOT / ".git").exists(), reason="needs cmake and a git checkout")
def test_a_newcomers_session(tmp_path):
    NewcomerSession.base = tmp_path
    try:
        run_state_machine_as_test(NewcomerSession, settings=budget(ci=3, local=60, steps=6))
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
