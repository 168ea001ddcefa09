"""The total restore: a whole clinic brought back from a real archive,
database and files all or nothing, and the payload restore under it."""

from __future__ import annotations

import json
import os
import tempfile
import threading
import time
import unicodedata
from pathlib import Path

import pytest

BUSY = "توجد عملية باك أب أو استرجاع أخرى قيد التنفيذ حالياً. حاول مرة أخرى بعد اكتمالها."
CAPTURE_KEYS = {"quorvel_v13_capture_suppressed", "quorvel_v15_capture_suppressed",
                "quorvel_v16_capture_suppressed", "quorvel_v17_capture_suppressed"}


def _write(path: Path, data: bytes = b"x") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def _tree(root: Path) -> dict:
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()} \
        if root.exists() else {}


@pytest.fixture
def archive(roots, clinic, temp_dir):
    """A real total archive of the small clinic and its files, then a target
    that has moved on: other rows, other files, its own hub link and epoch."""
    sr = roots
    _write(sr._UPLOADS_ROOT / "patients/1/photo.jpg", b"photo-in-archive")
    _write(sr._STORAGE_ROOT / "branding/logo.png", b"logo-in-archive")
    _write(sr._STORAGE_ROOT / "enterprise/hub_connection.json", b'{"hub": "archive"}')
    made = sr.create_total_backup_file(clinic)

    from app.services.switchyard import bump_restore_epoch

    bump_restore_epoch(reason="before")
    _write(sr._STORAGE_ROOT / "enterprise/hub_connection.json", b'{"hub": "target", "k": "\xd9\x86"}')
    _write(sr._UPLOADS_ROOT / "patients/1/photo.jpg", b"photo-of-target")
    _write(sr._UPLOADS_ROOT / "later/new.jpg", b"later")
    _write(sr._STORAGE_ROOT / "cloud_sync_test/probe", b"t")
    _write(sr._STORAGE_ROOT / "logs/app.log", b"log")
    _write(sr._STORAGE_ROOT / "enterprise_attachments/objects/ab/cd", b"attachment bytes")
    clinic.add(sr.Patient(full_name="later patient"))
    clinic.commit()
    return made["path"]


def _patients(session, sr):
    session.rollback()
    return sorted(p.full_name for p in session.execute(sr.select(sr.Patient)).scalars())


def test_total_restore_from_a_real_archive(roots, clinic, archive, monkeypatch):
    sr = roots
    epoch_file = sr._ENTERPRISE_SYNC_EPOCH_STATE
    hub_before = sr._ENTERPRISE_HUB_CONNECTION.read_bytes()
    epoch_before = json.loads(epoch_file.read_text())
    events = []
    monkeypatch.setattr(sr, "log_runtime_event", lambda name, **fields: events.append((name, fields)))

    result = sr.restore_total_backup_file(clinic, archive)

    assert _patients(clinic, sr) == ["مريض أول"]
    # rows the labs and expenses sections both carry come back once, without a duplicate warning
    assert result["normalized"] == [] and result["restored"]["lab_vendors"] == 1
    assert result["restored"]["expenses"] == 3
    assert (sr._UPLOADS_ROOT / "patients/1/photo.jpg").read_bytes() == b"photo-in-archive"
    assert not (sr._UPLOADS_ROOT / "later").exists()
    assert (sr._STORAGE_ROOT / "branding/logo.png").read_bytes() == b"logo-in-archive"
    assert not (sr._STORAGE_ROOT / "cloud_sync_test").exists()
    assert (sr._STORAGE_ROOT / "logs/app.log").read_bytes() == b"log"
    # the archive carries no attachment store: the target's stays
    assert (sr._STORAGE_ROOT / "enterprise_attachments/objects/ab/cd").read_bytes() == b"attachment bytes"
    assert sr._ENTERPRISE_HUB_CONNECTION.read_bytes() == hub_before
    epoch_after = json.loads(epoch_file.read_text())
    assert epoch_after["restore_epoch"] == epoch_before["restore_epoch"] + 1 == result["v19_restore_epoch"]
    changed = {"restore_epoch", "updated_at", "last_restore_reason"}
    assert {k: v for k, v in epoch_after.items() if k not in changed} == \
        {k: v for k, v in epoch_before.items() if k not in changed}
    assert epoch_after["last_restore_reason"] == "total_backup_restore"
    settings = {k: clinic.get(sr.SystemSetting, k).value
                for k in ("system.total_backup.last_restore_at", "system.last_manual_restore_at")}
    assert len(set(settings.values())) == 1
    assert result["files"] == {"uploads": 1, "storage": 1, "imaging_inbox": 0, "imaging_storage_mode": "preserved",
                               "enterprise_branch_link_mode": "target-preserved-relink-on-new-install",
                               "enterprise_sync_epoch_mode": "target-preserved-and-incremented"}
    assert result["source"] == str(Path(archive).resolve()) and len(result) == 22 and result["warnings"] == []
    assert [name for name, _ in events] == ["total_backup_restored"]
    assert "auth_session" not in events[0][1] and events[0][1]["files"] == result["files"]
    assert not list(Path(tempfile.gettempdir()).glob("quorvel_total_restore_*"))
    assert not CAPTURE_KEYS & set(clinic.info)

    # a second restore of the same archive raises the epoch again
    again = sr.restore_total_backup_file(clinic, archive)
    assert again["v19_restore_epoch"] == result["v19_restore_epoch"] + 1


