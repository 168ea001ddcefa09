"""Fixtures of the cloud backup sync tests: the module with its platform
values (operating-system family, container evidence files, mount points,
home folder, temporary folder) pointed into the test's own folders, backup
archives in the managed backups folder, and helpers for settings."""

from __future__ import annotations

import json
import os
import shutil
import zipfile
from pathlib import Path

import pytest

CLIENT_VARS = ("ONEDRIVE", "OneDrive", "OneDriveCommercial", "OneDriveConsumer", "GOOGLE_DRIVE_PATH", "GOOGLEDRIVE",
               "QUORVEL_ONEDRIVE_ROOT_DETECTED", "QUORVEL_ONEDRIVE_HOST_DIR", "QUORVEL_ONEDRIVE_CONTAINER_DIR",
               "QUORVEL_HOST_USERS_DIR", "QUORVEL_HOST_DRIVE_C_DIR", "QUORVEL_HOST_DRIVE_D_DIR")


@pytest.fixture
def sr(tmp_path, monkeypatch):
    """The module on plain Linux: no container markers, mount roots and the
    home folder inside tmp_path, an empty discovery cache."""
    import tempfile

    import app.services.strongroom as module

    for name in CLIENT_VARS:
        monkeypatch.delenv(name, raising=False)
    plat = tmp_path / "platform"
    plat.mkdir()
    monkeypatch.setattr(module, "_CLOUD_SYNC_OS_NAME", "posix")
    monkeypatch.setattr(module, "_CLOUD_SYNC_CONTAINER_MARKER_FILE", str(plat / "dockerenv"))
    monkeypatch.setattr(module, "_CLOUD_SYNC_CGROUP_FILE", str(plat / "cgroup"))
    monkeypatch.setattr(module, "_CLOUD_SYNC_HOST_MOUNT_ROOTS", (str(plat / "host_mnt"), str(plat / "desktop_host")))
    monkeypatch.setattr(module, "_CLOUD_SYNC_ONEDRIVE_MOUNT", str(plat / "cloud_mnt" / "onedrive"))
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    module._CLOUD_DISCOVERY_CACHE.clear()
    module._CLOUD_DISCOVERY_INFLIGHT.clear()
    module.plat = plat
    yield module
    module._CLOUD_DISCOVERY_CACHE.clear()
    module._CLOUD_DISCOVERY_INFLIGHT.clear()


@pytest.fixture
def db(sr, session, engine, monkeypatch):
    """The module with its engine on this test's database and the managed
    backups folder emptied."""
    monkeypatch.setattr(sr, "engine", engine)
    root = sr._MANAGED_BACKUP_ROOT
    if root.exists():
        shutil.rmtree(root)
    yield sr
    if root.exists():
        shutil.rmtree(root)


def make_archive(path: Path, body: str = "x", mtime: float | None = None) -> Path:
    """A small archive that passes the archive check (manifest inside)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("manifest.json", json.dumps({"body": body}))
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def total_archive(sr, n: int, mtime: float | None = None) -> Path:
    name = f"quorvel_total_backup_MANUAL_ID-{n:08X}_2024-05-{1 + n % 28:02d}_Wed_10-00-{n % 60:02d}.zip"
    return make_archive(sr._MANAGED_BACKUP_ROOT / "total" / name, str(n), mtime)


def put(session, sr, **values):
    for key, value in values.items():
        session.merge(sr.SystemSetting(key=key, value=value))
    session.commit()


def setting(session, sr, name):
    session.expire_all()
    return sr.get_setting(session, "system.backup.cloud_sync." + name, None)


def enable(session, sr, **providers):
    """Cloud sync on with the given providers: key -> folder (enabled)."""
    config = {key: {"enabled": True, "path": str(path)} for key, path in providers.items()}
    put(session, sr, **{"system.backup.cloud_sync.enabled": "1",
                        "system.backup.cloud_sync.providers": json.dumps(config)})
