"""Safe extraction limits: the declared size must fit the staging folder,
and a member may not grow past what it declares."""

from __future__ import annotations

import io
import shutil
import zipfile
from collections import namedtuple

import pytest

NO_SPACE = "لا توجد مساحة كافية لفك ملف النسخة الاحتياطية في مجلد التجهيز"
OVERSIZED = "تم إيقاف فك ملف النسخة الاحتياطية لأن أحد عناصره تجاوز الحجم المعلن له"


def test_declared_size_beyond_free_space_is_refused(sr, tmp_path, monkeypatch):
    path = tmp_path / "a.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("files/uploads/big.bin", b"\0" * 200_000)
        zf.writestr("files/uploads/backups/skipped.bin", b"\0" * 900_000)
    Usage = namedtuple("Usage", "total used free")
    monkeypatch.setattr(shutil, "disk_usage", lambda p: Usage(10**9, 0, 150_000))
    target = tmp_path / "T"
    with zipfile.ZipFile(path) as zf, pytest.raises(ValueError, match=f"^{NO_SPACE}$"):
        sr._safe_extract_prefix(zf, "files/uploads", target)
    assert list(target.iterdir()) == []
    # what is excluded does not count
    monkeypatch.setattr(shutil, "disk_usage", lambda p: Usage(10**9, 0, 250_000))
    with zipfile.ZipFile(path) as zf:
        assert sr._safe_extract_prefix(zf, "files/uploads", target, exclude_relative_prefixes=["backups"]) == 1


class LyingArchive:
    """A member whose data runs far past the size its entry declares."""

    def __init__(self, declared, actual):
        self.info = zipfile.ZipInfo("files/uploads/bomb.bin")
        self.info.file_size = declared
        self.actual = actual

    def infolist(self):
        return [self.info]

    def open(self, info):
        return io.BytesIO(b"\0" * self.actual)


def test_a_member_growing_past_its_declared_size_stops(sr, tmp_path):
    with pytest.raises(ValueError, match=f"^{OVERSIZED}$"):
        sr._safe_extract_prefix(LyingArchive(10, 3 * 1048576), "files/uploads", tmp_path / "T")
    assert (tmp_path / "T" / "bomb.bin").stat().st_size <= 10
    assert sr._safe_extract_prefix(LyingArchive(5, 5), "files/uploads", tmp_path / "U") == 1
