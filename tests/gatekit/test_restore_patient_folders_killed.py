"""A JSON restore and a total payload restore that trade two patients' ids,
killed at every file-system call (and every n-th page write of the
database): the next start settles what the kill left, and the clinic is then
wholly as before or wholly as the restore has it, each folder of files at its
own person's id, no journal left; the restore run once more succeeds.
On SQLite: the database side is the session's commit."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

from ..killedchild import child_env as clinic_env
from ..killedchild import each_kill_settles, fresh, thinned_points
from ..killpoints import count_calls, run_child

CHILD = Path(__file__).with_name("killed_folder_move_child.py")
PAGE_WRITE_STRIDE = 100
PARALLEL = max(2, min(4, (os.cpu_count() or 2) // 4))


def child_env(folder: Path) -> dict:
    return clinic_env(folder, "app.gatekit", UPLOADS_ROOT_PATH="")


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    folder = tmp_path_factory.mktemp("killed-folder-move") / "template"
    (folder / "tmp").mkdir(parents=True)
    run_child(CHILD, child_env(folder), "setup")
    return folder


def each_file_with_its_person(state) -> bool:
    owner = {"u-ali": "ali", "u-sara": "sara", "u-omar": "omar"}
    for path, text in state["folders"].items():
        pid = int(path.split("/")[2])
        if owner[state["holders"][str(pid)]] != text:
            return False
    return True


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
    where = thinned_points(counts, PAGE_WRITE_STRIDE)

    each_kill_settles(CHILD, child_env, template, tmp_path, operation, where, old, new, parallel=PARALLEL)


@pytest.mark.parametrize("operation", ["json", "total"])
def test_a_restore_cut_after_its_commit_keeps_its_folder_moves_through_a_later_restore(template, tmp_path, operation):
    """A worker killed between the restore's database commit and its file transaction's, and a JSON
    restore moving the ids on (Ali back at 1, Sara at 3, a new Omar at 2) run by another worker before
    any start-up recovery: the recovery keeps both restores' moves, each folder at its own person's id
    as the two commits left them."""
    folder = fresh(template, tmp_path / "clinic")
    for step in (f"cut-{operation}", "json-onward", "recover"):
        run_child(CHILD, child_env(folder), step)
    (state,) = run_child(CHILD, child_env(folder), "state")
    assert state["holders"] == {"1": "u-ali", "2": "u-omar", "3": "u-sara"}
    assert {path.split("/")[2] for path in state["folders"]} == {"1", "3"}
    assert each_file_with_its_person(state) and state["leftovers"] == []
