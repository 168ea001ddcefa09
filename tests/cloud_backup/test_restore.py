"""Cloud copies: the listing, resolving a reference, the download check and
the restore through a staged, verified copy."""

from __future__ import annotations

import json
import logging
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from .cloud_helpers import enable, make_archive, put, cloud_setting_value

ROOT = "Quorvel Backups"


def _copy(folder, name, mtime=None, body="x"):
    return make_archive(Path(folder) / ROOT / name, body, mtime)


def _named(n, date="2024-05-01", time="10-00-00"):
    return f"quorvel_cloud_backup_CLOUD-MANUAL_ID-{n:08X}_{date}_Wed_{time}.zip"


@pytest.fixture
def clouds(db, session, tmp_path):
    one, own = tmp_path / "one", tmp_path / "own"
    (one / ROOT).mkdir(parents=True)
    (own / ROOT).mkdir(parents=True)
    enable(session, db, onedrive=one, custom=own)
    return one, own


def test_listing(db, session, clouds, tmp_path):
    sr = db
    one, own = clouds
    _copy(one, _named(1, "2024-05-01"), mtime=1_700_000_000)
    _copy(own, _named(1, "2024-05-01"), mtime=1_700_000_000)
    _copy(own, _named(2, "2024-06-01"))
    _copy(own, "quorvel_backup_old.bak", mtime=1_600_000_000)
    (own / ROOT / "notes.zip").write_bytes(b"not ours")
    (own / ROOT / "quorvel_total_backup_x.txt").write_text("no backup suffix")
    rows = sr.list_cloud_backup_files(session)
    assert [r["ref"] for r in rows] == ["custom:" + _named(2, "2024-06-01"), "onedrive:" + _named(1),
                                        "custom:" + _named(1), "custom:quorvel_backup_old.bak"]
    first = rows[0]
    assert list(first)[:7] == ["ref", "provider_key", "provider_label", "name", "size", "modified_at", "backup_kind"]
    assert (first["provider_label"], first["backup_kind"], first["display_date"], first["size"]) == (
        "مجلد مخصص", "cloud-full", "2024-06-01", (own / ROOT / first["name"]).stat().st_size)
    assert rows[1]["provider_label"] == "OneDrive"
    assert [r["name"] for r in sr.list_cloud_backup_files(session, limit=-3)] == [first["name"]]
    assert len(sr.list_cloud_backup_files(session, limit=2)) == 2
    assert len(sr.list_cloud_backup_files(session, limit=None)) == 4
    with pytest.raises(ValueError):
        sr.list_cloud_backup_files(session, limit="many")


def test_listing_skips_unreachable_and_disabled(db, session, tmp_path):
    sr = db
    own = tmp_path / "own"
    _copy(own, _named(3))
    assert sr.list_cloud_backup_files(session) == []  # cloud sync off
    enable(session, sr, onedrive="/no/such/folder", custom=own)
    assert [r["provider_key"] for r in sr.list_cloud_backup_files(session)] == ["custom"]


@pytest.mark.parametrize("ref, error, message", [
    ("no-colon.zip", ValueError, "مرجع النسخة السحابية غير صالح"),
    ("dropbox:x.zip", ValueError, "مرجع النسخة السحابية غير صالح"),
    ("custom:", ValueError, "مرجع النسخة السحابية غير صالح"),
    ("google_drive:" + _named(1), ValueError, "وجهة المزامنة السحابية المحددة غير مفعلة"),
    ("custom:..", FileNotFoundError, "ملف النسخة السحابية المحدد غير موجود"),
    ("custom:escape.zip", FileNotFoundError, "ملف النسخة السحابية المحدد غير موجود"),
    ("custom:notes.zip", FileNotFoundError, "ملف النسخة السحابية المحدد غير موجود"),
    ("custom:missing_quorvel_backup.zip", FileNotFoundError, "ملف النسخة السحابية المحدد غير موجود"),
])
def test_resolve_refusals(db, session, clouds, tmp_path, ref, error, message):
    sr = db
    one, own = clouds
    outside = make_archive(tmp_path / "quorvel_total_backup_outside.zip")
    (own / ROOT / "escape.zip").symlink_to(outside)
    (own / ROOT / "notes.zip").write_bytes(b"x")
    with pytest.raises(error) as err:
        sr._resolve_cloud_backup_archive(session, ref)
    assert str(err.value) == message


