"""The cloud-sync settings rows: keep count, switch, provider configuration,
priority list, status and log."""

from __future__ import annotations

import json

import pytest

from .cloud_helpers import make_archive, put, cloud_setting_value, total_archive

P = "system.backup.cloud_sync."


@pytest.mark.parametrize("stored, default, expected", [
    (None, 20, 20), ("", 20, 20), ("0", 20, 20), (" 7 ", 20, 7), ("2", 20, 3), ("-5", 20, 3), ("250", 20, 100),
    ("many", 20, 20), (None, 50, 50), (None, 500, 100),
])
def test_keep_count(sr, session, stored, default, expected):
    if stored is not None:
        put(session, sr, **{P + "keep_files": stored})
    assert sr._cloud_sync_keep_files(session, default) == expected


@pytest.mark.parametrize("stored, on", [("1", True), (" TRUE ", True), ("Yes", True), ("on", True), ("0", False),
                                        ("y", False), ("enabled", False), ("", False), (None, False)])
def test_switch(sr, session, stored, on):
    if stored is not None:
        put(session, sr, **{P + "enabled": stored})
    assert sr._cloud_sync_enabled(session) is on


OFF = {"enabled": False, "path": ""}


@pytest.mark.parametrize("stored, expected", [
    ("[1, 2]", {"onedrive": OFF, "google_drive": OFF, "custom": OFF}),
    ("{not json", {"onedrive": OFF, "google_drive": OFF, "custom": OFF}),
    (json.dumps({"other": {"enabled": True}, "custom": {"enabled": [], "path": None},
                 "onedrive": {"enabled": "0", "path": "  /srv/od  "}, "google_drive": "yes"}),
     {"onedrive": {"enabled": True, "path": "/srv/od"}, "google_drive": OFF, "custom": OFF}),
])
def test_provider_config(sr, session, stored, expected):
    put(session, sr, **{P + "providers": stored})
    config = sr._cloud_sync_provider_config(session)
    assert config == expected and list(config) == ["onedrive", "google_drive", "custom"]


def test_priority_list_normalised(db, session, tmp_path):
    sr = db
    a, b, c = (total_archive(sr, i) for i in range(3))
    outside = make_archive(tmp_path / "quorvel_total_backup_X.zip")
    odd_name = make_archive(a.parent / "notes.zip")
    dotted = a.parent / ".." / "total" / a.name
    stored = sr._persist_cloud_sync_priority_files(
        session, [str(a), dotted, a.parent / "missing.zip", str(outside), odd_name, "/etc/passwd", "", None, b])
    assert stored == [str(a), str(b)] and json.loads(cloud_setting_value(session, sr, "priority_files")) == stored
    assert sr._remember_cloud_sync_priority_files(session, [c, str(b)]) == [str(c), str(b), str(a)]
    b.unlink()
    assert sr._cloud_sync_priority_files(session) == [str(c), str(a)]
    put(session, sr, **{P + "priority_files": json.dumps([str(a), str(outside), 5, str(a)])})
    assert sr._cloud_sync_priority_files(session) == [str(a)]
    for text in ("{}", "nope", ""):
        put(session, sr, **{P + "priority_files": text})
        assert sr._cloud_sync_priority_files(session) == []


def test_priority_list_keeps_200(db, session):
    sr = db
    files = [total_archive(sr, i) for i in range(250)]
    assert sr._persist_cloud_sync_priority_files(session, files) == [str(f) for f in files[:200]]
    assert sr._persist_cloud_sync_priority_files(session, None) == [] and cloud_setting_value(session, sr, "priority_files") == "[]"


def test_status(sr, session):
    assert sr._cloud_sync_status_payload(session) == {"providers": {}}
    for stored, read in [("[1]", {"providers": {}}), ("{bad", {"providers": {}}), ('{"x": 1}', {"x": 1})]:
        put(session, sr, **{P + "status": stored})
        assert sr._cloud_sync_status_payload(session) == read
    sr._persist_cloud_sync_status(session, {"onedrive": {"z": 1, "a": "مجلد"}, "custom": {}})
    assert cloud_setting_value(session, sr, "status") == '{"providers": {"custom": {}, "onedrive": {"a": "مجلد", "z": 1}}}'


def _entries(n, tag):
    return [{"at": f"{tag}{i}", "error": "", "status": "success", "destination_key": "custom"} for i in range(n)]


def test_log(sr, session):
    for stored in ('{"a": 1}', "[oops", ""):
        put(session, sr, **{P + "log": stored})
        assert sr._cloud_sync_log_entries(session) == []
    put(session, sr, **{P + "log": json.dumps([{"a": 1}, 2, "x", {"b": "ب"}])})
    assert sr._cloud_sync_log_entries(session) == [{"a": 1}, {"b": "ب"}]
    put(session, sr, **{P + "log": json.dumps(_entries(100, "old"))})
    sr._append_cloud_sync_log_entries(session, _entries(3, "new"))
    stored = json.loads(cloud_setting_value(session, sr, "log"))
    assert [e["at"] for e in stored] == ["new0", "new1", "new2"] + [f"old{i}" for i in range(97)]
    row = session.get(sr.SystemSetting, P + "log")
    before = (row.value, row.updated_at)
    sr._append_cloud_sync_log_entries(session, [])
    sr._append_cloud_sync_log_entries(session, None)
    session.expire_all()
    row = session.get(sr.SystemSetting, P + "log")
    assert (row.value, row.updated_at) == before
