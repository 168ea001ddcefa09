"""Backup folders, destinations, listings, references, resolvers, deletion."""

from __future__ import annotations

import os
import time
from pathlib import Path

import pytest

TOTAL_NOT_FOUND = "ملف النسخة الاحتياطية الكاملة المحدد غير موجود"
AUTO_NOT_FOUND = "ملف النسخة المجدولة المحدد غير موجود"


def _touch(path: Path, age: float = 0.0, data: bytes = b"x") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    stamp = time.time() - age
    os.utime(path, (stamp, stamp))
    return path


def test_destination_specs_ignore_their_arguments(roots):
    sr = roots
    root = sr._MANAGED_BACKUP_ROOT
    assert sr._resolve_backup_base_dir("D:/elsewhere") == root
    assert sr._total_backup_dir(None, "other") == root / "total"
    assert sr._auto_backup_dir() == root / "scheduled" and sr._imaging_backup_dir() == root / "imaging"
    assert sr._configured_backup_base_dir(object()) == root and sr._configured_backup_base_dirs() == [root]
    specs = sr._backup_destination_runtime_specs(object())
    assert specs == [{"key": "managed", "label": "داخل البرنامج", "base_dir": root,
                      "configured_value": "storage/backups", "enabled": True, "is_default": True,
                      "auto_dir": root / "scheduled", "total_dir": root / "total"}]


def test_prepare_backup_runtime(roots):
    sr = roots
    root = sr._MANAGED_BACKUP_ROOT
    first = sr.prepare_backup_runtime()
    assert first == {"ok": True, "directories": {"base": str(root), "total": str(root / "total"),
                                                 "scheduled": str(root / "scheduled"),
                                                 "imaging": str(root / "imaging")},
                     "orphaned_partials_removed": 0}
    _touch(root / "total" / ".a.zip.0123.part", age=30000)
    _touch(root / "total" / ".b.zip.0123.part", age=10)
    second = sr.prepare_backup_runtime()
    assert second["directories"] == first["directories"] and second["orphaned_partials_removed"] == 1
    assert (root / "total" / ".b.zip.0123.part").exists()


def test_prepare_backup_runtime_stops_at_the_first_unusable_folder(roots):
    sr = roots
    root = sr._MANAGED_BACKUP_ROOT
    root.mkdir(parents=True)
    (root / "scheduled").write_bytes(b"not a folder")
    with pytest.raises(sr.BackupStorageError, match="مجلد scheduled"):
        sr.prepare_backup_runtime()
    assert (root / "total").is_dir() and not (root / "imaging").exists()


@pytest.mark.parametrize("name, expected", [
    ("notes.txt", False), ("old-backup.txt", True), ("QUORVEL-notes.dat", True), ("x.QRVBAK", True),
    (".quorvel_total_backup_x.zip.abc.part", True), ("clinic.zip", True),
])
def test_archive_test(sr, tmp_path, name, expected):
    assert sr._looks_like_backup_archive(_touch(tmp_path / name)) is expected


def test_a_folder_is_no_archive(sr, tmp_path):
    (tmp_path / "x.zip").mkdir()
    assert sr._looks_like_backup_archive(tmp_path / "x.zip") is False


def test_listings(roots):
    sr = roots
    assert sr.list_total_backup_files() == [] and sr.list_auto_backup_files(None) == []
    total = sr._MANAGED_BACKUP_ROOT / "total"
    for i in range(25):
        _touch(total / f"quorvel_total_backup_2024010{i % 10}_0{i % 10}0000_{i}.zip", age=1000 - i)
    _touch(total / "notes.txt")
    _touch(total / "some-backup.bin", age=5000)
    _touch(total / ".quorvel_total_backup_x.zip.0123456789abcdef.part")  # a copy in progress
    items = sr.list_total_backup_files(limit=200)
    assert len(items) == 26 and not any(i["name"].endswith(".part") or i["name"] == "notes.txt" for i in items)
    assert [i["modified_at"] for i in items] == sorted((i["modified_at"] for i in items), reverse=True)
    first = items[0]
    assert list(first)[:9] == ["ref", "name", "path", "size", "modified_at", "destination_key", "destination_label",
                               "base_dir", "backup_kind"]
    assert first["ref"] == "managed:" + first["name"] and first["backup_kind"] == "manual-full"
    assert items[-1]["name"] == "some-backup.bin" and items[-1]["family"] == "legacy"
    assert sr._resolve_total_backup_archive(None, backup_ref=first["ref"]) == Path(first["path"])
    for limit, count in [(0, 20), (None, 20), (-5, 1), (3, 3)]:
        assert len(sr.list_total_backup_files(limit=limit)) == count
    _touch(sr._MANAGED_BACKUP_ROOT / "scheduled" / "quorvel_auto_backup_20240101_000000.zip")
    auto = sr.list_auto_backup_files()
    assert [i["backup_kind"] for i in auto] == ["scheduled-full"] and auto[0]["source_type"] == "AUTO"
    with pytest.raises(ValueError):
        sr.list_total_backup_files(limit="many")


