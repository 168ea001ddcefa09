"""The file side of a rollback (program tree, then runtime files) killed at
every file-system call it makes: the next attempt finishes it, and the
installation is then wholly the snapshot's program with every clinic file of
the installed tree (one written after the snapshot among them) visible in
place, no staging or set-aside folder and no temporary file left; a further
run changes nothing."""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path

import pytest

from ..killpoints import count_calls, killed_at, run_child

CHILD = Path(__file__).with_name("killed_rollback_child.py")
SHARES = 6


def child_env(folder: Path) -> dict:
    from app.services import schemarewind as module

    build = Path(module.__file__).resolve().parents[2]
    env = dict(os.environ)
    env.update({"PYTHONPATH": os.pathsep.join([str(build), *env.get("PYTHONPATH", "").split(os.pathsep)]),
                "PYTHONDONTWRITEBYTECODE": "1", "KILLPOINT_DIR": str(folder)})
    return env


def run(folder: Path, step: str) -> list:
    return run_child(CHILD, child_env(folder), step)


@pytest.fixture(scope="module")
def walk(tmp_path_factory):
    base = tmp_path_factory.mktemp("killed-rollback")
    template = base / "template"
    template.mkdir()
    run(template, "setup")
    (old,) = run(template, "state")
    counted = base / "counted"
    shutil.copytree(template, counted, symlinks=True)
    counts = count_calls([sys.executable, str(CHILD), "rollback"], child_env(counted))
    (new,) = run(counted, "state")
    where = [(call, n) for call, total in sorted(counts.items()) for n in range(1, total + 1)]
    return template, old, new, where


@pytest.mark.parametrize("share", range(SHARES))
def test_every_kill_point_is_finished_by_the_next_attempt(walk, tmp_path, share):
    template, old, new, where = walk
    assert old["program"]["uploads/2026/xray.png"] == new["program"]["uploads/2026/xray.png"]
    assert "bin/extra.dll" in old["program"] and "bin/extra.dll" not in new["program"]
    assert "uploads/old.png" not in new["program"] and new["leftovers"] == []
    assert len(where) > 20
    for call, n in where[share::SHARES]:
        point = tmp_path / "point"
        if point.exists():
            shutil.rmtree(point)
        shutil.copytree(template, point, symlinks=True)
        if not killed_at([sys.executable, str(CHILD), "rollback"], child_env(point), call, n):
            continue
        finished, again = run(point, "next-start")
        at = f"killed at {call} #{n}"
        assert finished == new, at
        assert again == new, at
