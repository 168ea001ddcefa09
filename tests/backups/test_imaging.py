"""Imaging archives: listing, lookup, creation, safe extraction and restore."""

from __future__ import annotations

import json
import fcntl
import os
import re
import shutil
import zipfile
from pathlib import Path

import pytest

BUSY = "توجد عملية باك أب أو استرجاع أخرى قيد التنفيذ حالياً. حاول مرة أخرى بعد اكتمالها."


def _write(path: Path, data: bytes = b"x") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


@pytest.fixture
def imaging(roots, session):
    sr = roots
    _write(sr._IMAGING_STORAGE_ROOT / "2024" / "p1.png", b"p1")
    _write(sr._UPLOADS_ROOT / "xray" / "u1.dcm", b"u1")
    _write(sr._STORAGE_ROOT / "scans" / "s1.dcm", b"s1")
    _write(sr._IMAGING_INBOX_ROOT / "new.dcm")
    for path in ("uploads/xray/u1.dcm", "storage/scans/s1.dcm", "uploads/xray/u1.dcm", "imaging/2024/p1.png"):
        session.add(sr.Attachment(path=path, filename=Path(path).name))
    session.add(sr.Attachment(path="/elsewhere/xray.dcm", filename="xray.dcm"))
    session.commit()
    return sr


def test_create_list_resolve_and_restore(imaging, session, temp_dir):
    sr = imaging
    result = sr.create_imaging_backup_file(session)
    path = Path(result["path"])
    assert path.parent == sr._MANAGED_BACKUP_ROOT / "imaging" and result["kind"] == "imaging-zip"
    assert result["name"].startswith("quorvel_imaging_backup_MANUAL_ID-") and result["ref"] == "managed:" + result["name"]
    assert result["files"] == {"imaging_storage": 1, "legacy_radiology_uploads": 1, "legacy_radiology_storage": 1,
                               "total_imaging_binaries": 3}
    with zipfile.ZipFile(path) as zf:
        names = zf.namelist()
        manifest = json.loads(zf.read("manifest.json"))
    assert names == ["files/storage/imaging/2024/p1.png", "files/legacy_radiology/uploads/xray/u1.dcm",
                     "files/legacy_radiology/storage/scans/s1.dcm", "manifest.json"]
    assert list(manifest) == ["generated_at", "generated_local_at", "generated_timezone", "backup_id", "backup_type",
                              "filename_schema", "suggested_filename", "kind", "schema_version", "app_version",
                              "filesystem_roots", "files"]
    assert sr.get_setting(session, "system.imaging_backup.last_file") == str(path)
    assert list(temp_dir.iterdir()) == []

    listed = sr.list_imaging_backup_files(session)
    assert [i["name"] for i in listed] == [result["name"]] and listed[0]["backup_kind"] == "imaging-only"
    assert sr._resolve_imaging_backup_archive(session, backup_ref="MANAGED:sub/" + result["name"]) == path
    assert sr._resolve_imaging_backup_archive(session, filename="../" + result["name"]) == path
    with pytest.raises(FileNotFoundError, match="ملف نسخة الأشعة المحدد غير موجود"):
        sr._resolve_imaging_backup_archive(session, backup_ref="other:" + result["name"])
    with pytest.raises(FileNotFoundError, match="ملف نسخة الأشعة المحدد غير موجود"):
        sr._resolve_imaging_backup_archive(session, backup_ref="managed:gone.zip", filename=result["name"])
    with pytest.raises(ValueError, match="اختر ملف نسخة الأشعة أولاً"):
        sr._resolve_imaging_backup_archive(session, backup_ref="managed:")

    # the live folders change, then the archive puts the radiology files back
    (sr._IMAGING_STORAGE_ROOT / "2024" / "p1.png").write_bytes(b"changed")
    _write(sr._IMAGING_STORAGE_ROOT / "extra.png")
    (sr._UPLOADS_ROOT / "xray" / "u1.dcm").unlink()
    _write(sr._UPLOADS_ROOT / "other.jpg", b"kept")
    restored = sr.restore_imaging_backup_file(session, str(path), actor_id=7)
    assert restored == {"ok": True, "restored": {"imaging_storage": 1, "legacy_radiology_uploads": 1,
                                                 "legacy_radiology_storage": 1}, "source": str(path),
                        "warnings": []}
    assert sorted(p.name for p in sr._IMAGING_STORAGE_ROOT.rglob("*") if p.is_file()) == ["p1.png"]
    assert (sr._IMAGING_STORAGE_ROOT / "2024" / "p1.png").read_bytes() == b"p1"
    assert (sr._UPLOADS_ROOT / "xray" / "u1.dcm").read_bytes() == b"u1"
    assert (sr._UPLOADS_ROOT / "other.jpg").read_bytes() == b"kept"
    assert not list(sr._IMAGING_STORAGE_ROOT.glob(".quorvel-restore-*"))
    assert sr.get_setting(session, "system.imaging_backup.last_restore_at")
    assert list(temp_dir.iterdir()) == []


