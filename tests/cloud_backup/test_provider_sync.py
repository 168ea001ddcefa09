"""One provider's sync: copies under cloud names, retention by modification
time, the error list and the short results."""

from __future__ import annotations

import os
import time
from pathlib import Path

import pytest

from .cloud_helpers import make_archive

ROOT = "Quorvel Backups"


def _source(folder: Path, n: int, mtime=None) -> Path:
    name = f"quorvel_total_backup_MANUAL_ID-{n:08X}_2024-05-{1 + n:02d}_Wed_10-00-00.zip"
    return make_archive(folder / name, str(n), mtime)


@pytest.fixture
def cloud(tmp_path):
    folder = tmp_path / "cloud"
    (folder / ROOT).mkdir(parents=True)
    return folder


def _old_copies(cloud, count, start=0):
    """Cloud copies from earlier runs, older than anything written now."""
    return [make_archive(cloud / ROOT / f"quorvel_cloud_backup_CLOUD-MANUAL_ID-{0xA0 + i:08X}_2023-01-01_Sun_00-00-00.zip",
                         mtime=time.time() - 10000 + i) for i in range(start, start + count)]


def _sync(sr, cloud, sources, keep, **provider):
    return sr._sync_files_to_provider(provider={"key": "custom", "path": str(cloud), **provider},
                                      local_files=sources, keep_count=keep, trigger="manual-now")


def _names(cloud):
    return sorted(p.name for p in (cloud / ROOT).iterdir())


def test_copies_and_retention(sr, tmp_path, cloud):
    sources = [_source(tmp_path / "local", i) for i in range(2)]
    old = _old_copies(cloud, 5)
    (cloud / ROOT / "notes.txt").write_text("not a backup")
    (cloud / ROOT / "holiday.zip").write_bytes(b"foreign")
    result = _sync(sr, cloud, sources, 3)
    cloud_names = [sr._cloud_destination_filename(s) for s in sources]
    assert cloud_names[0].startswith("quorvel_cloud_backup_CLOUD-MANUAL_ID-00000000_2024-05-01")
    assert list(result) == ["ok", "status", "error", "duration_ms", "requested_count", "synced_count",
                            "ignored_count", "deleted_count", "retention_deferred", "target_dir", "first_file",
                            "trigger"]
    assert {k: result[k] for k in ("ok", "status", "error", "requested_count", "synced_count", "ignored_count",
                                   "deleted_count", "retention_deferred", "target_dir", "first_file", "trigger")} == {
        "ok": True, "status": "connected", "error": "", "requested_count": 2, "synced_count": 2, "ignored_count": 4,
        "deleted_count": 4, "retention_deferred": False, "target_dir": str(cloud / ROOT), "first_file": cloud_names[0],
        "trigger": "manual-now"}
    assert _names(cloud) == sorted(cloud_names + [old[-1].name, "holiday.zip", "notes.txt"])
    assert (cloud / ROOT / cloud_names[1]).read_bytes() == sources[1].read_bytes()


def test_written_copies_are_never_deleted(sr, tmp_path, cloud):
    sources = [_source(tmp_path / "local", i) for i in range(5)]
    _old_copies(cloud, 2)
    result = _sync(sr, cloud, sources, 3)
    assert (result["deleted_count"], result["ignored_count"], result["ok"]) == (2, 4, True)
    assert _names(cloud) == sorted(sr._cloud_destination_filename(s) for s in sources)


@pytest.mark.parametrize("keep", [0, None])
def test_zero_keep_count_keeps_one(sr, tmp_path, cloud, keep):
    sources = [_source(tmp_path / "local", 1)]
    old = _old_copies(cloud, 3)
    os.utime(old[2], (time.time() + 100,) * 2)  # newer than the copy written below
    result = _sync(sr, cloud, sources, keep)
    assert _names(cloud) == sorted([sr._cloud_destination_filename(sources[0]), old[2].name])
    assert (result["deleted_count"], result["ignored_count"]) == (2, 3)


def test_bad_source_defers_retention(sr, tmp_path, cloud):
    empty = tmp_path / "local" / "quorvel_total_backup_broken.zip"
    empty.parent.mkdir()
    empty.write_bytes(b"")
    good = _source(tmp_path / "local", 1)
    _old_copies(cloud, 4)
    result = _sync(sr, cloud, [empty, good], 1)
    assert (result["ok"], result["status"], result["retention_deferred"], result["deleted_count"],
            result["synced_count"], result["ignored_count"]) == (False, "partial", True, 0, 1, 4)
    assert result["error"].startswith(empty.name + ": ملف النسخة الاحتياطية فارغ")
    assert result["first_file"] == sr._cloud_destination_filename(good)


def test_every_copy_fails(sr, tmp_path, cloud, monkeypatch):
    sources = [_source(tmp_path / "local", i) for i in range(2)]

    def refuse(src, dst, attempts=6):
        raise PermissionError("read-only cloud folder")
    monkeypatch.setattr(sr, "_copy_cloud_file_with_retry", refuse)
    result = _sync(sr, cloud, sources, 3)
    assert (result["status"], result["synced_count"], result["first_file"]) == (
        "failed", 0, sr._cloud_destination_filename(sources[0]))
    assert result["error"] == " | ".join(f"{s.name}: read-only cloud folder" for s in sources)


