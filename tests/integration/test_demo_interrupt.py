"""Ctrl-C in a demo (SIGINT to its process group, as a terminal sends it) is
answered in one line on stderr naming the demo's folder, kept or removed,
with exit status 130 and no traceback; nothing of the demo runs on."""

from __future__ import annotations

import contextlib
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from ..ownprocess import signal_group
from ..terminaljob import foreground_job

DEMO = Path(__file__).resolve().parents[2] / "demo"


def _start(script, tmp_path, *argv):
    import app.services.strongroom as built

    build = Path(built.__file__).resolve().parents[2]
    host = Path(sys.modules["app.settings"].__file__).resolve().parents[1]
    env = {k: v for k, v in os.environ.items() if k not in ("DATABASE_URL", "STORAGE_ROOT_PATH", "REDIS_URL",
                                                            "KEEP_CLUSTERS", "BOOKING_PORT")}
    # unbuffered: a line the interrupt waits for reaches the test when the demo prints it, not when a
    # pipe's buffer fills or the demo ends
    env.update(PYTHONPATH=os.pathsep.join([str(build), str(host)]), TMPDIR=str(tmp_path), PYTHONUNBUFFERED="1")
    return subprocess.Popen([sys.executable, str(DEMO / script), *argv], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **foreground_job())


def _interrupt_when(child, ready):
    """SIGINT to the child's group once ready(stdout so far) holds (at once
    for None); (status, stdout, stderr) after it ended."""
    out, err = [], []
    seen = threading.Event()

    def read_out():
        for line in child.stdout:
            out.append(line)
            if ready is not None and ready("".join(out)):
                seen.set()
        seen.set()

    reader = threading.Thread(target=read_out, daemon=True)
    errs = threading.Thread(target=lambda: err.extend(child.stderr), daemon=True)
    reader.start()
    errs.start()
    try:
        if ready is not None:
            assert seen.wait(280), "the demo never reached the point of the interrupt"
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGINT)
        child.wait(timeout=240)
    finally:
        signal_group(child, signal.SIGKILL)  # only while its group is surely its own
    reader.join(30)
    errs.join(30)
    return child.returncode, "".join(out), "".join(err)


def _no_process_in(folder: str) -> list[str]:
    left = []
    for proc in Path("/proc").iterdir():
        with contextlib.suppress(OSError):
            if proc.name.isdigit() and os.readlink(proc / "cwd").startswith(folder):
                left.append(proc.name)
    return left


def _loaded_a_module(child):
    """The child has loaded one of the built modules: its own code runs."""
    def ready(_out):
        with contextlib.suppress(OSError):
            return "/app/services/" in Path(f"/proc/{child.pid}/maps").read_text()
        return False
    return ready


def _one_line(status, out, err) -> str:
    assert status == 130, (status, out[-2000:], err[-2000:])
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
    lines = err.strip().splitlines()
    assert len(lines) == 1, err
    return lines[0]


def test_ctrl_c_in_the_clinic_day_names_the_folder_kept(tmp_path):
    child = _start("clinic_day.py", tmp_path)
    line = _one_line(*_interrupt_when(child, lambda out: "; folder " in out))
    folders = list(tmp_path.glob("clinic-day-*"))
    assert len(folders) == 1 and folders[0].is_dir()
    assert line == f"clinic_day.py: interrupted (exit 130); folder {folders[0]} kept for a look"


@pytest.mark.parametrize("when", ["while it imports", "in its first case"])
def test_ctrl_c_in_the_upgrade_names_the_folder_removed_and_leaves_no_cluster(tmp_path, when):
    child = _start("windows_upgrade.py", tmp_path)
    ready = _loaded_a_module(child) if when == "while it imports" else (lambda out: "== " in out)
    line = _one_line(*_interrupt_when(child, ready))
    if line == "windows_upgrade.py: interrupted (exit 130); no folder made yet":
        return
    m = re.fullmatch(r"windows_upgrade\.py: interrupted \(exit 130\); folder (/tmp/windows-upgrade-\S+) removed",
                     line)
    assert m, line
    assert not os.path.exists(m.group(1))
    assert _no_process_in(m.group(1)) == []