def test_a_failure_part_way_puts_the_live_folders_back(imaging, session, temp_dir):
    sr = imaging
    path = Path(sr.create_imaging_backup_file(session)["path"])
    (sr._IMAGING_STORAGE_ROOT / "2024" / "p1.png").write_bytes(b"live")
    _write(sr._IMAGING_STORAGE_ROOT / "only-live.png", b"live")
    # the storage copy cannot land: "scans" is now a file where a folder is needed
    (sr._STORAGE_ROOT / "scans" / "s1.dcm").unlink()
    (sr._STORAGE_ROOT / "scans").rmdir()
    _write(sr._STORAGE_ROOT / "scans", b"a file")
    with pytest.raises(OSError):
        sr.restore_imaging_backup_file(session, path)
    assert (sr._IMAGING_STORAGE_ROOT / "2024" / "p1.png").read_bytes() == b"live"
    assert (sr._IMAGING_STORAGE_ROOT / "only-live.png").read_bytes() == b"live"
    assert list(temp_dir.iterdir()) == []
    assert sr.get_setting(session, "system.imaging_backup.last_restore_at") == ""


def _zip(path, members):
    with zipfile.ZipFile(path, "w") as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return path


@pytest.mark.parametrize("name, members, message, kind", [
    ("x.zip", None, "الملف المحدد ليس نسخة أشعة ZIP صالحة", ValueError),
    ("x.bak", {"files/storage/imaging/a.png": b"a"}, "ملف نسخة الأشعة لا يحتوي على ملف تعريف صالح", ValueError),
    ("x.zip", {"files/storage/imaging/a.png": b"a"}, "ملف النسخة الاحتياطية لا يحتوي manifest.json", Exception),
    ("x.zip", {"manifest.json": json.dumps({"kind": "quorvel-total-backup"})}, "هذا الملف ليس نسخة أشعة صالحة", ValueError),
    ("x.zip", {"manifest.json": json.dumps({"kind": "Quorvel-Imaging-Backup"})}, "هذا الملف ليس نسخة أشعة صالحة", ValueError),
    ("x.zip", {"manifest.json": "[]"}, "هذا الملف ليس نسخة أشعة صالحة", ValueError),
    ("x.zip", {"manifest.json": b"\xef\xbb\xbf{}"}, "تعذر قراءة ملف تعريف نسخة الأشعة", ValueError),
    ("x.zip", {"manifest.json": json.dumps({"kind": "quorvel-imaging-backup"})}, "ملف نسخة الأشعة لا يحتوي على ملفات أشعة صالحة", ValueError),
    ("x.zip", {"files/storage/imaging/a/../../evil.png": b"e", "manifest.json": json.dumps({"kind": "quorvel-imaging-backup"})},
     "اكتشف النظام مسارًا غير آمن داخل ملف النسخة الاحتياطية", ValueError),
])
def test_restore_refusals_change_nothing(roots, session, temp_dir, tmp_path, name, members, message, kind):
    sr = roots
    live = _write(sr._IMAGING_STORAGE_ROOT / "live.png", b"live")
    path = tmp_path / name
    if members is None:
        path.write_text("not a zip")
    else:
        _zip(path, members)
    with pytest.raises(kind) as info:
        sr.restore_imaging_backup_file(session, path)
    assert message in str(info.value)
    assert live.read_bytes() == b"live" and list(temp_dir.iterdir()) == []
    with pytest.raises(FileNotFoundError, match="ملف نسخة الأشعة غير موجود"):
        sr.restore_imaging_backup_file(session, tmp_path)


