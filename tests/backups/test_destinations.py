"""Copies to every destination, retention and slots, and the schedule probe."""

from __future__ import annotations

import logging
import os
import time
import zipfile
from datetime import datetime
from pathlib import Path

import pytest
from sqlalchemy import event, text

from ..settings_rows import put_settings


def _dest(base, key, label):
    return {"key": key, "label": label, "base_dir": Path(base)}


def _archive(path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("manifest.json", "{}")
    return path


def _aged(path: Path, age: float) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists():
        path.write_bytes(b"x")
    stamp = time.time() - age
    os.utime(path, (stamp, stamp))
    return path


def test_preflight_copy_and_summary(sr, tmp_path):
    blocker = tmp_path / "blocker"
    blocker.write_bytes(b"a file where a folder should be")
    bad, good = _dest(blocker / "x", "usb", "USB"), _dest(tmp_path / "good", "managed", "داخل البرنامج")
    nameless = _dest(blocker / "y", "nas", "")
    assert sr._preflight_backup_destinations([], "total") == ([], [])
    ready, failures = sr._preflight_backup_destinations([bad, good, nameless], "total")
    assert ready == [good] and ready[0] is good
    assert failures[0].startswith("USB: ") and "النسخ الاحتياطي (USB)" in failures[0]
    assert failures[1].startswith("nas: ")
    assert (tmp_path / "good" / "total").is_dir()

    source = _archive(tmp_path / "src.zip")
    (tmp_path / "second" / "total" / "n.zip").mkdir(parents=True)  # the target is a folder: the copy cannot land
    results = sr._copy_file_to_destinations(source, [good, _dest(tmp_path / "second", "k2", "Second")], "total", "n.zip")
    assert [r["ok"] for r in results] == [True, False]
    assert results[0] == {"ok": True, "key": "managed", "label": "داخل البرنامج",
                          "path": str(tmp_path / "good" / "total" / "n.zip")}
    assert results[1]["path"] == str(tmp_path / "second" / "total" / "n.zip") and results[1]["error"]
    assert zipfile.ZipFile(results[0]["path"]).namelist() == ["manifest.json"] and source.exists()
    ok, errors = sr._destination_results_summary(results + [{"ok": False, "label": "Quiet", "error": ""}])
    assert ok == [results[0]] and ok[0] is results[0] and len(errors) == 1 and errors[0].startswith("Second: ")
    assert sr._destination_results_summary([]) == ([], [])
    written = sr._write_text_backup_to_destinations([good], "json", "a.json", "نص")
    assert written[0]["ok"] and Path(written[0]["path"]).read_text(encoding="utf-8") == "نص"


def test_results_follow_a_linked_base_folder(sr, tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    results = sr._copy_file_to_destinations(_archive(tmp_path / "s.zip"), [_dest(tmp_path / "link", "k", "L")],
                                            "total", "n.zip")
    assert results[0]["path"] == str(tmp_path / "real" / "total" / "n.zip")


@pytest.mark.parametrize("total, auto, kind, expected", [
    (None, None, "total", 14), ("5", None, "total", 5), ("5", None, "auto", 14), ("", "3", "total", 3),
    ("abc", "3", "total", 14), (" 7 ", None, "total", 7), ("0", None, "total", 1), ("-4", None, "total", 1),
    (None, "2", None, 2),
])
def test_keep_count(sr, session, total, auto, kind, expected):
    values = {"system.total_backup.keep_files": total, "system.auto_backup.keep_files": auto}
    put_settings(session, {key: value for key, value in values.items() if value is not None}, commit=True)
    assert sr._configured_backup_keep_files(session, kind=kind) == expected
    assert sr._configured_backup_keep_files(None, kind=kind) == 14


def test_purge_keeps_the_newest_matching_files(sr, tmp_path):
    folder = tmp_path / "total"
    for i in range(5):
        _aged(folder / f"quorvel_total_backup_{i}.zip", age=100 * (5 - i))
    _aged(folder / "notes.txt", 999)
    _aged(folder / ".quorvel_total_backup_9.zip.x.part", 999)
    assert sr._purge_old_files(folder, 3, pattern="quorvel_total_backup_*.zip") == 2
    assert sorted(p.name for p in folder.iterdir()) == [
        ".quorvel_total_backup_9.zip.x.part", "notes.txt", "quorvel_total_backup_2.zip",
        "quorvel_total_backup_3.zip", "quorvel_total_backup_4.zip"]
    assert sr._purge_old_files(tmp_path / "missing", 1, pattern="*") == 0
    assert sr._purge_pattern_in_destinations([_dest(tmp_path / "nowhere", "k", "L")], "total", 1,
                                             pattern="*.zip") == {"k": 0}


def test_slot_preparation_and_purge_after_the_copy(sr, tmp_path, caplog):
    good = _dest(tmp_path / "good", "managed", "M")
    for i in range(20):
        _aged(tmp_path / "good" / "total" / f"quorvel_total_backup_{i:02}.zip", age=1000 - i)
    blocker = tmp_path / "blocker"
    blocker.write_bytes(b"x")
    bad = _dest(blocker, "usb", "USB")
    with caplog.at_level(logging.ERROR, logger="app.runtime"):
        counts = sr._prepare_backup_slot_in_destinations([bad, good], "total", 14, pattern="quorvel_total_backup_*.zip")
    assert counts == {"usb": 0, "managed": 7}
    events = [r for r in caplog.records if getattr(r, "event", "") == "backup_destination_slot_prepare_failed"]
    assert len(events) == 1 and events[0].fields["destination"] == "usb"
    _aged(tmp_path / "good" / "total" / "quorvel_total_backup_new.zip", age=0)
    assert sr._purge_pattern_in_destinations([good], "total", 14, pattern="quorvel_total_backup_*.zip") == {"managed": 0}
    one = tmp_path / "one" / "total"
    _aged(one / "quorvel_total_backup_a.zip", 50)
    dest = _dest(tmp_path / "one", "k", "L")
    assert sr._prepare_backup_slot_in_destinations([dest], "total", 1, pattern="quorvel_total_backup_*.zip") == {"k": 0}
    _aged(one / "quorvel_total_backup_b.zip", 0)
    assert sr._purge_pattern_in_destinations([dest], "total", 1, pattern="quorvel_total_backup_*.zip") == {"k": 1}
    assert [p.name for p in one.iterdir()] == ["quorvel_total_backup_b.zip"]


def _settings(session, sr, **values):
    put_settings(session, {"system.auto_backup." + key: value for key, value in values.items()}, commit=True)


@pytest.mark.parametrize("enabled, due", [("on", True), ("TRUE", True), (" 1 ", True), ("2", False), ("y", False),
                                          ("enabled", False), ("", False)])
def test_schedule_switch(sr, session, enabled, due):
    _settings(session, sr, enabled=enabled)
    assert sr._is_due(session, datetime(2025, 1, 1)) is due


@pytest.mark.parametrize("interval, last, now, due", [
    ("60", "2025-01-01T10:00:00", datetime(2025, 1, 1, 10, 59, 59, 999999), False),
    ("60", "2025-01-01T10:00:00", datetime(2025, 1, 1, 11, 0, 0), True),
    ("3", "2025-01-01T10:00:00", datetime(2025, 1, 1, 10, 4, 59), False),
    ("3", "2025-01-01T10:00:00", datetime(2025, 1, 1, 10, 5), True),
    ("abc", "2025-01-01T10:00:00", datetime(2025, 1, 2, 9, 59), False),
    ("", "2025-01-01", datetime(2025, 1, 2), True),
    ("60", "not a date", datetime(2025, 1, 1), True),
    ("60", "", datetime(2025, 1, 1), True),
    ("60", "2025-01-01T12:00:00+02:00", datetime(2025, 1, 1, 10, 59), False),
])
def test_schedule_interval(sr, session, interval, last, now, due):
    _settings(session, sr, enabled="1", interval_minutes=interval, last_run_at=last)
    assert sr._is_due(session, now) is due


def test_probe_records_and_survives_a_failing_write(sr, session, engine):
    now = datetime(2025, 1, 1, 8, 30, 0, 250000)
    sr._record_auto_backup_probe(session, now, status="completed")
    get = sr.get_setting
    assert (get(session, "system.auto_backup.last_check_at"), get(session, "system.auto_backup.last_status"),
            get(session, "system.auto_backup.last_reason")) == ("2025-01-01T08:30:00.250000", "completed", "")
    calls = []

    def refuse_second(sess):
        calls.append(1)
        if len(calls) == 2:
            sess.execute(text("SELECT * FROM no_such_table"))

    event.listen(session, "before_commit", refuse_second)
    try:
        sr._record_auto_backup_probe(session, datetime(2025, 2, 2), status="skipped", reason="locked")
    finally:
        event.remove(session, "before_commit", refuse_second)
    session.expire_all()
    assert get(session, "system.auto_backup.last_check_at") == "2025-02-02T00:00:00"
    assert get(session, "system.auto_backup.last_status") == "completed"
    assert session.execute(text("SELECT 1")).scalar() == 1  # the session is still usable
