"""A permanent deletion of a patient with folders of files, killed at every
file-system call (and every n-th page write of the database): the next
start settles what the kill left, and the clinic is then wholly as before
(the patient, their rows and their folders) or wholly as the deletion has
it (none of them), the other patient's folders untouched and no journal
left; the deletion run once more ends the same. On SQLite: the database
side is the session's commit."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

from ..killedchild import child_env as clinic_env
from ..killedchild import each_kill_settles, fresh, thinned_points
from ..killpoints import count_calls, run_child

CHILD = Path(__file__).with_name("killed_deletion_child.py")
PAGE_WRITE_STRIDE = 100


def child_env(folder: Path) -> dict:
    return clinic_env(folder, "app.services.chartdesk", UPLOADS_ROOT_PATH="")


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    folder = tmp_path_factory.mktemp("killed-deletion") / "template"
    (folder / "tmp").mkdir(parents=True)
    run_child(CHILD, child_env(folder), "setup")
    return folder


@pytest.mark.timeout(3600)
def test_a_killed_deletion_leaves_the_patient_and_their_folders_wholly_or_not_at_all(template, tmp_path):
    (old,) = run_child(CHILD, child_env(fresh(template, tmp_path / "old")), "state")
    counted = fresh(template, tmp_path / "counted")
    counts = count_calls([sys.executable, str(CHILD), "delete"], child_env(counted))
    (new,) = run_child(CHILD, child_env(counted), "state")
    kept = {path: text for path, text in old["folders"].items() if text == "kept"}
    assert old["patients"] == [1, 2] and len(old["folders"]) == 8 and len(kept) == 4
    assert new == {"patients": [2], "rows": [[2, "11"]], "folders": kept, "leftovers": []}
    where = thinned_points(counts, PAGE_WRITE_STRIDE)

    each_kill_settles(CHILD, child_env, template, tmp_path, "delete", where, old, new, parallel=2)


def test_a_deletion_cut_after_its_commit_keeps_its_folders_gone_through_a_later_deletion(template, tmp_path):
    """A worker killed between the database commit and its file transaction's, and the next deletion
    run by another worker before any start-up recovery: the recovery still keeps both removals."""
    folder = fresh(template, tmp_path / "clinic")
    for step in ("cut-delete", "delete-2", "recover"):
        run_child(CHILD, child_env(folder), step)
    (state,) = run_child(CHILD, child_env(folder), "state")
    assert state == {"patients": [], "rows": [], "folders": {}, "leftovers": []}
