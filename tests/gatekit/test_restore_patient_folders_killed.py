"""A JSON restore and a total payload restore that trade two patients' ids,
killed at every file-system call (and every n-th page write of the
database): the next start settles what the kill left, and the clinic is then
wholly as before or wholly as the restore has it, each folder of files at its
own person's id, no journal left; the restore run once more succeeds.
On SQLite: the database side is the session's commit."""

from __future__ import annotations

import hashlib
import os
import shutil
import sys
import tempfile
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


@pytest.fixture(scope="module")
def shares():
    """A folder on another disk than the clinics' (/dev/shm) for their imaging shares, removed afterwards."""
    base = Path(tempfile.gettempdir())
    if not Path("/dev/shm").is_dir() or os.stat("/dev/shm").st_dev == os.stat(base).st_dev:
        pytest.skip("no file system of its own at /dev/shm")
    folder = Path(tempfile.mkdtemp(prefix="killed-folder-move-shares-", dir="/dev/shm"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def linked_env_of(shares):
    """The environment of a clinic whose imaging patients folder links to a
    share of its own on the other disk: a copy of a clinic gets a copy of
    the share its link names, and its link is pointed there."""

    def env_of(folder: Path) -> dict:
        share = shares / hashlib.sha1(str(folder).encode()).hexdigest()[:16]
        for link in folder.glob("clinic/storage/**/patients"):
            if link.is_symlink() and Path(os.readlink(link)) != share / "patients":
                shutil.rmtree(share, ignore_errors=True)
                shutil.copytree(Path(os.readlink(link)).parent, share, symlinks=True)
                link.unlink()
                link.symlink_to(share / "patients", target_is_directory=True)
        return clinic_env(folder, "app.gatekit", UPLOADS_ROOT_PATH="", IMAGING_PATIENTS_SHARE=str(share))

    return env_of


@pytest.fixture(scope="module")
def linked_template(tmp_path_factory, shares):
    folder = tmp_path_factory.mktemp("killed-folder-move-linked") / "template"
    (folder / "tmp").mkdir(parents=True)
    run_child(CHILD, linked_env_of(shares)(folder), "setup")
    return folder


@pytest.mark.timeout(3600)
@pytest.mark.parametrize("operation", ["json", "total"])
def test_a_killed_restore_through_an_imaging_patients_folder_linked_onto_another_disk(linked_template, shares,
                                                                                     tmp_path, operation):
    """As above, the imaging's patients folder a link to a share on another
    disk: its moves are journalled on the share's disk, and the next start
    finds and settles them there as well as in the uploads."""
    env_of = linked_env_of(shares)
    (old,) = run_child(CHILD, env_of(fresh(linked_template, tmp_path / "old")), "state")
    counted = fresh(linked_template, tmp_path / "counted")
    counts = count_calls([sys.executable, str(CHILD), operation], env_of(counted))
    (new,) = run_child(CHILD, env_of(counted), "state")
    assert old["holders"] == {"1": "u-ali", "2": "u-sara"} and new["holders"] == {"1": "u-sara", "2": "u-ali"}
    assert each_file_with_its_person(old) and each_file_with_its_person(new) and old != new
    assert any(path.startswith("imaging/") for path in new["folders"]) and new["leftovers"] == []
    where = thinned_points(counts, PAGE_WRITE_STRIDE)

    each_kill_settles(CHILD, env_of, linked_template, tmp_path, operation, where, old, new, parallel=PARALLEL)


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
