"""Sync runs: the run document, status, log and priority list, the queued,
synchronous, sync-now and test entry points, the task lock, and the
automatic backup handing its archive to the cloud sync."""

from __future__ import annotations

import json
import logging
import threading
import time
from pathlib import Path

import pytest

from .cloud_helpers import enable, put, cloud_setting_value, total_archive

ROOT = "Quorvel Backups"
OFF = {"ok": True, "enabled": False, "providers": []}
LOCKED = {"ok": True, "enabled": True, "queued": False, "reason": "locked", "providers": []}


@pytest.fixture
def custom(tmp_path):
    folder = tmp_path / "custom-cloud"
    folder.mkdir()
    return folder


def _copies(folder):
    target = Path(folder) / ROOT
    return sorted(p.name for p in target.iterdir()) if target.exists() else []


def _written(session, sr):
    return {name: cloud_setting_value(session, sr, name) for name in ("status", "log", "priority_files")}


def test_switched_off(db, session, custom):
    sr = db
    a = total_archive(sr, 1)
    put(session, sr, **{"system.backup.cloud_sync.providers": json.dumps({"custom": {"enabled": True,
                                                                                    "path": str(custom)}})})
    assert sr.run_cloud_backup_sync_now() == OFF and sr.run_cloud_backup_sync_test() == OFF
    assert sr.queue_cloud_backup_sync(trigger="auto-backup", preferred_files=[str(a)], synchronous=True) == {
        **OFF, "queued": False, "trigger": "auto-backup"}
    assert _written(session, sr) == {"status": None, "log": None, "priority_files": json.dumps([str(a)])}
    assert _copies(custom) == []


def test_no_provider_enabled(db, session):
    sr = db
    put(session, sr, **{"system.backup.cloud_sync.enabled": "1", "system.backup.cloud_sync.keep_files": "5"})
    assert sr.run_cloud_backup_sync_now() == {"ok": True, "enabled": False, "providers": [], "log_entries": [],
                                             "keep_files": 5}
    assert _written(session, sr) == {"status": None, "log": None, "priority_files": None}


def test_one_provider_fails(db, session, custom):
    sr = db
    archives = [total_archive(sr, i, mtime=1_700_000_000 + i) for i in range(4)]
    enable(session, sr, onedrive="/no/such/folder", custom=custom)
    put(session, sr, **{"system.backup.cloud_sync.keep_files": "3"})
    sr._persist_cloud_sync_priority_files(session, [archives[0]])
    result = sr.run_cloud_backup_sync_now()
    assert list(result) == ["ok", "enabled", "providers", "log_entries", "keep_files", "ignored_old_count",
                            "total_local_files"]
    assert (result["ok"], result["keep_files"], result["total_local_files"], result["ignored_old_count"]) == (
        False, 3, 4, 1)
    one, own = result["providers"]
    assert (one["key"], one["status"], one["label"], own["status"], own["synced_count"]) == (
        "onedrive", "unavailable", "OneDrive", "connected", 3)
    # sources: the priority file, then the newest
    assert _copies(custom) == sorted(sr._cloud_destination_filename(a) for a in (archives[0], archives[3], archives[2]))
    entries = result["log_entries"]
    assert [list(e) for e in entries] == [["at", "file_name", "destination", "destination_key", "runtime", "status",
                                           "duration_ms", "error", "requested_count", "synced_count",
                                           "ignored_count", "older_than_limit_ignored", "deleted_count", "trigger",
                                           "test_only"]] * 2
    assert [(e["status"], e["destination"], e["runtime"], e["trigger"], e["older_than_limit_ignored"])
            for e in entries] == [("failed", "OneDrive", "linux", "manual-now", 1),
                                  ("success", "مجلد مخصص", "linux", "manual-now", 1)]
    assert entries[1]["file_name"] == sr._cloud_destination_filename(archives[0])
    status = json.loads(cloud_setting_value(session, sr, "status"))["providers"]
    assert list(status) == ["custom", "onedrive"]
    assert status["onedrive"]["status"] == "unavailable" and status["onedrive"]["last_error"].startswith("تعذر")
    assert status["custom"]["last_result"] == {"deleted_count": 0, "ignored_count": 0, "older_than_limit_ignored": 1,
                                               "requested_count": 3, "synced_count": 3, "test_only": False,
                                               "trigger": "manual-now"}
    assert json.loads(cloud_setting_value(session, sr, "log")) == entries
    assert sr._cloud_sync_priority_files(session) == [str(archives[0])]  # a provider failed: kept