@pytest.mark.parametrize("value, parsed", [
    (None, ("", "")), ("   ", ("", "")), ("a.zip", ("", "a.zip")), ("MANAGED:/etc/x/a.zip", ("managed", "a.zip")),
    ("managed:", ("managed", "")), ("k:..", ("k", "..")),
])
def test_reference_parsing(sr, value, parsed):
    assert sr._parse_total_backup_reference(value) == parsed


def test_resolvers(roots):
    sr = roots
    total = _touch(sr._MANAGED_BACKUP_ROOT / "total" / "t.zip")
    auto = _touch(sr._MANAGED_BACKUP_ROOT / "scheduled" / "a.zip")
    assert sr._resolve_total_backup_archive(None, filename=" t.zip ") == total
    assert sr._resolve_total_backup_archive(None, backup_ref="managed:t.zip", filename="zzz") == total
    with pytest.raises(ValueError, match="اختر ملف النسخة الاحتياطية الكاملة أولاً"):
        sr._resolve_total_backup_archive(None, backup_ref="t.zip")
    with pytest.raises(FileNotFoundError, match=TOTAL_NOT_FOUND):
        sr._resolve_total_backup_archive(None, backup_ref="managed:gone.zip", filename="t.zip")
    with pytest.raises(FileNotFoundError, match=TOTAL_NOT_FOUND):
        sr._resolve_total_backup_archive(None, filename="..")
    assert sr._resolve_auto_backup_archive(None, backup_ref="a.zip") == auto
    assert sr._resolve_auto_backup_archive(None, filename="/x/y/a.zip") == auto
    with pytest.raises(FileNotFoundError, match=AUTO_NOT_FOUND):
        sr._resolve_auto_backup_archive(None, filename="a.zip", backup_ref="cloud:other.zip")
    with pytest.raises(ValueError, match="اختر ملف النسخة المجدولة أولاً"):
        sr._resolve_auto_backup_archive(None, filename=".", backup_ref="  ")
    with pytest.raises(FileNotFoundError, match=AUTO_NOT_FOUND):
        sr.load_auto_backup_payload_from_filename(None, filename="gone.zip")


def test_delete_backup_file(roots, tmp_path):
    sr = roots
    inside = _touch(sr._MANAGED_BACKUP_ROOT / "total" / "a.zip", data=b"12345")
    outside = _touch(tmp_path / "elsewhere" / "b.zip")
    with pytest.raises(FileNotFoundError, match="ملف النسخة الاحتياطية غير موجود"):
        sr.delete_backup_file(sr._MANAGED_BACKUP_ROOT / "total")
    with pytest.raises(FileNotFoundError):
        sr.delete_backup_file(tmp_path / "missing.zip")
    with pytest.raises(ValueError, match="مسار ملف النسخة الاحتياطية غير صالح"):
        sr.delete_backup_file(outside, root_dir=sr._MANAGED_BACKUP_ROOT)
    # without a root folder the managed backups folder is the limit
    with pytest.raises(ValueError, match="مسار ملف النسخة الاحتياطية غير صالح"):
        sr.delete_backup_file(str(outside))
    assert outside.exists()
    assert sr.delete_backup_file(str(inside)) == {"ok": True, "deleted": True, "name": "a.zip",
                                                  "path": str(inside), "size": 5}
    assert not inside.exists()
    assert sr.delete_backup_file(outside, root_dir=tmp_path)["name"] == "b.zip"
