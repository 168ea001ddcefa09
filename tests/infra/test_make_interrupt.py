"""Ctrl-C (SIGINT to make's process group, as a terminal sends it) in a
README command, at each of its steps: one line on stderr saying what is
kept, none of GNU make's own ("make: *** [Makefile:12: demo] Interrupt"),
at any level of the recursive make, and make ends on the signal (130 in a
shell); nothing of the step runs on. The real Makefile runs here with
stand-ins for the slow commands (cmake, the package query, the demos and
the bench's runner) that say when they run and then wait for the signal.
"""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from ..ownprocess import signal_group
from ..terminaljob import foreground_job

ROOT = Path(__file__).resolve().parents[2]

# cmake: the configure step waits; the build (FAKE_BUILD=wait) runs a make
# of two levels whose inner step has half-made its file (GNU make deletes
# it, and says so, on the signal), as cmake's own generated makefiles do
FAKE_CMAKE = """#!/bin/sh
echo "$$" > "$MARKS/cmake.pid"
if [ "$1" = --build ]; then
    if [ "$FAKE_BUILD" = done ]; then  # done just as Ctrl-C comes: it ends well
        trap 'exit 0' INT
        touch "$MARKS/compile"
        while :; do sleep 0.05; done
    fi
    [ "$FAKE_BUILD" = wait ] || exit 0
    exec make -C "$MARKS" -f outer.mk
fi
touch "$MARKS/configure"
exec sleep 600
"""
OUTER_MK = "all:\n\t$(MAKE) -f inner.mk\n"
INNER_MK = "x.o:\n\ttouch $@; touch compile; exec sleep 600\n"

# the package query of tools/deps.sh
FAKE_DPKG_QUERY = """#!/bin/sh
touch "$MARKS/deps"
exec sleep 600
"""

# the look at a build folder's cache before the build (FAKE_SED=wait): a
# moment a loaded machine makes long
FAKE_SED = """#!/bin/sh
if [ "$FAKE_SED" = wait ]; then
    touch "$MARKS/stale-check"
    exec sleep 600
fi
exec /bin/sed "$@"
"""

# the Workers runtime's install (FAKE_INSTALL=wait): npm ci answers Ctrl-C
# with lines of its own and status 1; bash runs every other script as it is
FAKE_BASH = """#!/bin/sh
npm_ends() {
    echo "npm error process terminated" >&2
    echo "npm error signal SIGINT" >&2
    echo "npm error A complete log of this run can be found in: $MARKS/_logs/debug-0.log" >&2
    exit 1
}
if [ "$1" = tools/workerd/install.sh ] && [ "$FAKE_INSTALL" = wait ]; then
    trap npm_ends INT
    touch "$MARKS/workerd"
    while :; do sleep 0.05; done
fi
exec /bin/bash "$@"
"""

# the interpreter: the relay of tools/interrupt_line.sh runs on the real one;
# a demo or the bench's runner is a stand-in that behaves as FAKE_MODE says
FAKE_PYTHON = """#!/bin/sh
case "$*" in *tools/interrupt_line.py*)
    if [ "$FAKE_RELAY" = late ]; then
        # an interpreter still starting when Ctrl-C comes, which loses it
        # (CPython clears a KeyboardInterrupt raised in parts of its start)
        trap '' INT
        touch "$MARKS/relay"
        read -r _ < "$MARKS/go"
        trap - INT
    fi
    exec /usr/bin/python3 "$@" ;;
esac
exec /usr/bin/python3 "$MARKS/program.py" "$@"
"""
PROGRAM = """
import os, signal, sys, time
name = os.path.basename(sys.argv[1])
mode = os.environ["FAKE_MODE"]
with open(os.path.join(os.environ["MARKS"], "program.pid"), "w") as fh:
    fh.write(str(os.getpid()))
if mode == "dies":  # cut short before it could take Ctrl-C itself
    signal.signal(signal.SIGINT, signal.SIG_DFL)
print("a line of its own on stderr", file=sys.stderr, flush=True)
if mode == "fails":
    open(os.path.join(os.environ["MARKS"], "run"), "w").close()
    sys.exit(1)
try:
    open(os.path.join(os.environ["MARKS"], "run"), "w").close()
    # short sleeps: Ctrl-C landing just before a sleep begins is taken when it ends
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        time.sleep(0.05)
except KeyboardInterrupt:
    if mode == "traceback":
        raise
    if mode == "ends":  # the booking page's ordinary end
        print(f"{name}: the page stopped")
        sys.exit(0)
    print(f"{name}: interrupted (exit 130); folder /tmp/x kept for a look", file=sys.stderr, flush=True)
    sys.exit(130)
"""