def test_resolve(db, session, clouds):
    sr = db
    one, own = clouds
    copy = _copy(one, _named(4))
    assert sr._resolve_cloud_backup_archive(session, "OneDrive:" + _named(4)) == (copy, "onedrive", "OneDrive")
    assert sr._resolve_cloud_backup_archive(session, "onedrive:sub/dir/" + _named(4))[0] == copy
    shutil.rmtree(one)
    with pytest.raises(FileNotFoundError, match="تعذر الوصول إلى مجلد المزامنة السحابية المحدد"):
        sr._resolve_cloud_backup_archive(session, "onedrive:" + _named(4))
    put(session, sr, **{"system.backup.cloud_sync.enabled": "0"})
    for call in (sr._resolve_cloud_backup_archive, sr.validate_cloud_backup_for_download, sr.restore_cloud_backup_file):
        with pytest.raises(ValueError, match="فعّل المزامنة السحابية أولاً"):
            call(session, "custom:" + _named(4))


@pytest.fixture
def real_copy(db, session, clouds):
    """A total archive of this database, placed in the custom cloud folder."""
    sr = db
    put(session, sr, **{"system.backup.cloud_sync.enabled": "0"})
    made = sr.create_total_backup_file(session)
    put(session, sr, **{"system.backup.cloud_sync.enabled": "1"})
    name = sr._cloud_destination_filename(made["path"])
    target = clouds[1] / ROOT / name
    shutil.copy2(made["path"], target)
    return target


def test_download_check(db, session, clouds, real_copy):
    sr = db
    assert sr.validate_cloud_backup_for_download(session, "custom:" + real_copy.name) == (
        real_copy, "custom", "مجلد مخصص")
    bad = _copy(clouds[1], _named(9))
    with pytest.raises(Exception) as err:
        sr.validate_cloud_backup_for_download(session, "custom:" + bad.name)
    assert not isinstance(err.value, FileNotFoundError)


def test_restore_keeps_this_servers_cloud_settings(db, session, clouds, real_copy, monkeypatch, caplog):
    sr = db
    sr._persist_cloud_sync_status(session, {"custom": {"status": "connected"}})
    before = sr._snapshot_cloud_sync_settings(session)
    seen = {}

    def restore(s, archive_path, actor_id=None):
        staged = Path(archive_path)
        seen.update(staged=staged, actor=actor_id, bytes=staged.read_bytes())
        # the restored database brings the other server's cloud settings
        put(s, sr, **{"system.backup.cloud_sync.enabled": "0", "system.backup.cloud_sync.keep_files": "9"})
        return {"ok": True, "restored": 3}
    monkeypatch.setattr(sr, "restore_total_backup_file", restore, raising=False)
    with caplog.at_level(logging.INFO, logger="app.runtime"):
        result = sr.restore_cloud_backup_file(session, "custom:" + real_copy.name, actor_id=7)
    staged = seen["staged"]
    assert staged.parent.name.startswith("quorvel_cloud_restore_download_")
    assert staged.parent.parent == Path(tempfile.gettempdir()) and not staged.parent.exists()
    assert seen["bytes"] == real_copy.read_bytes() and seen["actor"] == 7
    assert result == {"ok": True, "restored": 3, "cloud_restore": {
        "provider_key": "custom", "provider_label": "مجلد مخصص", "source_name": real_copy.name,
        "staged_and_verified": True, "cloud_settings_preserved": True}}
    session.expire_all()
    assert sr._snapshot_cloud_sync_settings(session) == before
    event = [r for r in caplog.records if getattr(r, "event", "") == "cloud_backup_restored"][0]
    assert event.fields == {"backup_ref": "custom:" + real_copy.name, "provider": "custom",
                            "source_name": real_copy.name}


def test_failed_restore_leaves_settings_and_no_staging(db, session, clouds, real_copy, monkeypatch, caplog):
    sr = db
    before = sr._snapshot_cloud_sync_settings(session)

    def busy(s, archive_path, actor_id=None):
        busy.staged = Path(archive_path)
        raise RuntimeError("توجد عملية باك أب أو استرجاع أخرى قيد التنفيذ حالياً. حاول مرة أخرى بعد اكتمالها.")
    monkeypatch.setattr(sr, "restore_total_backup_file", busy, raising=False)
    with caplog.at_level(logging.INFO, logger="app.runtime"), pytest.raises(RuntimeError, match="باك أب"):
        sr.restore_cloud_backup_file(session, "custom:" + real_copy.name)
    assert not busy.staged.parent.exists()
    assert sr._snapshot_cloud_sync_settings(session) == before
    assert not [r for r in caplog.records if getattr(r, "event", "") == "cloud_backup_restored"]