def test_partial_provider_keeps_its_status_word(db, session, custom, monkeypatch):
    sr = db
    total_archive(sr, 1)
    enable(session, sr, custom=custom)
    monkeypatch.setattr(sr, "_sync_files_to_provider", lambda **kw: {"ok": False, "status": "partial",
                                                                     "synced_count": 1, "error": "one failed"})
    result = sr.run_cloud_backup_sync_now()
    assert result["log_entries"][0]["status"] == "partial" and result["log_entries"][0]["error"] == "one failed"
    assert json.loads(cloud_setting_value(session, sr, "status"))["providers"]["custom"]["status"] == "partial"


def test_success_shortens_priority_list_and_keeps_files_remembered_meanwhile(db, session, make_session, custom,
                                                                            monkeypatch):
    sr = db
    a, b, c, late = (total_archive(sr, i) for i in range(4))
    enable(session, sr, custom=custom)
    put(session, sr, **{"system.backup.cloud_sync.keep_files": "3"})
    sr._persist_cloud_sync_priority_files(session, [a, b])
    real = sr._sync_files_to_provider

    def sync_while_a_backup_is_remembered(**kw):
        other = make_session()
        sr._remember_cloud_sync_priority_files(other, [late])
        return real(**kw)
    monkeypatch.setattr(sr, "_sync_files_to_provider", sync_while_a_backup_is_remembered)
    assert sr.queue_cloud_backup_sync(trigger="manual-now", preferred_files=[c], synchronous=True)["ok"]
    # a, b and c were sent; the file remembered during the run still waits
    assert sr._cloud_sync_priority_files(session) == [str(late)]


def test_counts_of_local_archives(db, session, custom, monkeypatch):
    sr = db
    for i in range(30):
        total_archive(sr, i, mtime=1_700_000_000 + i)
    enable(session, sr, custom=custom)
    monkeypatch.setattr(sr, "_sync_files_to_provider",
                        lambda **kw: {"ok": True, "requested_count": len(kw["local_files"])})
    result = sr.run_cloud_backup_sync_now()
    assert (result["total_local_files"], result["ignored_old_count"], result["keep_files"]) == (30, 10, 20)
    assert result["providers"][0]["requested_count"] == 20


def test_test_run(db, session, custom):
    sr = db
    a = total_archive(sr, 1)
    enable(session, sr, custom=custom, onedrive="/no/such/folder")
    sr._persist_cloud_sync_priority_files(session, [a])
    result = sr.run_cloud_backup_sync_test()
    assert (result["ok"], result["ignored_old_count"], result["total_local_files"]) == (False, 0, 0)
    failed, passed = result["log_entries"]
    assert (failed["file_name"], failed["status"], failed["test_only"], failed["older_than_limit_ignored"]) == (
        "اختبار المزامنة", "failed", True, 0)
    assert passed["status"] == "success" and passed["file_name"].startswith("quorvel_sync_test_")
    assert _copies(custom) == [] and sr._cloud_sync_priority_files(session) == [str(a)]
    assert json.loads(cloud_setting_value(session, sr, "status"))["providers"]["custom"]["last_result"]["trigger"] == "test"


def test_synchronous_queue_normalises_files(db, session, custom, monkeypatch):
    sr = db
    a = total_archive(sr, 1)
    enable(session, sr, custom=custom)
    remembered = []
    real = sr._remember_cloud_sync_priority_files
    monkeypatch.setattr(sr, "_remember_cloud_sync_priority_files",
                        lambda s, files: remembered.append(list(files)) or real(s, files))
    result = sr.queue_cloud_backup_sync(trigger="auto-backup", preferred_files=["", None, "   ", str(a)],
                                        synchronous=True)
    assert remembered == [[str(a)]]
    assert (result["ok"], result["queued"], result["trigger"], list(result)[-2:]) == (
        True, False, "auto-backup", ["queued", "trigger"])
    assert _copies(custom) == [sr._cloud_destination_filename(a)]


def test_lock_busy(db, session, custom):
    sr = db
    a = total_archive(sr, 1)
    enable(session, sr, custom=custom)
    with sr.background_task_lock("backup-cloud-sync", ttl_seconds=60) as held:
        assert held
        assert sr.run_cloud_backup_sync_now() == LOCKED == sr.run_cloud_backup_sync_test()
        queued = sr.queue_cloud_backup_sync(trigger="total-backup", preferred_files=[a])
        assert queued == {"queued": True, "trigger": "total-backup", "preferred_files": [str(a)]}
        for t in threading.enumerate():
            if t.name == "quorvel-cloud-sync-total-backup":
                assert t.daemon
                t.join(120)
        assert sr.queue_cloud_backup_sync(trigger="auto-backup", synchronous=True) == {**LOCKED, "trigger": "auto-backup"}
    assert cloud_setting_value(session, sr, "status") is None and _copies(custom) == []


