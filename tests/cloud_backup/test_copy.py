"""The verified copy with retry and the provider write test."""

from __future__ import annotations

import os
import tempfile
import time
from pathlib import Path

import pytest

from .cloud_helpers import make_archive

GAVE_UP = "تعذر حفظ نسخة احتياطية سليمة داخل مجلد المزامنة بعد عدة محاولات، مع الحفاظ على أي نسخة سابقة موجودة: "
DIRECT = "فشل التحقق من ملف المزامنة بعد النسخ المباشر"


@pytest.fixture
def atomic(sr, monkeypatch):
    """Counts the atomic copies; the first `fail[0]` of them fail."""
    real = sr.atomic_copy_verified
    calls, fail = [], [0]

    def copy(src, dst, **kw):
        calls.append(kw)
        if len(calls) <= fail[0]:
            raise OSError("cloud folder refused the replace")
        return real(src, dst, **kw)
    monkeypatch.setattr(sr, "atomic_copy_verified", copy)
    return calls, fail


@pytest.fixture
def clock(monkeypatch):
    """The pauses taken, on a clock that only they advance."""
    now, pauses = [1000.0], []

    def sleep(seconds):
        pauses.append(seconds)
        now[0] += seconds
    monkeypatch.setattr(time, "sleep", sleep)
    monkeypatch.setattr(time, "monotonic", lambda: now[0])
    return pauses


def test_identical_copy_left_alone(sr, tmp_path, atomic):
    src = make_archive(tmp_path / "a.zip")
    target = tmp_path / "cloud" / "a.zip"
    sr._copy_cloud_file_with_retry(src, target)
    assert target.read_bytes() == src.read_bytes() and len(atomic[0]) == 1
    os.utime(target, (1000, 1000))
    sr._copy_cloud_file_with_retry(str(src), str(target))
    assert target.stat().st_mtime == 1000 and len(atomic[0]) == 1


def test_second_attempt_after_one_pause(sr, tmp_path, atomic, clock):
    calls, fail = atomic
    fail[0] = 1
    src = make_archive(tmp_path / "a.zip", "new")
    target = make_archive(tmp_path / "cloud" / "a.zip", "older")
    sr._copy_cloud_file_with_retry(src, target)
    assert clock == [0.5]
    assert target.read_bytes() == src.read_bytes() and calls == [{"attempts": 1, "validate_zip": True}] * 2


def test_direct_copy_when_target_absent(sr, tmp_path, atomic):
    atomic[1][0] = 99
    src = make_archive(tmp_path / "a.zip")
    target = tmp_path / "cloud" / "deep" / "a.zip"
    sr._copy_cloud_file_with_retry(src, target)
    assert target.read_bytes() == src.read_bytes() and len(atomic[0]) == 1
    assert [p.name for p in target.parent.iterdir()] == ["a.zip"]


def test_older_copy_survives_every_failed_attempt(sr, tmp_path, atomic, clock):
    calls, fail = atomic
    fail[0] = 99
    src = make_archive(tmp_path / "a.zip", "new")
    target = make_archive(tmp_path / "cloud" / "a.zip", "older")
    old = target.read_bytes()
    with pytest.raises(PermissionError) as err:
        sr._copy_cloud_file_with_retry(src, target, 3)
    assert clock == [0.5, 1.0] and len(calls) == 3
    assert str(err.value) == GAVE_UP + str(target.parent) + ". التفاصيل: cloud folder refused the replace"
    assert isinstance(err.value.__cause__, OSError)
    assert target.read_bytes() == old and sorted(p.name for p in target.parent.iterdir()) == ["a.zip"]