def test_server_without_hub_link_has_none_afterwards(roots, clinic, archive):
    sr = roots
    sr._ENTERPRISE_HUB_CONNECTION.unlink()
    sr.restore_total_backup_file(clinic, archive)
    assert not sr._ENTERPRISE_HUB_CONNECTION.exists()


@pytest.mark.parametrize("err, message", [
    (28, "^امتلأ القرص أثناء الاسترجاع ولم يتغير شيء"),  # ENOSPC
    (122, "^امتلأ القرص أثناء الاسترجاع ولم يتغير شيء"),  # EDQUOT
    (27, "^أحد الملفات أكبر مما يسمح به نظام الملفات"),  # EFBIG: a FAT32 disk, a file-size limit
])
def test_failure_while_the_storage_tree_is_copied_changes_nothing(roots, clinic, archive, monkeypatch, err, message):
    sr = roots
    real = sr.RestoreFileTransaction

    class FailingStorageCopy:
        """The real file transaction, failing right after it copied the storage tree."""

        def __init__(self):
            self.tx = real()

        def __enter__(self):
            self.tx.__enter__()
            return self

        def __exit__(self, *exc):
            return self.tx.__exit__(*exc)

        def __getattr__(self, name):
            return getattr(self.tx, name)

        def copy_tree(self, source, target):
            count = self.tx.copy_tree(source, target)
            if Path(target) == sr._STORAGE_ROOT:
                raise OSError(err, os.strerror(err))
            return count

    monkeypatch.setattr(sr, "RestoreFileTransaction", FailingStorageCopy)
    uploads, storage = _tree(sr._UPLOADS_ROOT), _tree(sr._STORAGE_ROOT)
    patients = _patients(clinic, sr)
    with pytest.raises(OSError, match=message) as caught:
        sr.restore_total_backup_file(clinic, archive)
    assert str(caught.value).endswith(": " + str(sr._STORAGE_ROOT)) \
        or str(caught.value).endswith(": " + str(sr._UPLOADS_ROOT)) or str(caught.value).endswith(": " + tempfile.gettempdir())
    assert os.strerror(err) in str(caught.value.__cause__)  # the device's own error stays the cause
    assert _tree(sr._UPLOADS_ROOT) == uploads and _tree(sr._STORAGE_ROOT) == storage
    assert _patients(clinic, sr) == patients == ["later patient", "مريض أول"]
    assert clinic.get(sr.SystemSetting, "system.total_backup.last_restore_at") is None
    assert not CAPTURE_KEYS & set(clinic.info)


