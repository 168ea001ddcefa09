"""The automatic backup cycle (its outcomes as a table of cases) and its worker coroutine."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import tempfile
import threading
from datetime import datetime, timedelta
from pathlib import Path

import pytest

from ..settings_rows import put_settings, setting_value

BUSY = "توجد عملية باك أب أو استرجاع أخرى قيد التنفيذ حالياً. حاول مرة أخرى بعد اكتمالها."


@pytest.fixture
def cycle(roots, session, engine, monkeypatch, temp_dir):
    """The module with its engine pointed at this test's database."""
    monkeypatch.setattr(roots, "engine", engine)
    return roots


def _probe(session):
    return (setting_value(session, "system.auto_backup.last_status", fresh=True),
            setting_value(session, "system.auto_backup.last_reason"))


ENABLED = {"system.auto_backup.enabled": "1"}


def _half_hour_ago() -> str:
    # read when the case runs: a busy run may reach it long after collecting it
    return (datetime.utcnow() - timedelta(minutes=30)).isoformat()


RAN_HALF_AN_HOUR_AGO = {"system.auto_backup.enabled": "1", "system.auto_backup.interval_minutes": "60",
                        "system.auto_backup.last_run_at": _half_hour_ago}


# ---- how each case prepares the module: the context the cycle runs in --------------
def _as_it_is(sr, tmp_path, monkeypatch):
    return contextlib.nullcontext()


def _no_destinations(sr, tmp_path, monkeypatch):
    monkeypatch.setattr(sr, "_backup_destination_runtime_specs", lambda session=None: [])
    return contextlib.nullcontext()


def _unwritable_destinations(sr, tmp_path, monkeypatch):
    blocker = tmp_path / "blocker"
    blocker.write_bytes(b"x")
    monkeypatch.setattr(sr, "_backup_destination_runtime_specs", lambda session=None: [
        {"key": "usb", "label": "USB", "base_dir": blocker}, {"key": "nas", "label": "", "base_dir": blocker}])
    return contextlib.nullcontext()


def _target_taken_by_a_folder(sr, tmp_path, monkeypatch):
    real_identity = sr._new_backup_identity

    def blocked_target(*a, **k):
        ident = real_identity(*a, **k)
        (sr._MANAGED_BACKUP_ROOT / "scheduled" / ident["suggested_filename"]).mkdir(parents=True)
        return ident

    monkeypatch.setattr(sr, "_new_backup_identity", blocked_target)
    return contextlib.nullcontext()


def _global_lock_held(sr, tmp_path, monkeypatch):
    return sr._backup_restore_global_lock("create_total_backup")


# ---- what each case checks beyond the result and the probe -------------------------
def _nothing_more(sr, session, result):
    pass


def _checked_now(sr, session, result):
    assert setting_value(session, "system.auto_backup.last_check_at") > _half_hour_ago()


def _file_written(sr, session, result):
    assert Path(result["file"]).is_file()


def _each_destination_warned(sr, session, result):
    assert [w.split(": ")[0] for w in result["warnings"]] == ["USB", "nas"]


def _no_run_recorded_nor_temporary_left(sr, session, result):
    assert len(result["warnings"]) == 1
    assert setting_value(session, "system.auto_backup.last_run_at") is None
    assert list(Path(tempfile.tempdir).iterdir()) == []


def _no_archive_written(sr, session, result):
    assert not list((sr._MANAGED_BACKUP_ROOT / "scheduled").glob("*.zip"))


# settings, preparation, force, the result (the whole result when `exact`, else
# the keys named), the probe written, the further checks
OUTCOMES = [
    pytest.param({}, _as_it_is, False, True, {"ok": True, "ran": False, "reason": "disabled"},
                 ("skipped", "disabled"), _nothing_more, id="disabled"),
    pytest.param(RAN_HALF_AN_HOUR_AGO, _as_it_is, False, True, {"ok": True, "ran": False, "reason": "not_due"},
                 ("skipped", "not_due"), _checked_now, id="not_due"),
    pytest.param(RAN_HALF_AN_HOUR_AGO, _as_it_is, True, False, {"ok": True, "ran": True},
                 ("completed", ""), _file_written, id="forced"),
    pytest.param(ENABLED, _no_destinations, False, True, {"ok": False, "ran": False, "reason": "no_destinations"},
                 ("failed", "no_destinations"), _nothing_more, id="no_destinations"),
    pytest.param(ENABLED, _unwritable_destinations, False, False, {"ok": False, "reason": "permission_denied"},
                 ("failed", "permission_denied"), _each_destination_warned, id="permission_denied"),
    pytest.param(ENABLED, _target_taken_by_a_folder, False, False, {"ok": False, "reason": "write_failed"},
                 ("failed", "write_failed"), _no_run_recorded_nor_temporary_left, id="write_failed"),
    pytest.param(ENABLED, _global_lock_held, False, True,
                 {"ok": True, "ran": False, "reason": "locked", "message": BUSY},
                 ("skipped", "locked"), _no_archive_written, id="locked"),
]


@pytest.mark.parametrize("settings, prepare, force, exact, expected, probe, then", OUTCOMES)
def test_outcomes(cycle, session, tmp_path, monkeypatch, settings, prepare, force, exact, expected, probe, then):
    sr = cycle
    put_settings(session, {key: value() if callable(value) else value for key, value in settings.items()}, commit=True)
    with prepare(sr, tmp_path, monkeypatch):
        result = sr.run_auto_backup_cycle(force=force)
    assert (result if exact else {key: result.get(key) for key in expected}) == expected
    assert _probe(session) == probe
    then(sr, session, result)