def _workerd_installed() -> bool:
    import importlib.util

    found = importlib.util.spec_from_file_location("localworker", DEMO.parent / "tools" / "workerd" / "localworker.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.installed()


@pytest.mark.parametrize("when", ["before its address", "after its address"])
def test_ctrl_c_in_the_booking_page_names_the_folder_kept(tmp_path, when):
    """Before the page's address, an interrupt of the demo (130); after it,
    the page's ordinary end (0); one line either way, the folder named."""
    if not _workerd_installed():
        pytest.skip("the Workers runtime is not installed (make deps-workerd)")
    child = _start("booking_page.py", tmp_path)
    ready = (lambda out: bool(list(tmp_path.glob("booking-page-*/clinic.db")))) if when == "before its address" \
        else (lambda out: "Ctrl-C ends" in out)
    status, out, err = _interrupt_when(child, ready)
    folders = list(tmp_path.glob("booking-page-*"))
    assert len(folders) == 1 and folders[0].is_dir()
    kept = f"folder {folders[0]} kept for a look"
    if status == 0:  # the address was out before the interrupt
        assert "Traceback" not in out + err and "KeyboardInterrupt" not in out + err, (out, err)
        assert out.strip().splitlines()[-1] == f"booking_page.py: the page and the connector stopped; {kept}"
        assert when == "after its address" or "booking page   " in out
    else:
        assert when == "before its address"
        assert _one_line(status, out, err) == f"booking_page.py: interrupted (exit 130); {kept}"
    assert _no_process_in(str(folders[0])) == []


# a demo whose cleanup runs a command of its own (as demo-upgrade stops its
# clusters with pg_ctl), blocked until the test lets it go, then removes its folder
CLEANING_DEMO = """
import os, shutil, subprocess, sys, time
sys.path.insert(0, {demo!r})
import environment

marks = {marks!r}


def main():
    folder = environment.scratch_folder("cleaning-")
    try:
        open(os.path.join(marks, "running"), "w").close()
        while True:
            time.sleep(0.05)
    finally:
        subprocess.run(["sh", "-c", 'touch "$0/waiting"; read -r _ < "$0/go"; touch "$0/stopped"', marks])
        shutil.rmtree(folder)


sys.exit(environment.run(main))
"""


def test_a_second_ctrl_c_leaves_the_demos_cleanup_whole(tmp_path):
    """Ctrl-C again while the demo cleans up after the first: the cleanup
    runs to its end, its own commands included (a cluster stopped, the
    folder removed), and the one line says the folder is removed."""
    marks = tmp_path / "marks"
    marks.mkdir()
    os.mkfifo(marks / "go")
    script = tmp_path / "cleaning.py"
    script.write_text(CLEANING_DEMO.format(demo=str(DEMO), marks=str(marks)))
    env = dict(os.environ, TMPDIR=str(tmp_path))
    child = subprocess.Popen([sys.executable, str(script)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, **foreground_job())
    try:
        for mark in ("running", "waiting"):
            while not (marks / mark).exists():
                assert child.poll() is None, child.communicate()
                time.sleep(0.02)
            os.killpg(child.pid, signal.SIGINT)
        with contextlib.suppress(OSError):  # no reader left: the cleanup's command was cut short
            os.close(os.open(marks / "go", os.O_WRONLY | os.O_NONBLOCK))
        out, err = child.communicate(timeout=60)
    finally:
        signal_group(child, signal.SIGKILL)  # only while its group is surely its own
    folders = list(tmp_path.glob("cleaning-*"))
    assert (marks / "stopped").exists(), err
    assert folders == [], err
    assert child.returncode == 130, (child.returncode, err)
    assert re.fullmatch(rf"cleaning\.py: interrupted \(exit 130\); folder {re.escape(str(tmp_path))}/cleaning-\S+ "
                        r"removed\n", err), err