def test_refused_payload_leaves_everything(roots, clinic, archive, monkeypatch):
    sr = roots


    monkeypatch.setattr(sr, "restore_total_backup_payload",
                        lambda *a, **k: (_ for _ in ()).throw(ValueError("refused")))
    uploads, storage = _tree(sr._UPLOADS_ROOT), _tree(sr._STORAGE_ROOT)
    with pytest.raises(ValueError, match="refused"):
        sr.restore_total_backup_file(clinic, archive)
    assert _tree(sr._UPLOADS_ROOT) == uploads and _tree(sr._STORAGE_ROOT) == storage
    assert not list(Path(tempfile.gettempdir()).glob("quorvel_total_restore_*"))


def test_a_restore_started_during_a_backup_fails_at_once(roots, clinic, archive, make_session, monkeypatch):
    sr = roots
    started, release = threading.Event(), threading.Event()
    real_zip = sr._zip_directory

    def slow_zip(*args, **kwargs):
        started.set()
        release.wait(30)
        return real_zip(*args, **kwargs)

    monkeypatch.setattr(sr, "_zip_directory", slow_zip)
    other = make_session()
    outcome = {}
    worker = threading.Thread(target=lambda: outcome.setdefault("backup", sr.create_total_backup_file(other)))
    worker.start()
    try:
        assert started.wait(30)
        storage = _tree(sr._STORAGE_ROOT)
        began = time.monotonic()
        with pytest.raises(RuntimeError, match=BUSY):
            sr.restore_total_backup_file(clinic, archive)
        assert time.monotonic() - began < 5
        assert _tree(sr._STORAGE_ROOT) == storage and _patients(clinic, sr) == ["later patient", "مريض أول"]
    finally:
        release.set()
        worker.join(60)
        other.close()
    assert outcome["backup"]["ok"]


def test_from_filename_refuses_an_empty_name_before_the_lock(roots, clinic):
    sr = roots
    with sr._backup_restore_global_lock("create_total_backup"):
        with pytest.raises(ValueError, match="اختر ملف النسخة الاحتياطية الكاملة أولاً"):
            sr.restore_total_backup_from_filename(clinic, "")


def test_from_filename_restores_a_listed_archive(roots, clinic, archive):
    sr = roots
    name = Path(archive).name
    result = sr.restore_total_backup_from_filename(clinic, None, backup_ref=f"managed:{name}")
    assert result["ok"] and _patients(clinic, sr) == ["مريض أول"]


@pytest.mark.parametrize("with_imaging", [False, True])
def test_imaging_files_kept_or_replaced(roots, clinic, temp_dir, with_imaging):
    sr = roots
    clinic.add(sr.Attachment(path="uploads/xray/p1.dcm", filename="p1.dcm", content_type="application/dicom"))
    clinic.commit()
    _write(sr._UPLOADS_ROOT / "xray/p1.dcm", b"dicom-in-archive")
    _write(sr._IMAGING_STORAGE_ROOT / "study/a.png", b"imaging-in-archive")
    if with_imaging:
        clinic.add(sr.SystemSetting(key="system.backup.include_imaging_files", value="1"))
        clinic.commit()
    made = sr.create_total_backup_file(clinic)
    with __import__("zipfile").ZipFile(made["path"]) as zf:
        included = any(n.startswith("files/storage/imaging/") for n in zf.namelist())
    assert included == with_imaging
    _write(sr._UPLOADS_ROOT / "xray/p1.dcm", b"dicom-of-target")
    _write(sr._IMAGING_STORAGE_ROOT / "study/a.png", b"imaging-of-target")
    result = sr.restore_total_backup_file(clinic, made["path"])
    mode = result["files"]["imaging_storage_mode"]
    if included:
        assert mode == "included"
        assert (sr._IMAGING_STORAGE_ROOT / "study/a.png").read_bytes() == b"imaging-in-archive"
    else:
        assert mode == "preserved"
        assert (sr._IMAGING_STORAGE_ROOT / "study/a.png").read_bytes() == b"imaging-of-target"
        assert (sr._UPLOADS_ROOT / "xray/p1.dcm").read_bytes() == b"dicom-of-target"


