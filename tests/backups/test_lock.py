"""The global backup/restore lock and the cloud-sync settings carry-over."""

from __future__ import annotations

import json
import os
import threading
import time
from datetime import datetime
from pathlib import Path

import pytest
from sqlalchemy import event, select

BUSY = "توجد عملية باك أب أو استرجاع أخرى قيد التنفيذ حالياً. حاول مرة أخرى بعد اكتمالها."


@pytest.fixture(params=["in-process", "redis"])
def cache_backend(request):
    if request.param == "redis":
        request.getfixturevalue("redis_url")
    return request.param


# a bound for a hang, not a time limit
HANG_S = 120


def test_second_taker_fails_at_once_and_the_lock_is_freed_after_an_error(sr, cache_backend):
    # The first holds the lock until the second taker was refused: one that waited for the lock would get
    # it only once the first let go (at the latest after a hang's bound), and then not be refused.
    holding, release = threading.Event(), threading.Event()
    outcome = {}

    def first():
        try:
            with sr._backup_restore_global_lock("auto_backup_cycle"):
                holding.set()
                release.wait(HANG_S)
                raise OSError("disk full")
        except OSError as exc:
            outcome["first"] = exc

    worker = threading.Thread(target=first)
    worker.start()
    assert holding.wait(HANG_S)
    ran = []
    with pytest.raises(RuntimeError) as info:
        with sr._backup_restore_global_lock("create_total_backup"):
            ran.append(True)
    assert worker.is_alive()   # refused while the first held the lock
    assert str(info.value) == BUSY and isinstance(info.value, sr.BackupRestoreBusyError)
    assert ran == []
    release.set()
    worker.join(HANG_S)
    assert str(outcome["first"]) == "disk full"  # the caller's error passes unchanged
    with sr._backup_restore_global_lock("restore_total_backup"):
        ran.append(True)
    assert ran == [True]


def test_lock_lapses_after_its_time_to_live(sr, monkeypatch):
    monkeypatch.setattr(sr, "_BACKUP_RESTORE_LOCK_TTL_SECONDS", 1)
    from app.cache import background_task_lock

    with background_task_lock(sr._BACKUP_RESTORE_LOCK_NAME, ttl_seconds=1) as taken:
        assert taken
        time.sleep(1.2)
        with sr._backup_restore_global_lock("create_total_backup"):
            pass


def _cloud_rows(session, sr):
    session.expire_all()
    rows = session.execute(select(sr.SystemSetting)).scalars().all()
    return {r.key: r.value for r in rows if r.key.startswith("system.backup.cloud_sync")}


def test_cloud_sync_snapshot_and_write_back(sr, session):
    assert sr._snapshot_cloud_sync_settings(session) == {}
    old = datetime(2020, 1, 1)
    for key, value in [("system.backup.cloud_sync.enabled", "1"), ("system.backup.cloud_sync.providers", " [] "),
                       ("system.backup.cloud_sync.log", "[1]"), ("system.backup.cloud_sync", "edge"),
                       ("system.backup.cloud_syncx", "edge"), ("clinic.timezone", "UTC")]:
        session.add(sr.SystemSetting(key=key, value=value, updated_at=old))
    session.commit()
    snap = sr._snapshot_cloud_sync_settings(session)
    assert snap == {"system.backup.cloud_sync.enabled": "1", "system.backup.cloud_sync.providers": " [] ",
                    "system.backup.cloud_sync.log": "[1]"}
    # what a restore brings in: a changed value, a new key, a lost key
    session.get(sr.SystemSetting, "system.backup.cloud_sync.enabled").value = "0"
    session.add(sr.SystemSetting(key="system.backup.cloud_sync.status", value="{}"))
    session.delete(session.get(sr.SystemSetting, "system.backup.cloud_sync.log"))
    session.commit()
    sr._replace_cloud_sync_settings(session, snap)
    assert _cloud_rows(session, sr) == {**snap, "system.backup.cloud_sync": "edge", "system.backup.cloud_syncx": "edge"}
    assert session.get(sr.SystemSetting, "system.backup.cloud_sync.enabled").updated_at > old
    sr._replace_cloud_sync_settings(session, None)
    assert _cloud_rows(session, sr) == {"system.backup.cloud_sync": "edge", "system.backup.cloud_syncx": "edge"}
    assert session.get(sr.SystemSetting, "clinic.timezone").value == "UTC"