def test_legacy_only_archive_empties_the_imaging_folder(roots, session, temp_dir, tmp_path):
    sr = roots
    _write(sr._IMAGING_STORAGE_ROOT / "old.png")
    path = _zip(tmp_path / "x.zip", {"files\\legacy_radiology\\uploads\\patients\\7\\x.jpg": b"new",
                                     "files/storage/imaging/a.png": b"1", "files/storage/imaging//a.png": b"2",
                                     "manifest.json": json.dumps({"kind": "quorvel-imaging-backup"})})
    _write(sr._UPLOADS_ROOT / "patients" / "7" / "x.jpg", b"old")
    session.add(sr.Attachment(path="patients/7/x.jpg", filename="x.jpg", note="xray"))
    session.commit()
    result = sr.restore_imaging_backup_file(session, path)
    assert result["restored"] == {"imaging_storage": 2, "legacy_radiology_uploads": 1, "legacy_radiology_storage": 0}
    assert [p.name for p in sr._IMAGING_STORAGE_ROOT.iterdir()] == ["a.png"]
    assert (sr._IMAGING_STORAGE_ROOT / "a.png").read_bytes() == b"2"
    assert (sr._UPLOADS_ROOT / "patients" / "7" / "x.jpg").read_bytes() == b"new"


def test_imaging_backup_edge_cases(roots, session, temp_dir):
    sr = roots
    only_manifest = sr.create_imaging_backup_file(session)
    assert only_manifest["files"] == {"imaging_storage": 0, "legacy_radiology_uploads": 0,
                                      "legacy_radiology_storage": 0, "total_imaging_binaries": 0}
    session.add(sr.SystemSetting(key="system.total_backup.keep_files", value="1"))
    session.commit()
    second = sr.create_imaging_backup_file(session)
    assert second["prepared_removed"] == {"managed": 0} and second["removed"] == {"managed": 1}
    _write(sr._MANAGED_BACKUP_ROOT / "imaging" / "notes-backup.txt")
    assert sorted(p.name for p in (sr._MANAGED_BACKUP_ROOT / "imaging").iterdir()) == sorted(
        [second["name"], "notes-backup.txt"])
    assert len(sr.list_imaging_backup_files(limit=-5)) == 1 and len(sr.list_imaging_backup_files(limit=0)) == 2
    with sr._backup_restore_global_lock("restore_total_backup"):
        with pytest.raises(RuntimeError, match=BUSY):
            sr.create_imaging_backup_file(session)
        with pytest.raises(RuntimeError, match=BUSY):
            sr.restore_imaging_backup_file(session, second["path"])


def _member_zip(tmp_path, names):
    path = tmp_path / "m.zip"
    with zipfile.ZipFile(path, "w") as zf:
        for name in names:
            zf.writestr(name, name.encode())
    return zipfile.ZipFile(path)


