"""Provider target folders, the unavailable-path messages and the provider
state rows."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from .cloud_helpers import put

ROOT = "Quorvel Backups"


@pytest.fixture
def probes(sr, monkeypatch):
    """Records the write probes; folders named in `refuse` fail them."""
    seen, refuse = [], set()

    def probe(path):
        seen.append(Path(path))
        return Path(path) not in refuse
    monkeypatch.setattr(sr, "is_directory_writable", probe)
    return seen, refuse


def test_named_sub_folder_is_the_target(sr, tmp_path):
    own = tmp_path / "cloud" / "quorvel BACKUPS"
    own.mkdir(parents=True)
    assert sr._first_available_provider_target([own]) == own
    assert not (own / ROOT).exists()


def test_single_candidate_created_without_probe(sr, tmp_path, probes):
    folder = tmp_path / "OneDrive"
    folder.mkdir()
    assert sr._first_available_provider_target([str(folder)], create=True) == folder / ROOT
    assert (folder / ROOT).is_dir() and probes[0] == []


def test_writable_candidate_preferred(sr, tmp_path, probes):
    seen, refuse = probes
    a, b = tmp_path / "a", tmp_path / "b"
    for f in (a, b):
        (f / ROOT).mkdir(parents=True)
    refuse.add(a / ROOT)
    assert sr._first_available_provider_target([a, b], create=True) == b / ROOT
    refuse.add(b / ROOT)
    # none passes the probe: the first usable one
    assert sr._first_available_provider_target([a, b], create=True) == a / ROOT
    # creation off never probes
    seen.clear()
    assert sr._first_available_provider_target([a, b]) == a / ROOT and seen == []


def test_failing_creation_skips_candidate(sr, tmp_path, probes):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    (a / ROOT).write_text("a file where the folder should be")
    assert sr._first_available_provider_target([a, b], create=True) == b / ROOT
    missing = tmp_path / "gone" / "OneDrive"
    assert sr._first_available_provider_target([missing], create=True) is None
    assert not missing.exists()


def test_configured_path_never_falls_back(sr, monkeypatch):
    detected = Path.home() / "OneDrive"
    detected.mkdir()
    assert sr._provider_target_dir("onedrive", "", create=True) == detected / ROOT
    assert sr._provider_target_dir("onedrive", "/nowhere/at/all", create=True) is None
    assert sr._provider_target_dir("onedrive", "/nowhere/at/all") is None


def test_scan_is_the_last_fallback_but_not_for_custom(sr, monkeypatch):
    profile = Path(sr._CLOUD_SYNC_HOST_MOUNT_ROOTS[0]) / "c/Users/alice"
    (profile / "Google Drive" / "My Drive").mkdir(parents=True)
    assert sr._provider_target_dir("google_drive", None, create=True) == profile / "Google Drive" / ROOT
    # a custom folder without a path resolves to nothing, never a user's Google Drive
    assert sr._provider_target_dir("custom", "", create=True) is None
    assert not any(p.name == ROOT for p in (profile / "Google Drive" / "My Drive").iterdir())


@pytest.mark.parametrize("kind, raw, start", [
    ("linux", "D:\\Backups", "مسار ويندوز غير متاح في هذه البيئة."),
    ("docker", "D:\\Backups", "تعذر الوصول إلى مسار ويندوز من داخل Docker. تم منع النجاح الوهمي"),
    ("windows", "d:/Backups", "تعذر الوصول إلى مسار ويندوز في النسخة المغلفة. تأكد أن"),
    ("docker", "/srv/backups", "تعذر الوصول إلى المسار المحدد"),
    ("windows", None, "تعذر الوصول إلى المسار المحدد"),
])
def test_unavailable_messages(sr, monkeypatch, kind, raw, start):
    if kind == "docker":
        Path(sr._CLOUD_SYNC_CONTAINER_MARKER_FILE).write_text("")
    if kind == "windows":
        monkeypatch.setattr(sr, "_CLOUD_SYNC_OS_NAME", "nt")
    text = sr._cloud_sync_unavailable_error(raw)
    assert text.startswith(start)
    assert sr._cloud_sync_log_error_runtime(text) == {"linux": "", "docker": "docker", "windows": "windows_package"}[
        kind] or not sr._windows_path_match(raw)


def test_provider_states(sr, session, tmp_path):
    custom = tmp_path / "custom"
    (custom / ROOT).mkdir(parents=True)
    put(session, sr, **{
        "system.backup.cloud_sync.providers": json.dumps({
            "onedrive": {"enabled": True, "path": "/no/such/drive"},
            "google_drive": {"enabled": False},
            "custom": {"enabled": 1, "path": f"  {custom}  "}}),
        "system.backup.cloud_sync.status": json.dumps({"providers": {
            "google_drive": {"status": "partial", "last_duration_ms": "12", "last_result": {"synced_count": 1},
                             "last_file": None}}}),
    })
    rows = sr._cloud_sync_provider_states(session)
    assert [list(r) for r in rows] == [["key", "label", "enabled", "path", "detected_path", "effective_path", "status",
                                        "last_sync_at", "last_error", "last_duration_ms", "last_file",
                                        "last_result"]] * 3
    one, google, own = rows
    assert (one["status"], one["effective_path"], one["detected_path"], one["path"]) == (
        "unavailable", "", "", "/no/such/drive")
    assert (google["enabled"], google["status"], google["last_duration_ms"], google["last_result"],
            google["last_file"]) == (False, "partial", 12, {"synced_count": 1}, "")
    assert (own["label"], own["status"], own["path"], own["effective_path"]) == (
        "مجلد مخصص", "connected", str(custom), str(custom / ROOT))
    put(session, sr, **{"system.backup.cloud_sync.status": json.dumps({"providers": [1]}),
                        "system.backup.cloud_sync.providers": "{}"})
    assert [r["status"] for r in sr._cloud_sync_provider_states(session)] == ["disabled"] * 3