def _with_members(source, target: Path, members: dict) -> Path:
    """A copy of an archive with crafted members added."""
    import shutil
    import zipfile

    shutil.copyfile(source, target)
    with zipfile.ZipFile(target, "a") as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return target


# members whose inner ".." folds them onto what the target keeps for itself
@pytest.mark.parametrize("member", [
    "files/storage/x/../{archive}",
    "files/storage/x/y/../../backups/auto/planted.zip",
    "files/storage/x/../enterprise/hub_connection.json",
    "files/storage/x/../enterprise/sync_epoch_v19.json",
    "files/storage/x/../imaging/study/a.png",
])
def test_inner_dotdot_never_reaches_an_excluded_path(roots, clinic, archive, tmp_path, member):
    sr = roots
    _write(sr._IMAGING_STORAGE_ROOT / "study/a.png", b"imaging-of-target")
    name = member.format(archive=Path(archive).resolve().relative_to(sr._STORAGE_ROOT.resolve()).as_posix())
    crafted = _with_members(archive, tmp_path / "crafted.zip", {name: b"planted"})
    protected = {p: p.read_bytes() if p.exists() else None
                 for p in (Path(archive), sr._ENTERPRISE_HUB_CONNECTION, sr._ENTERPRISE_SYNC_EPOCH_STATE,
                           sr._IMAGING_STORAGE_ROOT / "study/a.png")}
    result = sr.restore_total_backup_file(clinic, crafted)
    assert result["ok"] and _patients(clinic, sr) == ["مريض أول"]
    assert not (sr._MANAGED_BACKUP_ROOT / "auto/planted.zip").exists()
    for path, before in protected.items():
        if path == sr._ENTERPRISE_SYNC_EPOCH_STATE:
            assert b"planted" not in path.read_bytes()  # kept, its epoch raised
        else:
            assert (path.read_bytes() if path.exists() else None) == before


# members at or below the runtime folders this installation keeps for itself
RUNTIME_MEMBERS = ["files/storage/logs/app.log", "files/storage/.locks/backup-restore-global.lock",
                   "files/storage/cloud_sync_test/probe", "files/storage/enterprise_attachments/transfers/t1",
                   "files/storage/enterprise_attachments/quarantine/q1", "files/storage/x/../logs/other.log",
                   "files/storage/backups/auto/planted.zip"]


def test_runtime_folders_of_the_target_are_never_extracted(roots, clinic, archive, tmp_path):
    sr = roots
    crafted = _with_members(archive, tmp_path / "crafted.zip", {name: b"planted" for name in RUNTIME_MEMBERS})
    result = sr.restore_total_backup_file(clinic, crafted)
    assert result["ok"] and _patients(clinic, sr) == ["مريض أول"]
    assert (sr._STORAGE_ROOT / "logs/app.log").read_bytes() == b"log"
    planted = [p for p in sr._STORAGE_ROOT.rglob("*") if p.is_file() and p.read_bytes() == b"planted"]
    assert planted == []
    head = "تم تجاهل عنصر في النسخة الاحتياطية يخص هذا الخادم ولم يُسترجع: "
    assert sorted(result["warnings"]) == sorted(head + name for name in RUNTIME_MEMBERS)
    # members of the attachment store's runtime folders carry no store: the target's bytes stay
    assert (sr._STORAGE_ROOT / "enterprise_attachments/objects/ab/cd").read_bytes() == b"attachment bytes"


def _read_as_a_journal(name: str) -> bool:
    """The name, read without format characters, in its compatibility form and
    without letter case, is a journal folder's."""
    plain = "".join(c for c in name if unicodedata.category(c) != "Cf")
    return unicodedata.normalize("NFKC", plain).casefold().startswith(".quorvel-restore-")


