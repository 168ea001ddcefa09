"""A JSON restore and a total payload restore that trade two patients' ids,
killed at every file-system call (and every n-th page write of the
database): the next start settles what the kill left, and the clinic is then
wholly as before or wholly as the restore has it, each folder of files at its
own person's id, no journal left; the restore run once more succeeds.
On SQLite: the database side is the session's commit."""

from __future__ import annotations

import concurrent.futures
import os
import shutil
import sys
from pathlib import Path

import pytest

from ..killpoints import count_calls, killed_at, run_child

CHILD = Path(__file__).with_name("killed_folder_move_child.py")
PAGE_WRITE_STRIDE = 100
PARALLEL = max(2, min(4, (os.cpu_count() or 2) // 4))


def child_env(folder: Path) -> dict:
    import app.gatekit as module

    build = Path(module.__file__).resolve().parents[1]
    host = Path(sys.modules["app.settings"].__file__).resolve().parents[1]
    env = dict(os.environ)
    env.update({
        "PYTHONPATH": os.pathsep.join([str(build), str(host)]), "PYTHONDONTWRITEBYTECODE": "1",
        "KILLPOINT_DIR": str(folder), "DATABASE_URL": f"sqlite:///{folder / 'clinic.db'}",
        "STORAGE_ROOT_PATH": str(folder / "clinic" / "storage"), "UPLOADS_ROOT_PATH": "",
        "TMPDIR": str(folder / "tmp"), "REDIS_URL": "",
        "QUORVEL_MOBILE_INSTANCE_ID_PATH": str(folder / "mobile" / "id")})
    return env


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    folder = tmp_path_factory.mktemp("killed-folder-move") / "template"
    (folder / "tmp").mkdir(parents=True)
    run_child(CHILD, child_env(folder), "setup")
    return folder


def fresh(template: Path, place: Path) -> Path:
    if place.exists():
        shutil.rmtree(place)
    shutil.copytree(template, place, symlinks=True)
    return place


def each_file_with_its_person(state) -> bool:
    owner = {"u-ali": "ali", "u-sara": "sara"}
    for path, text in state["folders"].items():
        pid = int(path.split("/")[2])
        if owner[state["holders"][str(pid)]] != text:
            return False
    return True


def settled_after_kill(template: Path, point: Path, operation: str, call: str, n: int):
    fresh(template, point)
    if not killed_at([sys.executable, str(CHILD), operation], child_env(point), call, n):
        return None
    settled, again = run_child(CHILD, child_env(point), "recover-then-" + operation)
    shutil.rmtree(point)
    return settled, again


@pytest.mark.timeout(3600)
@pytest.mark.parametrize("operation", ["json", "total"])
def test_a_killed_restore_leaves_each_folder_wholly_with_its_old_or_its_new_person(template, tmp_path, operation):
    (old,) = run_child(CHILD, child_env(fresh(template, tmp_path / "old")), "state")
    counted = fresh(template, tmp_path / "counted")
    counts = count_calls([sys.executable, str(CHILD), operation], child_env(counted))
    (new,) = run_child(CHILD, child_env(counted), "state")
    assert old["holders"] == {"1": "u-ali", "2": "u-sara"} and new["holders"] == {"1": "u-sara", "2": "u-ali"}
    assert each_file_with_its_person(old) and each_file_with_its_person(new) and old != new
    assert new["leftovers"] == []
    where = [(call, n) for call, total in sorted(counts.items()) for n in range(1, total + 1)
             if call != "pwrite64" or n % PAGE_WRITE_STRIDE == 0 or n == total]

    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        runs = {pool.submit(settled_after_kill, template, tmp_path / f"point-{i}", operation, call, n): (call, n)
                for i, (call, n) in enumerate(where)}
        try:
            for done in concurrent.futures.as_completed(runs):
                outcome = done.result()
                if outcome is None:
                    continue
                settled, again = outcome
                at = "killed at {} #{}".format(*runs[done])
                assert settled in (old, new), at
                assert settled["leftovers"] == [], at
                assert again == new, at
        except BaseException:
            pool.shutdown(cancel_futures=True)
            raise
