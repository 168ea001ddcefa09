"""Helpers of the cloud backup sync tests: archives and settings rows."""

from __future__ import annotations

import json
import os
import zipfile
from pathlib import Path

from ..settings_rows import put_settings, setting_value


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
    put_settings(session, values, commit=True)


def cloud_setting_value(session, sr, name):
    return setting_value(session, "system.backup.cloud_sync." + name, fresh=True)


def enable(session, sr, **providers):
    """Cloud sync on with the given providers: key -> folder (enabled)."""
    config = {key: {"enabled": True, "path": str(path)} for key, path in providers.items()}
    put(session, sr, **{"system.backup.cloud_sync.enabled": "1",
                        "system.backup.cloud_sync.providers": json.dumps(config)})
