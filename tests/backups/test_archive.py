"""The total archive: writer, on-demand total backup, verified reader."""

from __future__ import annotations

import hashlib
import json
import os
import stat
import zipfile
from pathlib import Path

import pytest


def _members(path):
    with zipfile.ZipFile(path) as zf:
        return zf.namelist(), {n: zf.read(n) for n in zf.namelist()}


def test_total_backup_round_trip(roots, clinic):
    sr = roots
    (sr._UPLOADS_ROOT / "patients").mkdir(parents=True)
    (sr._UPLOADS_ROOT / "patients" / "photo.jpg").write_bytes(b"jpg")
    result = sr.create_total_backup_file(clinic)
    path = Path(result["path"])
    assert path.is_file() and path.parent == sr._MANAGED_BACKUP_ROOT / "total"
    names, data = _members(path)
    manifest = json.loads(data["manifest.json"])
    for key, entry in manifest["sections"].items():
        assert hashlib.sha256(data[entry["path"]]).hexdigest() == entry["sha256"]
    payload = sr.read_total_backup_archive(path)
    assert [r["username"] for r in payload["tables"]["users"]] == ["dr.a"]
    assert "files/uploads/patients/photo.jpg" in names
    assert result["cloud_sync"] == {"queued": False}