@pytest.fixture
def stand_ins(tmp_path):
    marks = tmp_path / "marks"
    tools = tmp_path / "bin"
    marks.mkdir()
    tools.mkdir()
    for name, text in (("cmake", FAKE_CMAKE), ("dpkg-query", FAKE_DPKG_QUERY), ("python", FAKE_PYTHON),
                       ("bash", FAKE_BASH), ("sed", FAKE_SED)):
        (tools / name).write_text(text)
        (tools / name).chmod(0o755)
    (marks / "outer.mk").write_text(OUTER_MK)
    (marks / "inner.mk").write_text(INNER_MK)
    (marks / "program.py").write_text(PROGRAM)
    build = tmp_path / "build"
    build.mkdir()
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "JOBS", "INTERRUPT_LINE")}
    env.update(PATH=f"{tools}:{env['PATH']}", MARKS=str(marks))
    return marks, tools, build, env


def _configured(build: Path) -> None:
    (build / "CMakeCache.txt").write_text(
        f"CMAKE_CACHEFILE_DIR:INTERNAL={build}\nCMAKE_HOME_DIRECTORY:INTERNAL={ROOT}\n")


def _run(stand_ins, target, mode="says", at=None, relay="", then=None, build_mode=None):
    """make <target> with SIGINT to its group once the mark `at` is there
    (no signal for None), then `then(child)`; (status, stdout, stderr)."""
    marks, tools, build, env = stand_ins
    # the node_modules of a checkout that has them are left alone (-o) unless their install is what is tested
    kept_apart = [] if at == "workerd" else ["-o", "deps-workerd"]
    child = subprocess.Popen(["make", "--no-print-directory", "-C", str(ROOT), target, *kept_apart,
                              f"BUILD_DIR={build}", f"PYTHON={tools / 'python'}"],
                             env=dict(env, FAKE_MODE=mode, FAKE_BUILD=build_mode or ("wait" if at == "compile" else ""),
                                      FAKE_INSTALL="wait" if at == "workerd" else "",
                                      FAKE_SED="wait" if at == "stale-check" else "",
                                      FAKE_RELAY=relay), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, **foreground_job())
    try:
        if at is not None:
            while not (marks / at).exists():
                assert child.poll() is None, child.communicate()
                time.sleep(0.02)
            os.killpg(child.pid, signal.SIGINT)
        if then is not None:
            then(child)
        out, err = child.communicate(timeout=120)
    finally:
        signal_group(child, signal.SIGKILL)  # only while its group is surely its own
    return child.returncode, out, err