def test_direct_copy_that_does_not_verify_is_removed(sr, tmp_path, atomic, monkeypatch):
    atomic[1][0] = 99
    src = make_archive(tmp_path / "a.zip")
    target = tmp_path / "cloud" / "a.zip"
    real = sr.file_sha256
    monkeypatch.setattr(sr, "file_sha256", lambda p, **k: "0" * 64 if Path(p) == target else real(p, **k))
    with pytest.raises(PermissionError) as err:
        sr._copy_cloud_file_with_retry(src, target, 2)
    assert str(err.value).endswith(DIRECT) and not target.exists()


@pytest.mark.parametrize("attempts", [0, -3])
def test_at_least_one_attempt(sr, tmp_path, atomic, clock, attempts):
    atomic[1][0] = 99
    src = make_archive(tmp_path / "a.zip")
    target = make_archive(tmp_path / "cloud" / "a.zip", "older")
    with pytest.raises(PermissionError):
        sr._copy_cloud_file_with_retry(src, target, attempts)
    assert len(atomic[0]) == 1 and clock == []


def test_bad_source_fails_before_any_attempt(sr, tmp_path, atomic):
    src = tmp_path / "empty.zip"
    src.write_bytes(b"")
    with pytest.raises(sr.BackupStorageError, match="فارغ"):
        sr._copy_cloud_file_with_retry(src, tmp_path / "cloud" / "x.zip")
    assert atomic[0] == [] and not (tmp_path / "cloud").exists()


# ---- the write test ----

def _leftovers(folder):
    return [p.name for p in Path(folder).iterdir()]


def test_write_test_succeeds_and_cleans_up(sr, tmp_path):
    cloud = tmp_path / "GoogleDriveFolder"
    cloud.mkdir()
    result = sr._test_provider_sync({"key": "custom", "path": "", "detected_path": str(cloud)})
    assert list(result) == ["ok", "status", "error", "duration_ms", "requested_count", "synced_count",
                            "ignored_count", "deleted_count", "target_dir", "first_file", "trigger"]
    assert (result["ok"], result["status"], result["error"], result["synced_count"], result["target_dir"],
            result["trigger"]) == (True, "connected", "", 1, str(cloud / "Quorvel Backups"), "test")
    assert result["first_file"].startswith("quorvel_sync_test_") and result["first_file"].endswith(".txt")
    assert len(result["first_file"]) == len("quorvel_sync_test_20240501_101010.txt")
    assert _leftovers(cloud / "Quorvel Backups") == [] and _leftovers(tempfile.gettempdir()) == []
    assert result["duration_ms"] >= 0


def test_write_test_unavailable(sr):
    result = sr._test_provider_sync({"key": "onedrive", "path": "D:\\Cloud"})
    assert result == {"ok": False, "status": "unavailable", "error": sr._cloud_sync_unavailable_error("D:\\Cloud"),
                      "duration_ms": result["duration_ms"], "requested_count": 1, "synced_count": 0,
                      "ignored_count": 0, "deleted_count": 0, "target_dir": "", "first_file": "", "trigger": "test"}
    with pytest.raises(KeyError):
        sr._test_provider_sync({"path": "/x"})


def test_write_test_in_a_folder_that_takes_nothing(sr, tmp_path, monkeypatch, atomic, clock):
    atomic[1][0] = 99
    cloud = tmp_path / "cloud"
    (cloud / "Quorvel Backups").mkdir(parents=True)
    real = sr.validate_backup_archive

    def refuse_in_cloud(path):
        if Path(path).parent.parent == cloud:
            raise sr.BackupStorageError("refused in the cloud folder")
        return real(path)
    monkeypatch.setattr(sr, "validate_backup_archive", refuse_in_cloud)
    result = sr._test_provider_sync({"key": "custom", "path": str(cloud)})
    assert clock == [0.5, 1.0] and result["duration_ms"] == 1500
    assert (result["ok"], result["status"], result["synced_count"]) == (False, "failed", 0)
    assert result["error"].startswith(GAVE_UP) and result["error"].endswith("refused in the cloud folder")
    assert _leftovers(cloud / "Quorvel Backups") == [] and _leftovers(tempfile.gettempdir()) == []
