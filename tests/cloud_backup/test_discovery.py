"""Detection candidates, the host-user folder scan and the bounded scan on
its daemon thread."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from ..lockwaits import Worker

HANG_S = 120   # a bound for a hang: the held scan ends when the test lets it go


def test_detection_candidates(sr, monkeypatch):
    home = Path.home()
    host, desktop = (Path(r) for r in sr._CLOUD_SYNC_HOST_MOUNT_ROOTS)
    assert sr._provider_detection_candidates("onedrive") == [
        Path(sr._CLOUD_SYNC_ONEDRIVE_MOUNT), home / "OneDrive", home / "OneDrive - Personal",
        home / "OneDrive - Commercial"]
    assert sr._provider_detection_candidates("google_drive") == [
        home / "Google Drive" / "My Drive", home / "My Drive", host / "g/My Drive", desktop / "g/My Drive"]
    assert sr._provider_detection_candidates("custom") == [] == sr._provider_detection_candidates("other")

    monkeypatch.setattr(sr.settings, "ONEDRIVE_PATH", "/srv/od", raising=False)
    monkeypatch.setenv("ONEDRIVE", "/data/od")
    monkeypatch.setenv("OneDrive", "/data/od")
    Path(sr._CLOUD_SYNC_CONTAINER_MARKER_FILE).write_text("")
    monkeypatch.setenv("OneDriveCommercial", "D:\\Work\\OneDrive")
    monkeypatch.setenv("GOOGLE_DRIVE_PATH", "/gd")
    assert sr._provider_detection_candidates("onedrive")[:5] == [
        Path("/srv/od"), Path("/data/od"), host / "d/Work/OneDrive", desktop / "d/Work/OneDrive",
        Path(sr._CLOUD_SYNC_ONEDRIVE_MOUNT)]
    assert sr._provider_detection_candidates("google_drive")[0] == Path("/gd")


@pytest.fixture
def users(sr):
    """Profiles under the first scan root: alice with three OneDrive folders,
    a link named like one and a Google Drive folder; a plain file; bob."""
    root = Path(sr._CLOUD_SYNC_HOST_MOUNT_ROOTS[0]) / "c" / "Users"
    alice = root / "alice"
    for name in ("OneDrive", "ONEDRIVE - Example Org", "OneDriveTemp", "GoogleDrive", "Google Drive", "Documents"):
        (alice / name).mkdir(parents=True)
    (alice / "OneDrive.txt").write_text("a file")
    (alice / "OneDrive-link").symlink_to(alice / "Documents")
    (root / "bob" / "onedrive").mkdir(parents=True)
    (root / "notes").write_text("a file among profiles")
    (root / "carol-link").symlink_to(root / "bob")
    return root


def test_scan_picks_folders_by_prefix(sr, users):
    found = sr._scan_host_user_cloud_dirs("onedrive")
    assert sorted(str(p.relative_to(users)) for p in found) == [
        "alice/ONEDRIVE - Example Org", "alice/OneDrive", "alice/OneDriveTemp", "bob/onedrive"]
    google = sr._scan_host_user_cloud_dirs("google_drive")
    assert google == [users / "alice/Google Drive", users / "alice/Google Drive/My Drive"]


def test_scan_same_profile_through_both_roots(sr, users):
    second = Path(sr._CLOUD_SYNC_HOST_MOUNT_ROOTS[1]) / "c"
    second.mkdir(parents=True)
    (second / "Users").symlink_to(users)
    found = sr._scan_host_user_cloud_dirs("google_drive")
    assert len(found) == 4 and found[2] == second / "Users/alice/Google Drive"


def test_scan_missing_roots(sr):
    assert sr._scan_host_user_cloud_dirs("onedrive") == []


def _slow_scan(seconds, calls, result):
    def scan(key):
        calls.append((key, threading.current_thread().name, threading.current_thread().daemon))
        time.sleep(seconds)
        return list(result)
    return scan


def test_two_callers_share_one_scan(sr, monkeypatch):
    calls = []
    monkeypatch.setattr(sr, "_scan_host_user_cloud_dirs", _slow_scan(0.3, calls, [Path("/a")]))
    out = []
    threads = [threading.Thread(target=lambda: out.append(sr._bounded_host_user_cloud_dirs("onedrive")))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == [[Path("/a")], [Path("/a")]]
    assert calls == [("onedrive", "quorvel-cloud-discovery-onedrive", True)]
    out[0].append("changed")
    assert sr._bounded_host_user_cloud_dirs("onedrive") == [Path("/a")] and len(calls) == 1


def test_scan_longer_than_timeout(sr, monkeypatch):
    calls, let_go, scans = [], threading.Event(), []

    def held_scan(key):
        calls.append(key)
        scans.append(threading.current_thread())
        assert let_go.wait(HANG_S)
        return [Path("/late")]

    monkeypatch.setattr(sr, "_CLOUD_DISCOVERY_TIMEOUT_SECONDS", 0.5)
    monkeypatch.setattr(sr, "_scan_host_user_cloud_dirs", held_scan)
    try:
        # the scan is held: the caller gives up after its time-out
        start = time.monotonic()
        first = Worker(lambda: sr._bounded_host_user_cloud_dirs("google_drive"))
        first.start()
        assert first.outcome(HANG_S) == [] and time.monotonic() - start >= 0.45
        # the next caller takes the empty placeholder at once, with the scan still held: no second
        # wait (with an hour's time-out it would wait the hour)
        monkeypatch.setattr(sr, "_CLOUD_DISCOVERY_TIMEOUT_SECONDS", 3600)
        second = Worker(lambda: sr._bounded_host_user_cloud_dirs("google_drive"))
        second.start()
        assert second.outcome(HANG_S) == [] and not let_go.is_set()
    finally:
        let_go.set()
    scans[0].join(HANG_S)
    assert not scans[0].is_alive()
    # the late scan's result replaces the placeholder
    assert sr._bounded_host_user_cloud_dirs("google_drive") == [Path("/late")] and len(calls) == 1


def test_failing_scan_is_logged_and_cached_empty(sr, monkeypatch, caplog):
    def boom(key):
        raise RuntimeError("scan broke")
    monkeypatch.setattr(sr, "_scan_host_user_cloud_dirs", boom)
    with caplog.at_level(logging.ERROR, logger="app.runtime"):
        assert sr._bounded_host_user_cloud_dirs("onedrive") == []
        assert sr._bounded_host_user_cloud_dirs("onedrive") == []
    events = [r for r in caplog.records if getattr(r, "event", "") == "cloud_provider_fallback_discovery_failed"]
    assert len(events) == 1 and events[0].fields["provider"] == "onedrive"
    # after the cache time a new scan starts
    expiry, paths = sr._CLOUD_DISCOVERY_CACHE["onedrive"]
    sr._CLOUD_DISCOVERY_CACHE["onedrive"] = (time.monotonic() - 1, paths)
    monkeypatch.setattr(sr, "_scan_host_user_cloud_dirs", lambda key: [Path("/now")])
    assert sr._bounded_host_user_cloud_dirs("onedrive") == [Path("/now")]


def test_thread_that_cannot_start_leaves_no_inflight_entry(sr, monkeypatch):
    real = threading.Thread

    class NoStart(real):
        def start(self):
            raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading, "Thread", NoStart)
    with pytest.raises(RuntimeError, match="can't start"):
        sr._bounded_host_user_cloud_dirs("onedrive")
    assert "onedrive" not in sr._CLOUD_DISCOVERY_INFLIGHT
    monkeypatch.setattr(threading, "Thread", real)
    monkeypatch.setattr(sr, "_scan_host_user_cloud_dirs", lambda key: [Path("/found")])
    start = time.monotonic()
    assert sr._bounded_host_user_cloud_dirs("onedrive") == [Path("/found")]
    assert time.monotonic() - start < 1.0


@pytest.mark.parametrize("env, timeout, cache", [
    ({}, 3.0, 120), ({"QUORVEL_CLOUD_DISCOVERY_TIMEOUT_SECONDS": "0.1", "QUORVEL_CLOUD_DISCOVERY_CACHE_SECONDS": "5"},
                     0.5, 30),
    ({"QUORVEL_CLOUD_DISCOVERY_TIMEOUT_SECONDS": "nan", "QUORVEL_CLOUD_DISCOVERY_CACHE_SECONDS": "300"}, 0.5, 300),
])
def test_discovery_settings_read_at_load(sr, env, timeout, cache):
    build = Path(sr.__file__).resolve().parents[2]
    host = Path(sys.modules["app.settings"].__file__).resolve().parents[1]
    child = {**os.environ, "PYTHONPATH": os.pathsep.join([str(build), str(host)]), **env}
    code = ("import app.services.strongroom as s;"
            "print(s._CLOUD_DISCOVERY_TIMEOUT_SECONDS, s._CLOUD_DISCOVERY_CACHE_SECONDS)")
    done = subprocess.run([sys.executable, "-c", code], env=child, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(timeout), str(cache)]