def _alive(pid_file: Path) -> bool:
    if not pid_file.exists():
        return False
    try:
        with open(f"/proc/{pid_file.read_text().strip()}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _kept_build(build) -> str:
    return f"make: interrupted (exit 130); {build}/ kept as far as it was configured and built; the next make " \
           "goes on from there"


def _kept(build) -> dict:
    built = _kept_build(build)
    return {
        "deps": "make: interrupted (exit 130); the Debian packages installed so far kept; the next make installs "
                "the rest",
        "workerd": "make: interrupted (exit 130); tools/workerd/node_modules left unfinished; the next make "
                   "installs it again",
        "stale-check": built,
        "configure": built,
        "compile": built,
    }


@pytest.mark.parametrize("target, step", [
    ("build", "stale-check"), ("build", "configure"), ("build", "compile"),
    ("demo", "deps"), ("demo", "configure"), ("demo", "compile"),
    ("demo-upgrade", "compile"), ("demo-booking", "compile"), ("bench", "compile"),
    ("demo-booking", "workerd"), ("bench", "workerd"),
])
def test_ctrl_c_in_a_step_of_the_build_is_one_line_saying_what_is_kept(stand_ins, target, step):
    marks, tools, build, env = stand_ins
    if step not in ("configure", "deps"):
        _configured(build)
    if step != "deps":  # the real query: the packages are there
        (tools / "dpkg-query").unlink()
    status, out, err = _run(stand_ins, target, at=step)
    assert status == -signal.SIGINT, (status, out, err)
    assert err.splitlines() == [_kept(build)[step]], err
    assert not _alive(marks / "cmake.pid")
    assert not (marks / "x.o").exists()  # make's own removal of the half-made file holds
    assert not (marks / "run").exists()  # nothing after the interrupted step ran


@pytest.mark.parametrize("target", ["demo", "demo-upgrade", "demo-booking", "bench"])
@pytest.mark.parametrize("mode, line", [
    ("says", "{name}: interrupted (exit 130); folder /tmp/x kept for a look"),
    ("dies", "make: interrupted (exit 130); {kept}"),
    ("traceback", "make: interrupted (exit 130); {kept}"),
    ("ends", None),
], ids=["says-its-own-line", "dies-of-the-signal", "keyboardinterrupt-traceback", "ends-well"])
def test_ctrl_c_in_a_demo_or_the_bench_is_its_one_line_alone(stand_ins, target, mode, line):
    marks, tools, build, env = stand_ins
    _configured(build)
    (tools / "dpkg-query").unlink()
    status, out, err = _run(stand_ins, target, mode, at="run")
    assert status == -signal.SIGINT, (status, out, err)
    name = "run_all.py" if target == "bench" else {"demo": "clinic_day.py", "demo-upgrade": "windows_upgrade.py",
                                                   "demo-booking": "booking_page.py"}[target]
    kept = "no summary written" if target == "bench" else "no folder of the demo made yet"
    said = [] if line is None else [line.format(name=name, kept=kept)]
    assert err.splitlines() == ["a line of its own on stderr", *said], err
    assert (f"{name}: the page stopped" in out) == (mode == "ends")
    assert f"{tools / 'python'} {'bench' if target == 'bench' else 'demo'}/{name}" in out  # the command is shown
    assert not _alive(marks / "program.pid")


def test_a_step_done_just_as_ctrl_c_comes_is_still_the_one_line(stand_ins):
    """The build ended well as Ctrl-C came (its last object written, or
    nothing to do): make still ends on the signal, and the line says what
    is kept."""
    marks, tools, build, env = stand_ins
    _configured(build)
    (tools / "dpkg-query").unlink()
    status, out, err = _run(stand_ins, "build", at="compile", build_mode="done")
    assert status == -signal.SIGINT, (status, out, err)
    assert err.splitlines() == [_kept_build(build)], err


def test_an_empty_object_a_ctrl_c_left_is_built_again(stand_ins):
    """A Ctrl-C in the build can leave an object file empty (the compiler
    cache writes a cached object in place, after make has looked for
    half-made files to delete): newer than its source, make would take it
    for built and link a module that fails at import. The next build makes
    it again; whole ones are kept."""
    marks, tools, build, env = stand_ins
    _configured(build)
    (tools / "dpkg-query").unlink()
    objects = build / "CMakeFiles" / "app_x.dir" / "src"
    objects.mkdir(parents=True)
    (objects / "empty.cpp.o").write_bytes(b"")
    (objects / "whole.cpp.o").write_bytes(b"\x7fELF object")
    (build / "python").mkdir()
    (build / "python" / "x.so").write_bytes(b"")
    status, out, err = _run(stand_ins, "build")
    assert status == 0, (status, out, err)
    assert sorted(p.name for p in objects.iterdir()) == ["whole.cpp.o"]
    assert not (build / "python" / "x.so").exists()


def test_a_step_not_interrupted_keeps_its_status_and_its_output(stand_ins):
    """No Ctrl-C: a failing demo is make's failure as before, with its own
    lines and make's."""
    marks, tools, build, env = stand_ins
    _configured(build)
    (tools / "dpkg-query").unlink()
    status, out, err = _run(stand_ins, "demo", "fails")
    assert status == 2, (status, out, err)
    lines = err.splitlines()
    assert lines[0] == "a line of its own on stderr" and len(lines) == 2, err
    assert lines[1].startswith("make: *** [Makefile:") and lines[1].endswith("demo] Error 1"), err


def test_ctrl_c_the_relay_never_took_while_it_started_still_ends_the_step_in_one_line(stand_ins):
    """Ctrl-C reached make and the recipe's shell, but not the relay, whose
    interpreter was still starting: once it runs, the relay reads it off make
    (no longer catching SIGINT), says the one line and never runs the step."""
    marks, tools, build, env = stand_ins
    _configured(build)
    (tools / "dpkg-query").unlink()
    os.mkfifo(marks / "go")
    status, out, err = _run(stand_ins, "build", at="relay", relay="late",
                            then=lambda child: open(marks / "go", "w").close())  # the interpreter goes on
    assert status == -signal.SIGINT, (status, out, err)
    assert err.splitlines() == [_kept_build(build)], err
    assert not (marks / "cmake.pid").exists()  # the build never ran


def _ctrl_c_until_make_ends(child) -> None:
    """Ctrl-C again every millisecond, from just after the first to make's end."""
    while child.poll() is None:
        with contextlib.suppress(ProcessLookupError):  # make gone, not yet reaped
            os.killpg(child.pid, signal.SIGINT)
        time.sleep(0.001)


def test_ctrl_c_again_while_the_first_is_answered_is_still_one_line(stand_ins):
    """More Ctrl-C while the first is being answered, up to make's end, as an
    impatient hand presses it: the one line, once. The relay's interpreter
    sets SIGINT back to its default as it shuts down, and a relay dying of
    it there had the recipe's shell say the line again: a window of a few
    milliseconds, so a few rounds."""
    marks, tools, build, env = stand_ins
    _configured(build)
    (tools / "dpkg-query").unlink()
    for _ in range(5):
        (marks / "compile").unlink(missing_ok=True)
        status, out, err = _run(stand_ins, "build", at="compile", then=_ctrl_c_until_make_ends)
        assert status == -signal.SIGINT, (status, out, err)
        assert err.splitlines() == [_kept_build(build)], err
        assert not _alive(marks / "cmake.pid")