def test_completed_document_and_settings(cycle, session):
    sr = cycle
    put_settings(session, {"system.auto_backup.enabled": "on", "system.auto_backup.keep_files": "3"}, commit=True)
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
    stamp = setting_value(session, "system.auto_backup.last_run_at", fresh=True)
    assert stamp == setting_value(session, "system.auto_backup.last_check_at") == setting_value(
        session, "system.last_manual_backup_at")
    assert setting_value(session, "system.auto_backup.last_file") == result["file"]
    payload = sr.load_auto_backup_payload_from_filename(session, filename=result["name"])
    assert payload["kind"] == "quorvel-auto-backup"


def test_an_error_naming_a_lock_is_no_lock(cycle, session, monkeypatch):
    sr = cycle
    put_settings(session, ENABLED, commit=True)

    def lookalike(*a, **k):
        raise RuntimeError("العملية قيد التنفيذ في مكان آخر")

    monkeypatch.setattr(sr, "_create_full_backup_archive", lookalike)
    with pytest.raises(RuntimeError, match="قيد التنفيذ في مكان آخر"):
        sr.run_auto_backup_cycle()
    assert _probe(session) == (None, None)  # no probe for an error


HANG_S = 120   # a bound for a hang: every step below is decided by an event


class WorkerRun:
    """The automatic backup worker on an event loop of its own, with hooks a fake cycle
    calls from its worker thread."""

    def __init__(self, sr):
        self.sr = sr
        self.loop = None
        self.event = None

    def stop(self):
        """Sets the worker's stop event, from any thread."""
        self.loop.call_soon_threadsafe(self.event.set)

    def loop_answers(self):
        """From a cycle's thread: the loop runs a step of its own while the cycle runs."""
        asyncio.run_coroutine_threadsafe(asyncio.sleep(0), self.loop).result(HANG_S)

    def run(self, *, set_before=False, event_type=asyncio.Event):
        async def main():
            self.loop, self.event = asyncio.get_running_loop(), event_type()
            if set_before:
                self.event.set()
            await asyncio.wait_for(self.sr.auto_backup_worker(self.event), HANG_S)

        asyncio.run(main())


class StopOnceWaitedFor(asyncio.Event):
    """A stop event that is set as soon as someone waits for it."""

    async def wait(self):
        asyncio.get_running_loop().call_soon(self.set)
        return await super().wait()


def _counting_task_lock(sr, monkeypatch, tries, after_tries):
    """Wraps the module's task lock: each try at the cycle's lock notes whether it was
    taken, and `after_tries(count)` is called after each."""
    real = sr.background_task_lock

    class Counted:
        def __init__(self, name, **kw):
            self.name, self.scope = name, real(name, **kw)

        def __enter__(self):
            taken = self.scope.__enter__()
            if self.name == "auto_backup_cycle":
                tries.append(bool(taken))
                after_tries(len(tries))
            return taken

        def __exit__(self, *exc):
            return self.scope.__exit__(*exc)

    monkeypatch.setattr(sr, "background_task_lock", Counted)


def test_worker(sr, monkeypatch, caplog):
    run = WorkerRun(sr)
    runs = []

    def fake_cycle(force=False):
        runs.append(threading.current_thread() is not threading.main_thread())
        run.loop_answers()   # the loop stays free while a cycle runs
        if len(runs) == 2:
            raise OSError("disk full")
        if len(runs) == 3:
            run.stop()
        return {"ok": True}

    monkeypatch.setattr(sr, "run_auto_backup_cycle", fake_cycle)
    monkeypatch.setattr(sr, "_AUTO_BACKUP_WAIT_SECONDS", 0.05)
    run.run(set_before=True)
    assert runs == []
    with caplog.at_level(logging.ERROR, logger="app.runtime"):
        run.run()
    assert runs == [True] * 3  # on a worker thread, and on after the error, until stopped
    failures = [r for r in caplog.records if getattr(r, "event", "") == "auto_backup_failed"]
    assert len(failures) == 1 and "disk full" in failures[0].fields["error"]

    # another holds the cycle's lock: the worker tries again after each wait, and runs nothing
    runs.clear()
    tries = []
    _counting_task_lock(sr, monkeypatch, tries, lambda n: n == 2 and run.stop())
    from app.cache import background_task_lock

    with background_task_lock("auto_backup_cycle", ttl_seconds=60):
        run.run()
    assert (tries, runs) == ([False, False], [])

    # stopped during its wait: the wait ends at once, with no further cycle
    tries.clear()
    monkeypatch.setattr(sr, "_AUTO_BACKUP_WAIT_SECONDS", 3600)
    run.run(event_type=StopOnceWaitedFor)
    assert (tries, runs) == ([True], [True])


def test_worker_cancelled_leaves_the_task_lock(sr, monkeypatch):
    from app.cache import background_task_lock

    running, release = threading.Event(), threading.Event()

    def held_cycle(force=False):
        running.set()
        release.wait(HANG_S)

    monkeypatch.setattr(sr, "run_auto_backup_cycle", held_cycle)
    # kept alive to the end: the lock is left by the cancel, not when the worker is collected
    worker = []

    async def main():
        worker.append(sr.auto_backup_worker(asyncio.Event()))
        task = asyncio.ensure_future(worker[0])
        try:
            # cancelled while its cycle runs, the task lock taken
            assert await asyncio.to_thread(running.wait, HANG_S)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        finally:
            release.set()

    asyncio.run(main())
    with background_task_lock("auto_backup_cycle", ttl_seconds=5) as taken:
        assert taken
    assert worker
