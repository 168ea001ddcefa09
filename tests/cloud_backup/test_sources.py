"""The local archives a run sends, and the check of one source."""

from __future__ import annotations

import os
import zipfile

import pytest

from .cloud_helpers import make_archive, total_archive


def _auto(sr, n, mtime):
    name = f"quorvel_auto_backup_AUTO_ID-{n:08X}_2024-05-01_Wed_10-00-00.zip"
    return make_archive(sr._MANAGED_BACKUP_ROOT / "scheduled" / name, str(n), mtime)


def test_priority_first_then_newest(db, session, tmp_path):
    sr = db
    t = [total_archive(sr, i, mtime=1_700_000_000 + i) for i in range(4)]
    same = _auto(sr, 9, 1_700_000_003)  # as new as t[3]: the total archive comes first
    outside = make_archive(tmp_path / "quorvel_total_backup_elsewhere.zip")
    link = t[0].parent / "link.zip"
    link.symlink_to(t[0])
    got = sr._latest_local_backup_files(session, 4, preferred_files=[
        str(t[1]), outside, "/etc/hostname", tmp_path / "gone.zip", None, str(t[1].parent / ".." / "total" / t[1].name),
        link])
    assert got == [t[1], t[0], t[3], same]
    assert sr._latest_local_backup_files(session, 2, preferred_files=[t[0], t[1], t[2]]) == [t[0], t[1]]


@pytest.mark.parametrize("keep", [0, None, -4, "1"])
def test_at_least_one_source(db, session, keep):
    sr = db
    newest = total_archive(sr, 2, mtime=1_700_000_100)
    total_archive(sr, 1, mtime=1_700_000_000)
    assert sr._latest_local_backup_files(session, keep) == [newest]


def test_source_check(sr, tmp_path):
    missing = sr._validate_sync_source_file(tmp_path / "nope.zip")
    assert missing == (False, "ملف النسخة الاحتياطية غير موجود")
    bak = tmp_path / "old.bak"
    bak.write_text("anything")
    assert sr._validate_sync_source_file(bak) == (True, "")
    upper = tmp_path / "X.ZIP"
    with zipfile.ZipFile(upper, "w") as zf:
        zf.writestr("other.json", "{}")
    ok, message = sr._validate_sync_source_file(upper)
    assert not ok and "manifest.json" in message
    assert sr._validate_sync_source_file(make_archive(tmp_path / "good.zip")) == (True, "")
    assert sr._cloud_sync_file_pattern() == "quorvel_*backup_*.zip"


def test_a_listed_link_leading_out_of_the_destinations_is_dropped(db, session, tmp_path):
    sr = db
    kept = total_archive(sr, 1, mtime=1_700_000_000)
    secret = make_archive(tmp_path / "elsewhere" / "quorvel_total_backup_MANUAL_ID-00000099_2024-05-01_Wed_10-00-00.zip")
    link = kept.parent / "quorvel_total_backup_MANUAL_ID-00000098_2024-05-02_Thu_10-00-00.zip"
    link.symlink_to(secret)
    os.utime(secret, (1_800_000_000, 1_800_000_000))
    assert sr._latest_local_backup_files(session, 5) == [kept]