def _planted_journal(outside: Path) -> bytes:
    """The log of a journal that would delete a file outside the clinic's folders."""
    return ('{"transaction": "planted", "root": "%s"}\n{"seq": 0, "path": "%s", "saved": null}\n'
            % (outside, outside / "precious.txt")).encode()


@pytest.mark.parametrize("kind", ["total", "imaging"])
def test_a_journal_planted_in_an_archive_is_never_extracted(roots, clinic, archive, tmp_path, kind):
    import zipfile

    sr = roots
    outside = tmp_path / "outside"
    _write(outside / "precious.txt", b"precious")
    log = _planted_journal(outside)
    if kind == "total":
        planted = ["files/uploads/.quorvel-restore-x/journal", "files/uploads/.quorvel-restore-x/0",
                   "files/storage/imaging/.quorvel-restore-y/journal", "files/storage/a/.quorvel-restore-z/journal",
                   "files/uploads/./.quorvel-restore-w/journal",
                   # spellings that name a journal on a file system ignoring case, or once read
                   # without format characters and compatibility forms
                   "files/uploads/.QUORVEL-RESTORE-c/journal", "files/storage/.Quorvel-Restore-d/journal",
                   "files/uploads/\u200b.quorvel-restore-f/journal", "files/uploads/\uff0equorvel-restore-n/journal",
                   "files\\uploads\\.Quorvel-Restore-b\\journal"]
        crafted = _with_members(archive, tmp_path / "crafted.zip", {name: log for name in planted})
        result = sr.restore_total_backup_file(clinic, crafted)
        head = "تم تجاهل عنصر في النسخة الاحتياطية يخص هذا الخادم ولم يُسترجع: "
    else:
        planted = ["files/storage/imaging/.quorvel-restore-x/journal", "files/storage/imaging/s/.quorvel-restore-y/0",
                   "files/legacy_radiology/uploads/.quorvel-restore-z/journal",
                   "files/storage/imaging/.QUORVEL-RESTORE-q/journal",
                   "files/legacy_radiology/storage/\u2060.quorvel-restore-r/journal"]
        crafted = tmp_path / "imaging.zip"
        with zipfile.ZipFile(crafted, "w") as zf:
            zf.writestr("manifest.json", json.dumps({"kind": "quorvel-imaging-backup"}))
            zf.writestr("files/storage/imaging/study/a.png", b"png")
            for name in planted:
                zf.writestr(name, log)
        result = sr.restore_imaging_backup_file(clinic, crafted)
        head = "تم تجاهل ملف ليس من ملفات الأشعة داخل نسخة الأشعة: "
    assert result["ok"]
    assert sorted(result["warnings"]) == sorted(head + name.replace("\\", "/") for name in planted)
    found = [p for root in (sr._UPLOADS_ROOT, sr._STORAGE_ROOT) for p in root.rglob("*") if _read_as_a_journal(p.name)]
    assert found == []
    sr.recover_interrupted_restores(clinic)
    assert (outside / "precious.txt").read_bytes() == b"precious"


def test_a_journal_left_in_place_is_named_in_arabic_and_the_restore_goes_on(roots, clinic, archive, tmp_path):
    sr = roots
    outside = tmp_path / "outside"
    _write(outside / "precious.txt", b"precious")
    bad = sr._UPLOADS_ROOT / ".quorvel-restore-bad"
    _write(bad / "journal", _planted_journal(outside))
    result = sr.restore_total_backup_file(clinic, archive)
    assert result["ok"] and _patients(clinic, sr) == ["مريض أول"]
    left = "تُرك مجلد استرجاع غير معروف أو تالف في مكانه دون تطبيقه، ولم يُمس أي ملف بسببه. راجعه مع الدعم الفني قبل حذفه: "
    assert left + str(bad) in result["warnings"]
    assert (outside / "precious.txt").read_bytes() == b"precious" and (bad / "journal").exists()
    assert sr.recover_interrupted_restores(clinic)["warnings"] == [left + str(bad)]