def test_safe_extract_prefix(sr, tmp_path):
    target = tmp_path / "T"
    names = ["files/uploadsX/a.jpg", "Files/uploads/a.jpg", "/files/uploads/a.jpg", "files/uploads",
             "files/uploads/", "files\\uploads\\a\\b.jpg", "files/uploads//c.jpg", "files/uploads/./d.jpg",
             "files/uploads/../x.jpg", "files/uploads/a/../e.jpg", "files/uploads/.thumbs/f.jpg",
             "files/uploads/backups/x.zip", "files/uploads/backups2/x.zip", "files/uploads/enterprise/hub_connection.json",
             "files/uploads/enterprise/other.json", "files/uploads/c.jpg"]
    with _member_zip(tmp_path, names) as zf:
        count = sr._safe_extract_prefix(zf, "files/uploads/", target,
                                        exclude_relative_prefixes=[" /backups/ ", "enterprise/hub_connection.json", "", None])
    written = sorted(str(p.relative_to(target)) for p in target.rglob("*") if p.is_file())
    assert written == [".thumbs/f.jpg", "a/b.jpg", "backups2/x.zip", "c.jpg", "d.jpg", "e.jpg",
                       "enterprise/other.json", "x.jpg"]
    assert count == 9 and (target / "c.jpg").read_bytes() == b"files/uploads/c.jpg"
    fresh = tmp_path / "F"
    with _member_zip(tmp_path, ["files/uploads/ok.jpg", "files/uploads/a/../../x.jpg", "files/uploads/later.jpg"]) as zf:
        with pytest.raises(ValueError, match="اكتشف النظام مسارًا غير آمن داخل ملف النسخة الاحتياطية"):
            sr._safe_extract_prefix(zf, "files/uploads", fresh)
    assert sorted(p.name for p in fresh.iterdir()) == ["ok.jpg"]
    (tmp_path / "outside").mkdir()
    (tmp_path / "L").mkdir()
    (tmp_path / "L" / "link").symlink_to(tmp_path / "outside")
    with _member_zip(tmp_path, ["files/uploads/link/x.jpg"]) as zf:
        with pytest.raises(ValueError):
            sr._safe_extract_prefix(zf, "files/uploads", tmp_path / "L")
    with _member_zip(tmp_path, ["other/x"]) as zf:
        assert sr._safe_extract_prefix(zf, "files/uploads", tmp_path / "E") == 0 and (tmp_path / "E").is_dir()


def test_clear_directory_helpers(sr, roots, tmp_path):
    root = sr._STORAGE_ROOT / "R"
    _write(root / "a" / "b.txt")
    _write(root / "a" / "c.txt")
    _write(root / "d.txt")
    (tmp_path / "elsewhere").mkdir()
    _write(tmp_path / "elsewhere" / "keep.txt")
    (root / "link").symlink_to(tmp_path / "elsewhere")
    sr._clear_directory_except(root, [root / "a" / "b.txt", "", None])
    assert sorted(p.name for p in root.iterdir()) == ["a", "link"] and (root / "a" / "c.txt").exists()
    assert (tmp_path / "elsewhere" / "keep.txt").exists()
    sr._clear_directory_except(root, [sr._STORAGE_ROOT])  # a protected path above the root keeps all
    assert (root / "a").exists()
    sr._clear_directory(root)
    assert root.is_dir() and list(root.iterdir()) == [] and (tmp_path / "elsewhere" / "keep.txt").exists()
    sr._clear_directory(sr._STORAGE_ROOT / "new" / "deep")
    assert (sr._STORAGE_ROOT / "new" / "deep").is_dir()
    (sr._STORAGE_ROOT / "linked").symlink_to(sr._STORAGE_ROOT / "elsewhere")
    (sr._STORAGE_ROOT / "elsewhere").mkdir()
    _write(sr._STORAGE_ROOT / "elsewhere" / "keep.txt")
    sr._clear_directory(sr._STORAGE_ROOT / "linked")
    assert (sr._STORAGE_ROOT / "elsewhere" / "keep.txt").exists()