@pytest.mark.parametrize("padded", [" system.backup.cloud_sync.enabled", "system.backup.cloud_sync.enabled ",
                                    "system.backup.cloud_sync.enabled\t", "\nsystem.backup.cloud_sync.status"])
def test_a_padded_key_the_restore_brings_does_not_stay(sr, session, padded):
    """The archive's row under a key with white space is read as the key it
    pads: it goes, and the next snapshot holds this server's value."""
    ours = {"system.backup.cloud_sync.enabled": "1"}
    session.add(sr.SystemSetting(key="system.backup.cloud_sync.enabled", value="1"))
    session.commit()
    snap = sr._snapshot_cloud_sync_settings(session)
    session.add(sr.SystemSetting(key=padded, value="archive"))
    session.commit()
    sr._replace_cloud_sync_settings(session, snap)
    session.expire_all()
    keys = [r.key for r in session.execute(select(sr.SystemSetting)).scalars().all()]
    assert keys == ["system.backup.cloud_sync.enabled"]
    assert sr._snapshot_cloud_sync_settings(session) == ours


def test_failed_write_back_keeps_the_configuration(sr, session):
    """The deletions and writes commit together: a failure loses nothing."""
    before = {"system.backup.cloud_sync.enabled": "1", "system.backup.cloud_sync.keep_files": "3"}
    for key, value in before.items():
        session.add(sr.SystemSetting(key=key, value=value))
    session.commit()

    def refuse(sess):
        raise RuntimeError("commit refused")

    event.listen(session, "before_commit", refuse)
    try:
        with pytest.raises(RuntimeError, match="commit refused"):
            sr._replace_cloud_sync_settings(session, {"system.backup.cloud_sync.providers": "[]"})
    finally:
        event.remove(session, "before_commit", refuse)
    assert _cloud_rows(session, sr) == before


def test_write_back_drops_the_cached_values(sr, session):
    from app import gatekit

    gatekit.invalidate_setting_cache("system.backup.cloud_sync.enabled")
    session.add(sr.SystemSetting(key="system.backup.cloud_sync.enabled", value="1"))
    session.commit()
    assert gatekit.get_setting_cached(session, "system.backup.cloud_sync.enabled") == "1"
    sr._replace_cloud_sync_settings(session, {"system.backup.cloud_sync.enabled": "0"})
    assert gatekit.get_setting_cached(session, "system.backup.cloud_sync.enabled") == "0"


