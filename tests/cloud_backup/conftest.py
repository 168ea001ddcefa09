"""Fixtures of the cloud backup sync tests: the module with its platform
values (operating-system family, container evidence files, mount points,
home folder, temporary folder) pointed into the test's own folders, backup
archives in the managed backups folder, and helpers for settings."""

from __future__ import annotations

import shutil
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
