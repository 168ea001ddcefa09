"""Runtime kind, Windows drive paths, the log filter and the candidate
folders of a configured path."""

from __future__ import annotations

from pathlib import Path

import pytest

DOCKER = "تعذر الوصول إلى مسار ويندوز من داخل Docker"
PACKAGE = "تعذر الوصول إلى مسار ويندوز في النسخة المغلفة"


@pytest.mark.parametrize("raw, groups", [
    ("  c:\\Users\\clinic\\OneDrive ", ("c", "Users/clinic/OneDrive")),
    ("D:/a//b/", ("D", "a//b/")),
    ("C:/", None), ("C:\\", None), ("C:", None), ("C:name", None), ("/mnt/c/x", None),
    ("\\\\server\\share\\x", None), (None, None), ("", None),
])
def test_windows_drive_path(sr, raw, groups):
    match = sr._windows_path_match(raw)
    assert (match.groups() if match else None) == groups


@pytest.mark.parametrize("raw, text", [(None, ""), ("E:\\Backups\\\\", "E:/Backups"), ("D:\\", "D:"),
                                       (" C:\\Data\\Backups\\ ", "C:/Data/Backups")])
def test_normalized_windows_path(sr, raw, text):
    assert sr._normalized_windows_path(raw) == text


def test_runtime_kind_from_evidence(sr, monkeypatch):
    marker = Path(sr._CLOUD_SYNC_CONTAINER_MARKER_FILE)
    cgroup = Path(sr._CLOUD_SYNC_CGROUP_FILE)
    assert sr._cloud_sync_runtime_kind() == "linux"  # control-group file missing
    cgroup.write_bytes(b"0::/\xff\xfe/KUBEPODS/abc\n")
    assert sr._cloud_sync_runtime_kind() == "docker" and sr._cloud_sync_is_docker_runtime()
    cgroup.write_text("0::/init.scope\n")
    assert sr._cloud_sync_runtime_kind() == "linux"
    marker.write_text("")
    assert sr._cloud_sync_runtime_kind() == "docker"
    monkeypatch.setattr(sr, "_CLOUD_SYNC_OS_NAME", "nt")
    assert sr._cloud_sync_runtime_kind() == "windows_package" and not sr._cloud_sync_is_docker_runtime()


def test_error_runtime_classification(sr):
    assert sr._cloud_sync_log_error_runtime("x: " + PACKAGE + " / " + DOCKER) == "docker"
    assert sr._cloud_sync_log_error_runtime(PACKAGE + ". more") == "windows_package"
    assert sr._cloud_sync_log_error_runtime(None) == ""
    assert sr._is_cloud_sync_path_guard_error(DOCKER) and not sr._is_cloud_sync_path_guard_error("other")


def _e(dest, status, error="", key=True):
    return {"destination_key" if key else "destination": dest, "status": status, "error": error}


@pytest.mark.parametrize("docker, entries, kept", [
    # under linux every path-guard entry goes, other entries stay in order
    (False, [_e("a", "failed", DOCKER), _e("b", "failed", "disk full"), _e("a", "success", PACKAGE + "!"),
             _e("c", "success")], [1, 3]),
    # under docker a newer success hides older Docker errors of its destination only
    (True, [_e("a", "success"), _e("a", "failed", DOCKER), _e("a", "failed", DOCKER)], [0]),
    (True, [_e("a", "failed", DOCKER), _e("a", "success")], [0, 1]),
    (True, [_e("a", "Success", key=False), _e("a", "failed", DOCKER), _e("b", "failed", DOCKER)], [0, 2]),
    (True, [_e("", "success"), _e("", "failed", DOCKER), _e("a", "partial"), _e("a", "failed", DOCKER)], [0, 1, 2, 3]),
    (True, [_e("a", "success"), _e("a", "failed", PACKAGE)], [0]),
    (True, [1, "x", None], []),
])
def test_log_filter(sr, docker, entries, kept):
    if docker:
        Path(sr._CLOUD_SYNC_CONTAINER_MARKER_FILE).write_text("")
    out = sr._filter_cloud_sync_log_entries_for_current_runtime(tuple(entries))
    assert out == [entries[i] for i in kept] and all(a is entries[i] for a, i in zip(out, kept))


