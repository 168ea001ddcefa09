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


Usage = namedtuple("Usage", "total used free")


# a disk of 1 MB keeps a margin of a twentieth (50 000 bytes); a large disk
# at most 256 MiB
@pytest.mark.parametrize("total, free, fits", [
    (10**6, 150_000, False),
    (10**6, 249_999, False),   # the members fit, the margin does not
    (10**6, 250_000, True),
    (10**12, 200_000 + 256 * 2**20 - 1, False),
    (10**12, 200_000 + 256 * 2**20, True),
])
def test_declared_size_and_margin_must_fit_the_free_space(sr, tmp_path, monkeypatch, total, free, fits):
    path = tmp_path / "a.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("files/uploads/big.bin", b"\0" * 200_000)
        zf.writestr("files/uploads/backups/skipped.bin", b"\0" * 900_000)
    monkeypatch.setattr(shutil, "disk_usage", lambda p: Usage(total, 0, free))
    target = tmp_path / "T"
    with zipfile.ZipFile(path) as zf:
        # what is excluded does not count
        if fits:
            assert sr._safe_extract_prefix(zf, "files/uploads", target, exclude_relative_prefixes=["backups"]) == 1
        else:
            with pytest.raises(ValueError, match=f"^{NO_SPACE}$"):
                sr._safe_extract_prefix(zf, "files/uploads", target, exclude_relative_prefixes=["backups"])
            assert list(target.iterdir()) == []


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


FILE_AND_FOLDER = "ملف النسخة الاحتياطية غير صالح: يرد فيه العنصر التالي ملفًا ومجلدًا في آن واحد، فلم يُفك منه شيء: "


@pytest.mark.parametrize("names, named", [
    (["files/uploads/j", "files/uploads/j/x"], "files/uploads/j"),
    (["files/uploads/j/x", "files/uploads/j"], "files/uploads/j"),        # the folder's member first
    (["files/uploads/a/j", "files/uploads/b/../a/j/x"], "files/uploads/a/j"),  # met once the path is folded
    (["files/uploads/j", "files/uploads/j/"], "files/uploads/j"),         # a folder member of that name
])
def test_a_member_that_is_both_a_file_and_a_folder_refuses_the_archive_before_anything_is_written(
        sr, tmp_path, names, named):
    path = tmp_path / "a.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("files/uploads/patients/1/photo.jpg", b"p")
        for name in names:
            zf.writestr(name, b"" if name.endswith("/") else b"data")
    with zipfile.ZipFile(path) as zf, pytest.raises(ValueError) as refused:
        sr._safe_extract_prefix(zf, "files/uploads", tmp_path / "T")
    assert str(refused.value) == FILE_AND_FOLDER + named
    assert list((tmp_path / "T").iterdir()) == []