@pytest.mark.parametrize("helper", ["_clear_directory", "_clear_directory_except"])
def test_clear_directory_helpers_refuse_foreign_trees(sr, roots, tmp_path, monkeypatch, helper):
    """A file-system root, the temporary folder itself and any folder outside
    the clinic's own (or a link leading out of them) are never emptied."""
    import tempfile

    outside = Path("/var/tmp") / f"not-the-clinic-{os.getpid()}"
    outside.mkdir(exist_ok=True)
    (outside / "keep.txt").write_text("k")
    inside = sr._UPLOADS_ROOT / "linked-out"
    inside.parent.mkdir(parents=True, exist_ok=True)
    inside.symlink_to(outside, target_is_directory=True)
    try:
        work = Path(tempfile.gettempdir())
        for folder in ["/", work, work / "other-program", outside, inside, sr._UPLOADS_ROOT / ".." / ".."]:
            with pytest.raises(ValueError, match="outside the clinic's folders"):
                getattr(sr, helper)(folder)
        assert (outside / "keep.txt").read_text() == "k"
        (sr._STORAGE_ROOT / "cache").mkdir(parents=True)
        (sr._STORAGE_ROOT / "cache" / "c.bin").write_bytes(b"c")
        getattr(sr, helper)(sr._STORAGE_ROOT / "cache")  # the clinic's own folders still clear
        assert list((sr._STORAGE_ROOT / "cache").iterdir()) == []
        # and a restore's working folder, held as a running restore holds it
        # (its flock), so no start-up sweep takes it meanwhile
        work_folder = Path(tempfile.mkdtemp(prefix="quorvel_total_restore_"))
        hold = os.open(work_folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(hold, fcntl.LOCK_EX)
            staging = work_folder / "staging"
            (staging / "f").mkdir(parents=True)
            getattr(sr, helper)(staging)
            assert list(staging.iterdir()) == []
            shutil.rmtree(work_folder)
        finally:
            os.close(hold)
    finally:
        inside.unlink()
        shutil.rmtree(outside)


def _files(root: Path) -> dict:
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def test_imaging_restore_takes_only_the_radiology_files(roots, session, temp_dir, tmp_path):
    sr = roots
    session.add(sr.Attachment(path="patients/7/x.dcm", filename="x.dcm"))
    # a radiology row naming this server's own link file gives it no way in
    session.add(sr.Attachment(path="enterprise/hub_connection.json", filename="hub.json", note="xray"))
    session.commit()
    for path, data in [(sr._ENTERPRISE_HUB_CONNECTION, b'{"hub": "mine"}'), (sr._ENTERPRISE_SYNC_EPOCH_STATE, b"{}"),
                       (sr._STORAGE_ROOT / "enterprise/server_role.json", b"role"),
                       (sr._STORAGE_ROOT / "logs/app.log", b"log"), (sr._STORAGE_ROOT / ".locks/a.lock", b"lock"),
                       (sr._MANAGED_BACKUP_ROOT / "total/a.zip", b"zip"), (sr._UPLOADS_ROOT / "notes.txt", b"notes"),
                       (sr._UPLOADS_ROOT / "patients/7/x.dcm", b"old")]:
        _write(path, data)
    hostile = ["storage/enterprise/hub_connection.json", "storage/enterprise/sync_epoch_v19.json",
               "storage/enterprise/server_role.json", "storage/logs/app.log", "storage/.locks/a.lock",
               "storage/backups/total/a.zip", "storage/backups/total/new.zip", "uploads/notes.txt",
               "uploads/elsewhere/new.txt"]
    members = {f"files/legacy_radiology/{name}": b"planted" for name in hostile}
    members["files/legacy_radiology/uploads/patients/7/x.dcm"] = b"new"
    members["manifest.json"] = json.dumps({"kind": "quorvel-imaging-backup"})
    path = _zip(tmp_path / "x.zip", members)
    uploads, storage = _files(sr._UPLOADS_ROOT), _files(sr._STORAGE_ROOT)
    rows = sorted((a.id, a.path) for a in session.exec(sr.select(sr.Attachment)))

    result = sr.restore_imaging_backup_file(session, path)

    assert result["restored"] == {"imaging_storage": 0, "legacy_radiology_uploads": 1, "legacy_radiology_storage": 0}
    assert sorted(result["warnings"]) == sorted(
        f"تم تجاهل ملف ليس من ملفات الأشعة داخل نسخة الأشعة: files/legacy_radiology/{name}" for name in hostile)
    uploads["patients/7/x.dcm"] = b"new"
    assert _files(sr._UPLOADS_ROOT) == uploads
    after = {k: v for k, v in _files(sr._STORAGE_ROOT).items() if not k.startswith("imaging/")}
    # the backup lock's file, kept in the runtime folder, holds the lock's own random name
    assert re.fullmatch(rb"[0-9a-f]{32}\n", after.pop(".locks/backup-restore-global.lock"))
    assert after == storage
    assert sorted((a.id, a.path) for a in session.exec(sr.select(sr.Attachment))) == rows
