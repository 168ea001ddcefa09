"""A total and an imaging restore killed at every file-system call they make
(SIGKILL on entering the Nth rename, unlink, mkdir, rmdir, write, sync...):
the next start settles what the kill left, and the clinic is then wholly as
before the restore or wholly as the archive has it, every file visible where
it belongs, nothing temporary left, and the restore run once more succeeds.

The child runs on SQLite: the database side is the session's commit, whose
kill points are the database's own writes and the removal of its journal."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

from ..killedchild import child_env as clinic_env
from ..killedchild import each_kill_settles, fresh, thinned_points
from ..killpoints import count_calls, killed_at, run_child

CHILD = Path(__file__).with_name("killed_restore_child.py")
# The database's page writes are many and alike: every one of the other
# calls is walked, and every n-th page write.
PAGE_WRITE_STRIDE = 100


def child_env(folder: Path, redis: str = "") -> dict:
    return clinic_env(folder, "app.services.strongroom", REDIS_URL=redis)


def run(folder: Path, step: str) -> list:
    return run_child(CHILD, child_env(folder), step)


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    folder = tmp_path_factory.mktemp("killed-restore") / "template"
    (folder / "tmp").mkdir(parents=True)
    run(folder, "setup")
    return folder


def walk(template: Path, place: Path, operation: str):
    """The states before and after an undisturbed run, and its kill points."""
    (old,) = run(fresh(template, place / "old"), "state")
    counted = fresh(template, place / "counted")
    counts = count_calls([sys.executable, str(CHILD), operation], child_env(counted))
    (new,) = run(counted, "state")
    return old, new, thinned_points(counts, PAGE_WRITE_STRIDE)


# The points are independent children: they run side by side, a few at a
# time, so that the walk is one case per operation whatever the scheduler of
# the test workers does with long cases.
PARALLEL = max(2, min(6, (os.cpu_count() or 2) // 2))


@pytest.mark.timeout(3600)
@pytest.mark.parametrize("operation", ["total", "imaging"])
def test_every_kill_point_ends_wholly_old_or_wholly_new(template, tmp_path, operation):
    old, new, where = walk(template, tmp_path, operation)
    assert old != new and old["leftovers"] == new["leftovers"] == []
    assert "later/after.jpg" in old["uploads"]  # the clinic's file written after the archive
    assert len(where) > 60 if operation == "total" else len(where) > 40

    each_kill_settles(CHILD, child_env, template, tmp_path, operation, where, old, new, parallel=PARALLEL)


# ---- with the host cache on Redis: a killed holder's lock key outlives it ----


def _walk_one_by_one(template, tmp_path, redis, operation, stride, check):
    """Kills the operation at each point, then lets the next start settle and
    run it once more; the points run one after another, on one Redis
    database, so that each run meets the lock key the killed one left."""
    import redis as redis_client

    counted = fresh(template, tmp_path / "counted")
    counts = count_calls([sys.executable, str(CHILD), operation], child_env(counted, redis))
    # the archive's writes are many and alike too
    where = thinned_points(counts, stride, many=("write", "pwrite64"))
    assert len(where) > 20
    killed = 0
    for call, n in where:
        point = fresh(template, tmp_path / "point")
        if not killed_at([sys.executable, str(CHILD), operation], child_env(point, redis), call, n):
            continue
        killed += 1
        at = f"killed at {call} #{n}"
        settled, again = run_child(CHILD, child_env(point, redis), "recover-then-" + operation)
        check(settled, again, at)
        assert redis_client.Redis.from_url(redis).keys("*backup-restore-global*") == [], at
    assert killed > 20


@pytest.mark.timeout(3600)
def test_a_killed_backup_leaves_no_lock_and_no_temporaries(template, tmp_path, redis_url):
    (old,) = run(fresh(template, tmp_path / "old"), "state")

    def check(settled, again, at):
        assert settled["leftovers"] == [] and again["leftovers"] == [], at
        assert settled == again == old, at  # a backup changes nothing of the clinic

    _walk_one_by_one(template, tmp_path, redis_url, "backup", 25, check)


@pytest.fixture(scope="module")
def cloud_template(template, tmp_path_factory):
    folder = fresh(template, tmp_path_factory.mktemp("killed-cloud-restore") / "template")
    run(folder, "setup-cloud")
    return folder


def test_a_cloud_copy_restore_killed_after_its_commit_keeps_this_servers_cloud_settings(
        cloud_template, tmp_path, redis_url):
    import subprocess

    (old,) = run(fresh(cloud_template, tmp_path / "old"), "state")
    ours = old["cloud_sync"]
    assert ours["system.backup.cloud_sync.keep_files"] == "3"
    point = fresh(cloud_template, tmp_path / "point")
    done = subprocess.run([sys.executable, str(CHILD), "cloud-killed-after-commit"], env=child_env(point, redis_url),
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == -9, done.stderr
    settled, again = run_child(CHILD, child_env(point, redis_url), "recover-then-cloud")
    assert settled["cloud_sync"] == again["cloud_sync"] == ours  # the archive's "9" never stays
    assert settled["leftovers"] == again["leftovers"] == []


# Names near the temporaries' own: the temporary folder is shared, and what
# the tempfile module did not name (prefix, its 8 random characters of
# [a-z0-9_], suffix) is someone's own file or folder.
NEAR_MISS_FILES = ["quorvel_full_backup_k1.zip", "quorvel_full_backup_.zip", "quorvel_full_backup_clinic copy 2026.zip",
                   "quorvel_imaging_backup_my saved imaging.zip", "quorvel_full_backup_ABCDEFGH.zip",
                   "quorvel_full_backup_abcd-123.zip", "quorvel_full_backup_abcdefghi.zip"]
NEAR_MISS_FOLDERS = ["quorvel_total_restore_ my notes", "quorvel_cloud_restore_download_keep-me", "quorvel_imaging_restore_",
                     "quorvel_total_restore_abc"]


def test_stale_temporaries_go_and_held_ones_stay(roots, clinic, temp_dir):
    import fcntl

    sr = roots
    hexes = "0123456789abcdef" * 2
    total = sr._MANAGED_BACKUP_ROOT / "total"
    total.mkdir(parents=True)
    stale = [temp_dir / "quorvel_full_backup_k1_x9zq0.zip", temp_dir / "quorvel_imaging_backup_k2abcdef.zip",
             total / f".quorvel_total_backup_MANUAL_x.zip.{hexes}.part",
             sr._MANAGED_BACKUP_ROOT / f"quorvel-backup-write-probe-{hexes}.tmp"]
    kept = [temp_dir / "quorvel_full_backup_held_one.zip",  # a running backup holds it
            total / f".quorvel_json_backup_x.json.{hexes}.part",  # written outside the backup lock
            total / ".quorvel_total_backup_x.zip.short.part", total / "quorvel_total_backup_x.zip",
            temp_dir / "other_full_backup_k.zip",
            total / f".quorvel_total_backup_.{hexes}.part", total / f".quorvel_total_backup_x.{hexes}.part"]
    kept += [temp_dir / name for name in NEAR_MISS_FILES]
    for path in stale + kept:
        path.write_bytes(b"x")
    folders = [temp_dir / name for name in NEAR_MISS_FOLDERS]
    for folder in folders:
        folder.mkdir()
        (folder / "notes.txt").write_text("mine")
    stale_folder = temp_dir / "quorvel_total_restore_a1b2_c3d"
    stale_folder.mkdir()
    with open(kept[0], "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        done = sr.recover_interrupted_restores(clinic)
        assert done["temporaries_removed"] == len(stale) and done["work_folders_removed"] == 1
        assert [p for p in stale if p.exists()] == [] and not stale_folder.exists()
        assert [p.name for p in kept + folders if not p.exists()] == []
        assert all((f / "notes.txt").read_text() == "mine" for f in folders)
    assert sr.recover_interrupted_restores(clinic)["temporaries_removed"] == 1 and not kept[0].exists()


# ---- a partial restore on an older schema's file, killed at every point ----

PARTIAL_CHILD = Path(__file__).with_name("killed_partial_child.py")


@pytest.fixture(scope="module")
def older_template(tmp_path_factory):
    folder = tmp_path_factory.mktemp("killed-partial") / "template"
    (folder / "tmp").mkdir(parents=True)
    run_child(PARTIAL_CHILD, child_env(folder), "setup")
    return folder


@pytest.mark.timeout(3600)
@pytest.mark.parametrize("section", ["patients", "prescriptions"])
def test_a_partial_restore_killed_at_every_point_ends_wholly_old_or_wholly_new(older_template, tmp_path, section):
    """The rebuild of the older tables with AUTOINCREMENT and the section's rows are one
    change: a kill anywhere leaves the file as it was or as the restore made it,
    no table of the rebuild left behind, and the restore run again succeeds."""
    (old,) = run_child(PARTIAL_CHILD, child_env(fresh(older_template, tmp_path / "old")), "state")
    counted = fresh(older_template, tmp_path / "counted")
    counts = count_calls([sys.executable, str(PARTIAL_CHILD), section], child_env(counted))
    (new,) = run_child(PARTIAL_CHILD, child_env(counted), "state")
    assert old != new and all(auto for _, auto in new["tables"] if _ in ("patient", "prescription"))
    where = [(call, n) for call, total in sorted(counts.items()) for n in range(1, total + 1)]

    assert each_kill_settles(PARTIAL_CHILD, child_env, older_template, tmp_path, section, where, old, new,
                             parallel=PARALLEL, leftovers=False) > 10
