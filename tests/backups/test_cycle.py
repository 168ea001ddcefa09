"""The automatic backup cycle (seven outcomes) and its worker coroutine."""

from __future__ import annotations

import asyncio
import logging
import tempfile
import threading
import time
from datetime import datetime, timedelta
from pathlib import Path

import pytest

BUSY = "توجد عملية باك أب أو استرجاع أخرى قيد التنفيذ حالياً. حاول مرة أخرى بعد اكتمالها."


@pytest.fixture
def cycle(roots, session, engine, monkeypatch, temp_dir):
    """The module with its engine pointed at this test's database."""
    monkeypatch.setattr(roots, "engine", engine)
    return roots


def _set(session, sr, **values):
    for key, value in values.items():
        session.merge(sr.SystemSetting(key=key, value=value))
    session.commit()


def _probe(session, sr):
    session.expire_all()
    return (sr.get_setting(session, "system.auto_backup.last_status"),
            sr.get_setting(session, "system.auto_backup.last_reason"))


def test_disabled_not_due_and_forced(cycle, session):
    sr = cycle
    assert sr.run_auto_backup_cycle() == {"ok": True, "ran": False, "reason": "disabled"}
    assert _probe(session, sr) == ("skipped", "disabled")
    last = (datetime.utcnow() - timedelta(minutes=30)).isoformat()
    _set(session, sr, **{"system.auto_backup.enabled": "1", "system.auto_backup.interval_minutes": "60",
                         "system.auto_backup.last_run_at": last})
    assert sr.run_auto_backup_cycle() == {"ok": True, "ran": False, "reason": "not_due"}
    assert _probe(session, sr) == ("skipped", "not_due")
    assert sr.get_setting(session, "system.auto_backup.last_check_at") > last
    forced = sr.run_auto_backup_cycle(force=True)
    assert forced["ok"] and forced["ran"] and Path(forced["file"]).is_file()
    assert _probe(session, sr) == ("completed", "")


def test_completed_document_and_settings(cycle, session):
    sr = cycle
    _set(session, sr, **{"system.auto_backup.enabled": "on", "system.auto_backup.keep_files": "3"})
    scheduled = sr._MANAGED_BACKUP_ROOT / "scheduled"
    scheduled.mkdir(parents=True)
    for i in range(3):
        (scheduled / f"quorvel_auto_backup_old{i}.zip").write_bytes(b"x")
    result = sr.run_auto_backup_cycle()
    assert list(result) == ["ok", "ran", "file", "name", "backup_id", "backup_type", "generated_local_at",
                            "generated_timezone", "filename_schema", "ref", "destination_key", "destination_label",
                            "directory", "prepared_removed", "removed", "copies", "warnings", "files", "sections",
                            "cloud_sync"]
    assert result["name"].startswith("quorvel_auto_backup_AUTO_ID-") and result["backup_type"] == "AUTO"
    assert (result["ref"], result["destination_key"], result["destination_label"], result["directory"]) == (
        "managed:" + result["name"], "managed", "داخل البرنامج", str(scheduled))
    assert result["prepared_removed"] == {"managed": 1} and result["removed"] == {"managed": 0}
    assert len(list(scheduled.iterdir())) == 3 and result["cloud_sync"] == {"queued": False}
    session.expire_all()
    stamp = sr.get_setting(session, "system.auto_backup.last_run_at")
    assert stamp == sr.get_setting(session, "system.auto_backup.last_check_at") == sr.get_setting(
        session, "system.last_manual_backup_at")
    assert sr.get_setting(session, "system.auto_backup.last_file") == result["file"]
    payload = sr.load_auto_backup_payload_from_filename(session, filename=result["name"])
    assert payload["kind"] == "quorvel-auto-backup"


