"""A restore's work folder in the shared temporary folder survives the
start-up recovery of another clinic (or of a second worker) run at the same
moment: the two processes are made to meet at the moment the folder has its
name and at a moment well inside the restore, again and again; the restore
always finishes, and the sweep never removes a folder the restore holds."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

CHILD = Path(__file__).with_name("workfolder_race_child.py")


def env_of(clinic: Path, temp: Path) -> dict:
    import app.services.strongroom as module

    build = Path(module.__file__).resolve().parents[2]
    host = Path(sys.modules["app.settings"].__file__).resolve().parents[1]
    env = dict(os.environ)
    env.update({
        "PYTHONPATH": os.pathsep.join([str(build), str(host)]), "PYTHONDONTWRITEBYTECODE": "1",
        "KILLPOINT_DIR": str(clinic), "DATABASE_URL": f"sqlite:///{clinic / 'clinic.db'}",
        "STORAGE_ROOT_PATH": str(clinic / "storage"), "UPLOADS_ROOT_PATH": "", "TMPDIR": str(temp),
        "REDIS_URL": "", "QUORVEL_MOBILE_INSTANCE_ID_PATH": str(clinic / "mobile" / "id")})
    return env


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    base = tmp_path_factory.mktemp("work-folder-race")
    clinic, temp = base / "clinic", base / "tmp"
    clinic.mkdir()
    temp.mkdir()
    done = subprocess.run([sys.executable, str(CHILD), "setup"], env=env_of(clinic, temp), capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return clinic


def race(template: Path, place: Path, operation: str, point: str) -> dict:
    clinic, other, temp = place / "clinic", place / "other", place / "tmp"
    shutil.copytree(template, clinic)
    other.mkdir()
    temp.mkdir()
    restore = subprocess.Popen([sys.executable, str(CHILD), "restore", operation, point], env=env_of(clinic, temp),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert restore.stdout.readline().strip() == "met"
        swept = subprocess.run([sys.executable, str(CHILD), "sweep"], env=env_of(other, temp), capture_output=True,
                               text=True, timeout=600)
        assert swept.returncode == 0, swept.stderr
        out, err = restore.communicate("go\n", timeout=600)
    finally:
        if restore.poll() is None:
            restore.kill()
            restore.wait()
    assert restore.returncode == 0, err
    assert json.loads(out.splitlines()[-1]) == {"restored": True}
    assert [p.name for p in temp.iterdir() if p.name.startswith("quorvel_")] == []
    return json.loads(swept.stdout.splitlines()[-1])


@pytest.mark.parametrize("operation, point", [("total", "made"), ("imaging", "made"), ("total", "held")])
def test_a_restore_and_another_processes_recovery_meeting_leave_the_restore_its_folder(
        template, tmp_path, operation, point):
    for run in range(4):
        swept = race(template, tmp_path / f"run-{run}", operation, point)
        if point == "held":
            assert swept == {"removed": 0}  # the folder in use is the restore's