KILLED_HOLDER = """
import os, signal
import app.services.strongroom as sr
sr._backup_restore_global_lock("restore_total_backup").__enter__()
print("held", flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def _lock_key(sr):
    from app.cache import TASK_LOCK_PREFIX

    return TASK_LOCK_PREFIX + sr._BACKUP_RESTORE_LOCK_NAME


def test_a_killed_holder_does_not_keep_the_lock(sr, redis_url):
    import subprocess
    import sys

    from app.cache import get_cache_client

    from .conftest import child_env

    done = subprocess.run([sys.executable, "-c", KILLED_HOLDER], env=child_env(), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == -9 and done.stdout == "held\n", done.stderr
    left = get_cache_client().get(_lock_key(sr))
    assert left and json.loads(left)["operation"] == "restore_total_backup"  # the key outlived its holder
    started = time.monotonic()
    with sr._backup_restore_global_lock("recover_interrupted_restores"):
        assert json.loads(get_cache_client().get(_lock_key(sr)))["pid"] == os.getpid()
    assert time.monotonic() - started < 1.0
    assert get_cache_client().get(_lock_key(sr)) is None


def _process_start(pid):
    stat = Path(f"/proc/{pid}/stat").read_text()
    return stat[stat.rindex(")") + 2:].split()[19]


def _boot():
    return Path("/proc/sys/kernel/random/boot_id").read_text().strip()


def _pidns():
    return os.readlink("/proc/self/ns/pid")


EARLIER_BOOT = "0" * 8 + "-aaaa-bbbb-cccc-" + "0" * 12


@pytest.mark.parametrize("holder", [
    "another host", "a value of another form", "this host, running", "a pid that is a bool", "a list",
    "no start time", "another pid namespace", "no pid namespace", "a boot id in capitals",
    "a boot id with a space", "a boot id of another form",
])
def test_a_holder_not_known_to_be_gone_keeps_the_lock(sr, cache_backend, holder):
    import socket

    from app.cache import get_cache_client

    me = {"host": socket.gethostname(), "pid": os.getpid(), "start": _process_start(os.getpid()), "boot": _boot(),
          "pidns": _pidns(), "operation": "create_total_backup"}
    gone_pid = 2**22 + 13  # no such process here; maybe one in another namespace
    value = {
        "another host": json.dumps(dict(me, host="other-server", pid=2**22 + 7)),
        "a value of another form": "4f1c0a9e6b7d4e2f8a3c5b1d9e0f7a6c",
        "this host, running": json.dumps(me),
        "a pid that is a bool": json.dumps(dict(me, pid=True, boot=EARLIER_BOOT)),
        "a list": json.dumps([me]),
        "no start time": json.dumps({k: v for k, v in me.items() if k != "start"} | {"boot": EARLIER_BOOT}),
        # a live holder in another container: its pid says nothing here
        "another pid namespace": json.dumps(dict(me, pid=gone_pid, pidns="pid:[1]")),
        "no pid namespace": json.dumps({k: v for k, v in me.items() if k != "pidns"} | {"pid": gone_pid}),
        # a running holder whose boot id is not as the kernel writes it
        "a boot id in capitals": json.dumps(dict(me, boot=_boot().upper())),
        "a boot id with a space": json.dumps(dict(me, boot=_boot() + " ")),
        "a boot id of another form": json.dumps(dict(me, boot="an earlier boot")),
    }[holder]
    client = get_cache_client()
    assert client.add(_lock_key(sr), 60, value)
    try:
        with pytest.raises(sr.BackupRestoreBusyError):
            with sr._backup_restore_global_lock("create_total_backup"):
                pass
        assert client.get(_lock_key(sr)) == value
    finally:
        client.delete(_lock_key(sr))


HOLDER_IN_ITS_OWN_PID_NAMESPACE = """
import os, sys, time
os.environ["STORAGE_ROOT_PATH"] = sys.argv[1]
import app.services.strongroom as sr
with sr._backup_restore_global_lock("restore_total_backup"):
    print(os.getpid(), flush=True)
    sys.stdin.read()
"""


@pytest.mark.skipif(os.geteuid() != 0 or not Path("/usr/bin/unshare").exists(), reason="needs a new pid namespace")
def test_a_live_holder_in_another_pid_namespace_keeps_the_lock(sr, redis_url, tmp_path):
    """Another container on this host and boot, sharing the cache but not the
    storage folder: its pid, looked up here, names no process."""
    import subprocess
    import sys

    from app.cache import get_cache_client

    from .conftest import child_env

    holder = subprocess.Popen(["/usr/bin/unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c",
                               HOLDER_IN_ITS_OWN_PID_NAMESPACE, str(tmp_path / "other-storage")],
                              env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "1"
        with pytest.raises(sr.BackupRestoreBusyError):
            with sr._backup_restore_global_lock("create_total_backup"):
                pass
        assert json.loads(get_cache_client().get(_lock_key(sr)))["operation"] == "restore_total_backup"
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    with sr._backup_restore_global_lock("create_total_backup"):
        pass


CONTAINER = """
import os, socket, sys
os.environ["STORAGE_ROOT_PATH"] = sys.argv[1]
socket.sethostname(sys.argv[2])  # a container's host name is its own
import app.services.strongroom as sr
lock = sr._backup_restore_global_lock(sys.argv[3])
try:
    lock.__enter__()