def test_failure_outcomes(cycle, session, tmp_path, monkeypatch):
    sr = cycle
    _set(session, sr, **{"system.auto_backup.enabled": "1"})
    real_specs = sr._backup_destination_runtime_specs
    monkeypatch.setattr(sr, "_backup_destination_runtime_specs", lambda session=None: [])
    assert sr.run_auto_backup_cycle() == {"ok": False, "ran": False, "reason": "no_destinations"}
    assert _probe(session, sr) == ("failed", "no_destinations")

    blocker = tmp_path / "blocker"
    blocker.write_bytes(b"x")
    monkeypatch.setattr(sr, "_backup_destination_runtime_specs", lambda session=None: [
        {"key": "usb", "label": "USB", "base_dir": blocker}, {"key": "nas", "label": "", "base_dir": blocker}])
    denied = sr.run_auto_backup_cycle()
    assert (denied["reason"], denied["ok"]) == ("permission_denied", False)
    assert [w.split(": ")[0] for w in denied["warnings"]] == ["USB", "nas"]
    assert _probe(session, sr) == ("failed", "permission_denied")

    monkeypatch.setattr(sr, "_backup_destination_runtime_specs", real_specs)
    real_identity = sr._new_backup_identity

    def blocked_target(*a, **k):
        ident = real_identity(*a, **k)
        (sr._MANAGED_BACKUP_ROOT / "scheduled" / ident["suggested_filename"]).mkdir(parents=True)
        return ident

    monkeypatch.setattr(sr, "_new_backup_identity", blocked_target)
    failed = sr.run_auto_backup_cycle()
    assert (failed["reason"], failed["ok"], len(failed["warnings"])) == ("write_failed", False, 1)
    assert _probe(session, sr) == ("failed", "write_failed")
    assert sr.get_setting(session, "system.auto_backup.last_run_at") == ""
    assert list(Path(tempfile.tempdir).iterdir()) == []


def test_locked_comes_only_from_the_global_lock(cycle, session, monkeypatch):
    sr = cycle
    _set(session, sr, **{"system.auto_backup.enabled": "1"})
    with sr._backup_restore_global_lock("create_total_backup"):
        result = sr.run_auto_backup_cycle()
    assert result == {"ok": True, "ran": False, "reason": "locked", "message": BUSY}
    assert _probe(session, sr) == ("skipped", "locked")
    assert not list((sr._MANAGED_BACKUP_ROOT / "scheduled").glob("*.zip"))

    def lookalike(*a, **k):
        raise RuntimeError("العملية قيد التنفيذ في مكان آخر")

    monkeypatch.setattr(sr, "_create_full_backup_archive", lookalike)
    with pytest.raises(RuntimeError, match="قيد التنفيذ في مكان آخر"):
        sr.run_auto_backup_cycle()
    assert _probe(session, sr) == ("skipped", "locked")  # no probe for an error


def _run_worker(sr, *, set_before=False, set_after=None, hold_cycle_lock=False):
    async def main():
        stop = asyncio.Event()
        if set_before:
            stop.set()
        ticks = []

        async def tick():
            while not stop.is_set():
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)

        ticker = asyncio.ensure_future(tick())
        task = asyncio.ensure_future(sr.auto_backup_worker(stop))
        if set_after is not None:
            await asyncio.sleep(set_after)
            stop.set()
        await asyncio.wait_for(task, 10)
        stop.set()
        await ticker
        return ticks

    if hold_cycle_lock:
        from app.cache import background_task_lock

        with background_task_lock("auto_backup_cycle", ttl_seconds=60):
            return asyncio.run(main())
    return asyncio.run(main())


def test_worker(sr, monkeypatch, caplog):
    runs = []

    def fake_cycle(force=False):
        runs.append(threading.current_thread() is not threading.main_thread())
        time.sleep(0.1)
        if len(runs) == 2:
            raise OSError("disk full")
        return {"ok": True}

    monkeypatch.setattr(sr, "run_auto_backup_cycle", fake_cycle)
    monkeypatch.setattr(sr, "_AUTO_BACKUP_WAIT_SECONDS", 0.05)
    assert _run_worker(sr, set_before=True) == [] and runs == []
    with caplog.at_level(logging.ERROR, logger="app.runtime"):
        ticks = _run_worker(sr, set_after=0.5)
    assert len(runs) >= 3 and all(runs)  # the cycle runs on a worker thread, and goes on after the error
    assert len(ticks) > 20  # the loop stayed free meanwhile
    failures = [r for r in caplog.records if getattr(r, "event", "") == "auto_backup_failed"]
    assert len(failures) == 1 and "disk full" in failures[0].fields["error"]
    runs.clear()
    _run_worker(sr, set_after=0.3, hold_cycle_lock=True)
    assert runs == []
    # stopped during its wait: no further cycle
    monkeypatch.setattr(sr, "_AUTO_BACKUP_WAIT_SECONDS", 30)
    started = time.monotonic()
    _run_worker(sr, set_after=0.3)
    assert runs == [True] and time.monotonic() - started < 5


def test_worker_cancelled_leaves_the_task_lock(sr, monkeypatch):
    from app.cache import background_task_lock

    monkeypatch.setattr(sr, "run_auto_backup_cycle", lambda force=False: time.sleep(0.3))

    async def main():
        task = asyncio.ensure_future(sr.auto_backup_worker(asyncio.Event()))
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    with background_task_lock("auto_backup_cycle", ttl_seconds=5) as taken:
        assert taken