def test_candidates_examples(sr, monkeypatch):
    host, desktop = (Path(r) for r in sr._CLOUD_SYNC_HOST_MOUNT_ROOTS)
    monkeypatch.setenv("QUORVEL_HOST_DRIVE_D_DIR", "/mnt/d")
    assert sr._candidate_paths_from_raw("D:\\Cloud\\OneDrive") == [
        Path("/mnt/d/Cloud/OneDrive"), host / "d/Cloud/OneDrive", desktop / "d/Cloud/OneDrive"]
    monkeypatch.setenv("QUORVEL_HOST_USERS_DIR", "/host/Users")
    monkeypatch.setenv("QUORVEL_ONEDRIVE_ROOT_DETECTED", " Yes ")
    monkeypatch.setenv("QUORVEL_ONEDRIVE_HOST_DIR", "C:\\Users\\clinic\\OneDrive")
    mount = Path(sr._CLOUD_SYNC_ONEDRIVE_MOUNT)
    assert sr._candidate_paths_from_raw("C:\\Users\\clinic\\OneDrive") == [
        mount, Path("/host/Users/clinic/OneDrive"), host / "c/Users/clinic/OneDrive",
        desktop / "c/Users/clinic/OneDrive"]
    assert sr._exact_onedrive_mount_candidate("c:/users/CLINIC/onedrive/Backups") == mount / "Backups"
    assert sr._exact_onedrive_mount_candidate("C:\\Users\\clinic\\OneDrive2") is None
    monkeypatch.setenv("QUORVEL_ONEDRIVE_CONTAINER_DIR", "/od")
    assert sr._exact_onedrive_mount_candidate("C:/Users/clinic/OneDrive/x/y") == Path("/od/x/y")
    for off in ("2", "y", ""):
        monkeypatch.setenv("QUORVEL_ONEDRIVE_ROOT_DETECTED", off)
        assert sr._exact_onedrive_mount_candidate("C:/Users/clinic/OneDrive") is None
    monkeypatch.setattr(sr, "_CLOUD_SYNC_OS_NAME", "nt")
    monkeypatch.setenv("QUORVEL_ONEDRIVE_ROOT_DETECTED", "TRUE")
    assert sr._exact_onedrive_mount_candidate("C:/Users/clinic/OneDrive") is None
    assert sr._candidate_paths_from_raw(" C:\\Users\\clinic\\OneDrive ") == [Path("C:\\Users\\clinic\\OneDrive")]


def test_mount_bases(sr, monkeypatch):
    host, desktop = (Path(r) for r in sr._CLOUD_SYNC_HOST_MOUNT_ROOTS)
    assert sr._host_mount_base_candidates_for_drive(None) == [] == sr._host_mount_base_candidates_for_drive("  ")
    assert sr._host_mount_base_candidates_for_drive("D") == [host / "d", desktop / "d"]
    monkeypatch.setenv("QUORVEL_HOST_USERS_DIR", "/host/c/USERS")
    assert sr._host_mount_base_candidates_for_drive("c") == [Path("/host/c"), host / "c", desktop / "c"]
    monkeypatch.setenv("QUORVEL_HOST_DRIVE_C_DIR", "/host/c")
    assert sr._host_mount_base_candidates_for_drive("c") == [Path("/host/c"), host / "c", desktop / "c"]
    monkeypatch.setenv("QUORVEL_HOST_USERS_DIR", "/profiles")
    assert sr._host_mount_base_candidates_for_drive("C")[:2] == [Path("/host/c"), Path("/profiles")]


@pytest.mark.parametrize("raw, out", [(None, []), ("", []), ("   ", []), ("/srv/backups", [Path("/srv/backups")]),
                                      ("C:", [Path("C:")])])
def test_candidates_plain(sr, raw, out):
    assert sr._candidate_paths_from_raw(raw) == out