def test_total_backup_queues_its_archive(db, session, custom):
    sr = db
    enable(session, sr, custom=custom)
    before = set(threading.enumerate())
    made = sr.create_total_backup_file(session)
    assert made["cloud_sync"] == {"queued": True, "trigger": "total-backup", "preferred_files": [made["path"]]}
    started = [t for t in threading.enumerate() if t not in before and t.name == "quorvel-cloud-sync-total-backup"]
    for t in started:
        assert t.daemon
        t.join(30)
    assert _copies(custom) == [sr._cloud_destination_filename(made["path"])]
    assert json.loads(cloud_setting_value(session, sr, "log"))[0]["trigger"] == "total-backup"
    assert sr._cloud_sync_priority_files(session) == []


def test_worker_error_becomes_a_document(db, session, custom, monkeypatch, caplog):
    sr = db
    enable(session, sr, custom=custom)

    def boom(*a, **k):
        raise RuntimeError("disk vanished")
    monkeypatch.setattr(sr, "_run_cloud_backup_sync", boom)
    with caplog.at_level(logging.INFO, logger="app.runtime"):
        doc = sr.queue_cloud_backup_sync(trigger="auto-backup", synchronous=True)
        assert doc == {"ok": False, "enabled": True, "queued": False, "reason": "exception", "providers": [],
                       "error": "disk vanished", "trigger": "auto-backup"}
        with pytest.raises(RuntimeError):
            sr.run_cloud_backup_sync_now()
    failed = [r for r in caplog.records if getattr(r, "event", "") == "cloud_backup_sync_failed"]
    assert len(failed) == 1 and failed[0].fields["trigger"] == "auto-backup"
    # the lock was released after the error
    with sr.background_task_lock("backup-cloud-sync", ttl_seconds=60) as held:
        assert held


def test_remember_failure_is_logged_and_the_run_goes_on(db, session, custom, monkeypatch, caplog):
    sr = db
    a = total_archive(sr, 1)
    enable(session, sr, custom=custom)

    def broken(s, files):
        raise RuntimeError("settings table locked")
    monkeypatch.setattr(sr, "_remember_cloud_sync_priority_files", broken)
    with caplog.at_level(logging.INFO, logger="app.runtime"):
        result = sr.queue_cloud_backup_sync(trigger="auto-backup", preferred_files=[str(a)], synchronous=True)
    assert result["ok"] and _copies(custom) == [sr._cloud_destination_filename(a)]
    events = {getattr(r, "event", ""): r for r in caplog.records}
    assert events["cloud_backup_priority_persist_failed"].fields["files"] == [str(a)]
    assert events["cloud_backup_sync_completed"].fields["ok"] is True


def test_auto_backup_hands_its_archive_to_the_cloud(db, session, custom, monkeypatch, tmp_path):
    sr = db
    enable(session, sr, custom=custom)
    result = sr.run_auto_backup_cycle(force=True)
    cloud = result["cloud_sync"]
    assert (cloud["ok"], cloud["queued"], cloud["trigger"]) == (True, False, "auto-backup")
    assert _copies(custom) == [sr._cloud_destination_filename(result["file"])]
    assert sr._cloud_sync_priority_files(session) == []


EXIT_DURING_SYNC = """
import os, sys, threading
os.environ["STORAGE_ROOT_PATH"] = sys.argv[1]
os.environ["DATABASE_URL"] = sys.argv[2]
import app.services.strongroom as sr
copying = threading.Event()
digest = sr.file_sha256
def seen(path):
    if threading.current_thread().name.startswith("quorvel-cloud-sync-"):
        copying.set()  # the queued run has begun its copy
    return digest(path)
sr.file_sha256 = seen
print(sr.queue_cloud_backup_sync(trigger="auto-backup")["queued"], flush=True)
assert copying.wait(60)
sys.exit(0)
"""


def test_a_process_exiting_during_a_queued_sync_ends_cleanly_with_a_whole_copy(db_url, session, custom, tmp_path):
    """The server stops while its sync thread copies an archive: the exit
    waits for the run (cut off, the process aborted and could leave a part
    of the archive in the cloud folder)."""
    import hashlib
    import os
    import subprocess
    import sys
    import zipfile

    import app.services.strongroom as sr

    from ..backups.conftest import child_env

    enable(session, sr, custom=custom)
    total = tmp_path / "storage" / "backups" / "total"
    total.mkdir(parents=True)
    archive = total / "quorvel_total_backup_MANUAL_ID-00000001_2024-05-02_Wed_10-00-01.zip"
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("manifest.json", "{}")
        zf.writestr("images.bin", os.urandom(32 << 20))
    done = subprocess.run([sys.executable, "-c", EXIT_DURING_SYNC, str(tmp_path / "storage"), db_url],
                          env=child_env(), capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr
    (copy,) = [p for p in (custom / ROOT).rglob("*")]
    assert hashlib.sha256(copy.read_bytes()).digest() == hashlib.sha256(archive.read_bytes()).digest()