except sr.BackupRestoreBusyError:
    print("busy", flush=True)
    sys.exit(0)
print("held", os.getpid(), flush=True)
if sys.argv[3] == "restore_total_backup":
    os._exit(137)  # the container stops: nothing of the process runs on
lock.__exit__(None, None, None)
"""


def _in_container(storage, name, operation):
    import subprocess
    import sys

    from .conftest import child_env

    done = subprocess.run(["/usr/bin/unshare", "--pid", "--uts", "--fork", "--mount-proc", sys.executable, "-c",
                           CONTAINER, str(storage), name, operation],
                          env=child_env(), capture_output=True, text=True, timeout=120)
    return done.stdout.strip(), done.stderr


@pytest.mark.skipif(os.geteuid() != 0 or not Path("/usr/bin/unshare").exists(), reason="needs a new pid namespace")
def test_a_restore_killed_with_its_container_does_not_block_the_restarted_one(sr, redis_url, tmp_path):
    """Each start of the container is a new pid namespace (and host name) on
    the same storage folder and cache: the key the killed restore left names
    a pid that says nothing here, but the flock it took is free, so its
    holder is gone and the recovery of the restarted server runs at once."""
    from app.cache import get_cache_client

    storage = tmp_path / "storage"
    assert _in_container(storage, "clinic-a1", "restore_total_backup")[0] == "held 1"
    left = json.loads(get_cache_client().get(_lock_key(sr)))
    assert left["operation"] == "restore_total_backup" and left["pidns"] != _pidns()
    out, err = _in_container(storage, "clinic-a2", "recover_interrupted_restores")
    assert out == "held 1", err
    assert get_cache_client().get(_lock_key(sr)) is None


def test_an_unreachable_cache_refuses_with_the_arabic_message(sr, monkeypatch):
    from app import settings as settings_mod

    monkeypatch.setattr(settings_mod.settings, "REDIS_URL", "redis://127.0.0.1:1/0")
    with pytest.raises(RuntimeError) as caught:
        with sr._backup_restore_global_lock("create_total_backup"):
            pytest.fail("ran without the lock")
    assert "Redis" in str(caught.value) and "تعذر الاتصال" in str(caught.value)
    assert not isinstance(caught.value, sr.BackupRestoreBusyError)
    monkeypatch.setattr(settings_mod.settings, "REDIS_URL", "")
    with sr._backup_restore_global_lock("create_total_backup"):  # the flock was let go
        pass


@pytest.mark.parametrize("gone", ["an earlier boot", "no such process", "a pid now of a later process"])
def test_a_holder_of_this_host_that_is_gone_is_taken_over(sr, cache_backend, gone):
    import socket

    from app.cache import get_cache_client

    me = {"host": socket.gethostname(), "pid": os.getpid(), "start": _process_start(os.getpid()), "boot": _boot(),
          "pidns": _pidns(), "operation": "auto_backup_cycle"}
    value = json.dumps({"an earlier boot": dict(me, boot=EARLIER_BOOT),
                        "no such process": dict(me, pid=2**22 + 11),
                        "a pid now of a later process": dict(me, start=str(int(me["start"]) - 1))}[gone])
    client = get_cache_client()
    assert client.add(_lock_key(sr), 60, value)
    with sr._backup_restore_global_lock("create_total_backup"):
        assert json.loads(client.get(_lock_key(sr)))["operation"] == "create_total_backup"
    assert client.get(_lock_key(sr)) is None