def test_first_five_errors(sr, tmp_path, cloud):
    missing = [tmp_path / f"gone{i}.zip" for i in range(7)]
    result = _sync(sr, cloud, missing, 3)
    assert result["error"] == " | ".join(f"gone{i}.zip: ملف النسخة الاحتياطية غير موجود" for i in range(5))
    assert (result["status"], result["first_file"], result["requested_count"]) == ("failed", "", 7)


def test_refused_deletion_goes_on(sr, tmp_path, cloud, monkeypatch):
    sources = [_source(tmp_path / "local", 1)]
    old = _old_copies(cloud, 3)
    real = sr.safe_delete_file

    def delete(path, root_dir=None):
        if Path(path).name == old[1].name:
            raise sr.BackupStorageError("in use")
        return real(path, root_dir=root_dir)
    monkeypatch.setattr(sr, "safe_delete_file", delete)
    result = _sync(sr, cloud, sources, 1)
    assert (result["ok"], result["status"], result["retention_deferred"], result["deleted_count"]) == (
        False, "partial", True, 2)
    assert result["error"] == f"تعذر حذف النسخة السحابية القديمة {old[1].name}: in use"
    assert old[1].exists() and not old[0].exists()


def test_short_results(sr, tmp_path, cloud, monkeypatch):
    stale = cloud / ROOT / ".x.zip.abc.part"
    stale.write_bytes(b"partial")
    os.utime(stale, (time.time() - 7 * 3600, time.time() - 7 * 3600))
    empty = _sync(sr, cloud, [], 3)
    assert empty == {"ok": False, "status": "empty",
                     "error": "لا توجد نسخ احتياطية محلية صالحة للمزامنة. أنشئ نسخة احتياطية كاملة أو مجدولة أولاً.",
                     "duration_ms": empty["duration_ms"], "requested_count": 0, "synced_count": 0,
                     "ignored_count": 0, "deleted_count": 0, "target_dir": str(cloud / ROOT), "trigger": "manual-now"}
    assert stale.exists()  # not swept without sources
    gone = _sync(sr, tmp_path / "nowhere", [tmp_path / "a.zip", tmp_path / "b.zip"], 3)
    assert gone == {"ok": False, "status": "unavailable", "error": "تعذر الوصول إلى المسار المحدد",
                    "duration_ms": gone["duration_ms"], "requested_count": 2, "synced_count": 0, "ignored_count": 0,
                    "deleted_count": 0, "target_dir": "", "trigger": "manual-now"}
    assert not (tmp_path / "nowhere").exists()
    fresh = cloud / ROOT / ".y.zip.def.part"
    fresh.write_bytes(b"in progress")
    _sync(sr, cloud, [_source(tmp_path / "local", 1)], 3)
    assert not stale.exists() and fresh.exists()


@pytest.mark.parametrize("segment", ["", "BR1_"])
def test_retention_deletes_only_this_servers_copies(sr, tmp_path, cloud, monkeypatch, segment):
    monkeypatch.setattr(sr, "_enterprise_backup_name_segment", lambda: segment)
    token = f"_{segment.strip('_')}" if segment else ""
    own = [make_archive(cloud / ROOT / f"quorvel_cloud_backup_CLOUD-{kind}{token}_ID-{0xB0 + i:08X}"
                        f"_2023-01-01_Sun_00-00-00.zip", mtime=time.time() - 9000 + i)
           for i, kind in enumerate(["MANUAL", "AUTO", "MANUAL"])]
    others = ["quorvel_cloud_backup_CLOUD-AUTO_BR2_ID-000000C1_2023-01-01_Sun_00-00-00.zip",
              "quorvel_cloud_backup_CLOUD-MANUAL_BR1-OLD_ID-000000C2_2023-01-01_Sun_00-00-00.zip",
              "quorvel_cloud_backup_MANUAL_ID-000000C3_2023-01-01_Sun_00-00-00.zip",
              "quorvel_total_backup_20230101_101010.zip", "quorvel_backup_notes.zip", "my quorvel backup.zip",
              "quorvel_auto_backup_AUTO_ID-000000C4_2023-01-01_Sun_00-00-00.zip"]
    others.append("quorvel_cloud_backup_CLOUD-MANUAL_ID-000000C5_2023-01-01_Sun_00-00-00.zip" if segment else
                  "quorvel_cloud_backup_CLOUD-MANUAL_BR1_ID-000000C5_2023-01-01_Sun_00-00-00.zip")
    for i, name in enumerate(others):
        make_archive(cloud / ROOT / name, mtime=time.time() - 20000 + i)
    source = make_archive(tmp_path / "local" / f"quorvel_total_backup_MANUAL{token}_ID-0000000A"
                          f"_2024-05-01_Wed_10-00-00.zip", "a")
    result = _sync(sr, cloud, [source], 2)
    written = sr._cloud_destination_filename(source)
    assert token in written
    assert _names(cloud) == sorted(others + [written, own[-1].name])
    assert (result["ok"], result["deleted_count"], result["ignored_count"]) == (True, 2, 2)
