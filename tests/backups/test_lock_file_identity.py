"""The backup/restore lock's cache key is taken over only when its holder
took the flock of the very lock file this process now holds. The numbers a
file shows are not that file: the device number of an overlay (a
container's own layer) is handed out anew at each mount, and another
machine's lock file may show the same device and inode numbers as ours."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from .conftest import child_env

needs_namespaces = pytest.mark.skipif(os.geteuid() != 0 or not Path("/usr/bin/unshare").exists(),
                                      reason="needs new mount, pid and host-name namespaces")

HOLDER = """
import os, socket, sys
os.environ["STORAGE_ROOT_PATH"] = sys.argv[1]
socket.sethostname(sys.argv[2])
import app.services.strongroom as sr
lock = sr._backup_restore_global_lock(sys.argv[3])
try:
    lock.__enter__()
except sr.BackupRestoreBusyError:
    print("busy", flush=True)
    sys.exit(0)
print("held", os.stat(os.path.join(sys.argv[1], ".locks", "backup-restore-global.lock")).st_dev, flush=True)
if sys.argv[3] == "restore_total_backup":
    os._exit(137)  # killed with its container
if sys.argv[3] == "wait":
    sys.stdin.read()
lock.__exit__(None, None, None)
"""


def _lock_key(sr):
    from app.cache import TASK_LOCK_PREFIX

    return TASK_LOCK_PREFIX + sr._BACKUP_RESTORE_LOCK_NAME


def _overlay(base: Path, name: str) -> str:
    """The mount command of an overlay at base/<name>/merged, kept across mounts."""
    for part in ("lower", "upper", "work", "merged"):
        (base / name / part).mkdir(parents=True, exist_ok=True)
    d = base / name
    return f"mount -t overlay overlay -o lowerdir={d}/lower,upperdir={d}/upper,workdir={d}/work {d}/merged"


def _container_start(base: Path, host: str, operation: str):
    """One start of the container: its own mount, pid and host-name
    namespaces, its storage folder in its overlay layer."""
    merged = base / "layer" / "merged"
    script = f'{_overlay(base, "layer")} && exec "$0" -c "$1" {merged} {host} {operation}'
    done = subprocess.run(["/usr/bin/unshare", "--mount", "--pid", "--uts", "--fork", "--mount-proc", "sh", "-c",
                           script, sys.executable, HOLDER], env=child_env(), capture_output=True, text=True,
                          timeout=120)
    return done.stdout.split(), done.stderr


@needs_namespaces
def test_a_container_restarted_on_a_remounted_layer_takes_over_its_killed_restore(sr, redis_url, tmp_path):
    from app.cache import get_cache_client

    first, err = _container_start(tmp_path, "clinic-a1", "restore_total_backup")
    assert first[0] == "held", err
    # another container started meanwhile holds the device number the first mount had
    other = subprocess.Popen(["/usr/bin/unshare", "--mount", "--fork", "sh", "-c",
                              _overlay(tmp_path, "other") + " && echo up && exec cat"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert other.stdout.readline().strip() == "up"
        again, err = _container_start(tmp_path, "clinic-a2", "recover_interrupted_restores")
    finally:
        other.stdin.close()
        other.wait(timeout=60)
    assert again[1:] != first[1:], "the layer came back with its device number: nothing shown"
    assert again[0] == "held", err
    assert get_cache_client().get(_lock_key(sr)) is None


@needs_namespaces
def test_a_holder_on_another_machine_keeps_the_lock_whatever_numbers_its_file_shows(sr, redis_url, tmp_path):
    """Two servers of one cache, each with its own storage: the other one
    holds the lock, and its lock file shows our device and inode numbers."""
    from app.cache import get_cache_client

    with sr._backup_restore_global_lock("create_total_backup"):
        pass
    ours = os.stat(sr._STORAGE_ROOT / ".locks" / "backup-restore-global.lock")
    holder = subprocess.Popen(["/usr/bin/unshare", "--pid", "--uts", "--fork", "--mount-proc", sys.executable, "-c",
                               HOLDER, str(tmp_path / "other-machine"), "clinic-b", "wait"],
                              env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    client = get_cache_client()
    try:
        assert holder.stdout.readline().split()[0] == "held"
        token = json.loads(client.get(_lock_key(sr)))
        if "lock" in token:  # the numbers as that machine shows them
            token["lock"] = f"{ours.st_dev}:{ours.st_ino}"
        client.setex(_lock_key(sr), 600, json.dumps(token, sort_keys=True, separators=(",", ":")))
        with pytest.raises(sr.BackupRestoreBusyError):
            with sr._backup_restore_global_lock("restore_total_backup"):
                pass
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
        client.delete(_lock_key(sr))
