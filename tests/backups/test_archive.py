"""The total archive: its writer, the on-demand total backup and the
verified reader."""

from __future__ import annotations

import contextlib
import hashlib
import json
import logging
import os
import stat
import threading
import zipfile
from pathlib import Path

import pytest

BUSY = "توجد عملية باك أب أو استرجاع أخرى قيد التنفيذ حالياً. حاول مرة أخرى بعد اكتمالها."
MANIFEST_KEYS = ["generated_at", "generated_local_at", "generated_timezone", "backup_id", "backup_type",
                 "filename_schema", "suggested_filename", "kind", "schema_version", "app_version",
                 "mobile_identity_scope", "enterprise_edition", "enterprise_network_schema",
                 "enterprise_network_security", "sections", "filesystem_roots", "include_imaging_files",
                 "supported_import_formats", "enterprise_identity", "backup_destinations"]


def _write(path: Path, data: bytes = b"x") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def _read(path):
    with zipfile.ZipFile(path) as zf:
        return zf.namelist(), {n: zf.read(n) for n in zf.namelist()}


@pytest.fixture
def files(roots):
    """Uploads and storage trees with what the archive must keep and leave out."""
    sr = roots
    for rel in ("patients/1/photo.jpg", "xray/p1.dcm"):
        _write(sr._UPLOADS_ROOT / rel)
    for rel in ("branding/logo.png", "imaging/p2.png", "logs/app.log", ".locks/x.lock", "cloud_sync_test/t",
                "enterprise/hub_connection.json", "enterprise/sync_epoch_v19.json", "enterprise/other.json",
                "enterprise_attachments/objects/ab/cd", "enterprise_attachments/previews/ab.png",
                "enterprise_attachments/transfers/t.part", "enterprise_attachments/quarantine/q",
                "backups/total/old.zip"):
        _write(sr._STORAGE_ROOT / rel)
    _write(sr._IMAGING_INBOX_ROOT / "new.dcm")
    return sr


def _add_radiology(session, sr):
    session.add(sr.Attachment(path="uploads/xray/p1.dcm", filename="p1.dcm", content_type="application/dicom"))
    session.add(sr.Attachment(path="uploads/patients/1/photo.jpg", filename="photo.jpg", content_type="image/jpeg",
                              note="smile"))
    session.commit()


def test_archive_format(files, clinic, temp_dir):
    sr = files
    _add_radiology(clinic, sr)
    path, manifest, summary, counts = sr._create_full_backup_archive(
        clinic, filename="given.zip", archive_kind="quorvel-auto-backup")
    try:
        names, data = _read(path)
        assert json.loads(data["manifest.json"]) == manifest
        assert list(manifest)[:20] == MANIFEST_KEYS
        assert (manifest["backup_id"], manifest["generated_local_at"], manifest["backup_type"],
                manifest["filename_schema"], manifest["suggested_filename"]) == ("", "", "AUTO", "legacy", "given.zip")
        assert manifest["enterprise_identity"]["role_selected"] is False or "role" in manifest["enterprise_identity"]
        total = list(sr._TOTAL_BACKUP_SECTIONS)
        assert names[:19] == [f"data/{key}.json" for key in total]
        assert json.loads(data["data/index.json"]) == {"sections": total}
        after = names.index("data/index.json")
        assert names[after - 1] == "manifest.json"
        for key, entry in manifest["sections"].items():
            assert hashlib.sha256(data[entry["path"]]).hexdigest() == entry["sha256"]
            doc = json.loads(data[entry["path"]])
            assert {k: len(v) for k, v in doc["tables"].items()} == entry["tables"] == counts[key]
            if entry.get("extension"):
                assert key not in total
        files_in = {n for n in names if n.startswith("files/")}
        assert files_in == {"files/uploads/patients/1/photo.jpg", "files/storage/branding/logo.png",
                            "files/storage/enterprise/other.json", "files/storage/enterprise_attachments/objects/ab/cd",
                            "files/storage/enterprise_attachments/previews/ab.png"}
        assert summary == {"uploads": 1, "storage": 4, "imaging_inbox": 0, "radiology_binaries_excluded": 1,
                           "imaging_storage_included": False, "imaging_storage_mode": "metadata-only",
                           "cloud_sections_mode": summary["cloud_sections_mode"],
                           "runtime_logs_and_locks_mode": "excluded",
                           "destination_write_mode": "atomic-checksummed-and-verified",
                           "enterprise_branch_link_mode": "excluded-and-target-preserved"}
        assert manifest["include_imaging_files"] is False
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        assert Path(path).parent == temp_dir and Path(path).name.startswith("quorvel_full_backup_")
    finally:
        os.unlink(path)


def test_imaging_included_on_request(files, clinic, temp_dir):
    sr = files
    _add_radiology(clinic, sr)
    clinic.add(sr.SystemSetting(key="system.backup.include_imaging_files", value=" Yes "))
    clinic.commit()
    path, manifest, summary, _ = sr._create_full_backup_archive(clinic, filename="f.zip",
                                                                archive_kind="quorvel-total-backup")
    names, _ = _read(path)
    os.unlink(path)
    assert "files/uploads/xray/p1.dcm" in names and "files/storage/imaging/p2.png" in names
    assert (summary["imaging_storage_mode"], summary["radiology_binaries_excluded"]) == ("included", 0)
    assert manifest["include_imaging_files"] is True and manifest["backup_type"] == "MANUAL"


def test_streamed_sections_match_the_section_documents(roots, clinic, temp_dir):
    """Each stored section is byte for byte the document of its section dumped
    with an indentation of 2 (only the time stamp differs)."""
    sr = roots
    path, manifest, _, _ = sr._create_full_backup_archive(clinic, filename="f.zip", archive_kind="quorvel-total-backup")
    _, data = _read(path)
    os.unlink(path)
    with sr._consistent_backup_snapshot_session(clinic) as snap:
        documents = sr._build_total_backup_sections(snap)
    assert list(documents) == list(sr._TOTAL_BACKUP_SECTIONS)
    for key, doc in documents.items():
        stored = json.loads(data[f"data/{key}.json"])
        doc["generated_at"] = stored["generated_at"]
        assert data[f"data/{key}.json"] == json.dumps(doc, ensure_ascii=False, indent=2).encode("utf-8"), key
    assert [r["category"] for r in documents["labs"]["tables"]["expenses"]] == ["Lab materials"]
    assert len(documents["expenses"]["tables"]["expenses"]) == 3
    assert [r["key"] for r in documents["system-core"]["tables"]["system_settings"]] == [
        "clinic.timezone", "system.backup.cloud_sync.enabled"]
    assert {r["pairing_code"] for r in documents["enterprise-network"]["tables"]["branch_registry"]} == {""}
    with pytest.raises(ValueError, match="قسم النسخة الاحتياطية الكاملة غير صالح"):
        sr._build_total_backup_section_payload(clinic, "enterprise-v12-foundation")
    assert sr._build_total_backup_section_payload(clinic, " LABS ")["section"] == "labs"


def test_archive_reads_one_snapshot(roots, session, make_session, pg_engine, temp_dir, monkeypatch):
    sr = roots
    session.add(sr.Patient(full_name="before"))
    session.commit()
    real = sr._backup_includes_imaging_files

    def commit_meanwhile(snapshot):
        other = make_session()
        other.add(sr.Patient(full_name="after"))
        other.commit()
        return real(snapshot)

    monkeypatch.setattr(sr, "_backup_includes_imaging_files", commit_meanwhile)
    path, _, _, counts = sr._create_full_backup_archive(session, filename="f.zip", archive_kind="quorvel-total-backup")
    _, data = _read(path)
    os.unlink(path)
    patients = json.loads(data["data/patients.json"])["tables"]["patients"]
    assert [p["full_name"] for p in patients] == ["before"] and counts["patients"]["patients"] == 1


def test_extension_sections_failing(roots, clinic, temp_dir, monkeypatch, caplog):
    sr = roots

    def broken(session, app_version):
        raise RuntimeError("sealing key unavailable")

    monkeypatch.setattr(sr.skyparcels, "build_extension_sections", broken)
    with caplog.at_level(logging.ERROR, logger="app.runtime"):
        path, manifest, summary, _ = sr._create_full_backup_archive(clinic, filename="f.zip",
                                                                    archive_kind="quorvel-total-backup")
    names, _ = _read(path)
    os.unlink(path)
    assert manifest["extension_sections"] == [] and manifest["extension_sections_status"] == "unavailable"
    assert "sealed_secrets" not in manifest and summary["cloud_sections_mode"] == "unavailable"
    assert len([r for r in caplog.records if getattr(r, "event", "") == "total_skyparcels_failed"]) == 1
    assert len([n for n in names if n.startswith("data/")]) == 20


def _fails_in_its_flush(session):
    """Savepoint work whose flush fails: two settings under one key (the flush's rollback deactivates the
    savepoint, which the session still holds open)."""
    from app.models import SystemSetting

    session.add_all([SystemSetting(key="written twice", value="1"), SystemSetting(key="written twice", value="2")])
    session.flush()


def _attachment_rows(sr, session, monkeypatch):
    monkeypatch.setattr(sr, "select", lambda *a: _fails_in_its_flush(session))
    return lambda: sr._radiology_attachment_file_paths(session) == []


def _extension_sections(sr, session, monkeypatch):
    # the caller's session stands for the archive's snapshot, so that what the extension sections' savepoint
    # leaves behind meets a later use of the session
    monkeypatch.setattr(sr, "_consistent_backup_snapshot_session", contextlib.nullcontext)
    monkeypatch.setattr(sr.skyparcels, "build_extension_sections", lambda s, version: _fails_in_its_flush(s))

    def call():
        path, _, summary, _ = sr._create_full_backup_archive(session, filename="f.zip",
                                                             archive_kind="quorvel-total-backup")
        os.unlink(path)
        return summary["cloud_sections_mode"] == "unavailable"

    return call


# each site: its setup (its savepoint's work made to fail in a flush), giving the call and what it answers
FLUSH_FAILING_SAVEPOINTS = {
    "the attachment rows": _attachment_rows,
    "the extension sections": _extension_sections,
}


@pytest.mark.parametrize("flushed", [True, False], ids=["flushed", "not flushed"])
@pytest.mark.parametrize("site", FLUSH_FAILING_SAVEPOINTS.values(), ids=FLUSH_FAILING_SAVEPOINTS)
def test_a_flush_failing_in_the_savepoint_leaves_the_session_usable(roots, session, make_session, temp_dir,
                                                                     monkeypatch, site, flushed):
    """The savepoint is rolled back though its failed flush deactivated it: the caller's uncommitted patient
    is still pending and commits, nothing of the savepoint's work does."""
    sr = roots
    patient = sr.Patient(full_name="not yet committed")
    session.add(patient)
    if flushed:
        session.flush()
    assert site(sr, session, monkeypatch)()
    monkeypatch.undo()
    assert patient in session and not session.in_nested_transaction()
    session.commit()
    with make_session() as other:
        assert [p.full_name for p in other.execute(sr.select(sr.Patient)).scalars()] == ["not yet committed"]
        assert other.get(sr.SystemSetting, "written twice") is None


def test_failed_archive_leaves_no_temporary_file(roots, clinic, temp_dir, monkeypatch):
    sr = roots

    def reject(path):
        raise sr.BackupStorageError("rejected")

    monkeypatch.setattr(sr, "validate_backup_archive", reject)
    with pytest.raises(sr.BackupStorageError, match="rejected"):
        sr._create_full_backup_archive(clinic, filename="f.zip", archive_kind="quorvel-total-backup")
    monkeypatch.setattr(sr, "_backup_destination_runtime_specs", lambda session=None: [])
    with pytest.raises(RuntimeError, match="لم يتم تحديد أي مسار صالح لحفظ النسخة الاحتياطية"):
        sr._create_full_backup_archive(clinic, filename="f.zip", archive_kind="quorvel-total-backup")
    assert list(temp_dir.iterdir()) == []


def test_enterprise_identity_and_name_segment(sr, monkeypatch):
    from app.services import outpostdesk

    monkeypatch.setattr(outpostdesk, "role_state", lambda: {"role_selected": 1, "role": "branch",
                                                            "branch_code": "B1", "branch_name": ""})
    monkeypatch.setattr(outpostdesk, "backup_filename_branch_segment", lambda: "BRANCH-B1")
    assert sr._enterprise_backup_identity() == {"role_selected": True, "role": "branch", "branch_code": "B1",
                                                "branch_name": "", "enterprise_suffix": "Enterprise V57"}
    assert sr._enterprise_backup_name_segment() == "BRANCH-B1_"

    def broken():
        raise OSError("role file unreadable")

    monkeypatch.setattr(outpostdesk, "role_state", broken)
    monkeypatch.setattr(outpostdesk, "backup_filename_branch_segment", broken)
    assert sr._enterprise_backup_identity() == {"role_selected": False}
    assert sr._enterprise_backup_name_segment() == ""


def test_total_backup_with_a_failing_first_destination(roots, clinic, temp_dir, tmp_path, monkeypatch):
    sr = roots
    first = {"key": "usb", "label": "USB", "base_dir": tmp_path / "usb", "enabled": True}
    second = {"key": "managed", "label": "داخل البرنامج", "base_dir": sr._MANAGED_BACKUP_ROOT, "enabled": True}
    monkeypatch.setattr(sr, "_backup_destination_runtime_specs", lambda session=None: [first, second])
    real_identity = sr._new_backup_identity

    def identity_with_blocked_first_target(*a, **k):
        ident = real_identity(*a, **k)
        (tmp_path / "usb" / "total" / ident["suggested_filename"]).mkdir(parents=True)  # the copy cannot land
        return ident

    monkeypatch.setattr(sr, "_new_backup_identity", identity_with_blocked_first_target)
    result = sr.create_total_backup_file(clinic)
    primary = sr._MANAGED_BACKUP_ROOT / "total" / result["name"]
    assert list(result)[:11] == ["ok", "kind", "directory", "path", "name", "backup_id", "backup_type",
                                 "generated_local_at", "generated_timezone", "filename_schema", "ref"]
    assert (result["ok"], result["kind"], result["path"], result["directory"]) == (
        True, "total-zip", str(primary), str(primary.parent))
    assert (result["ref"], result["destination_key"], result["size"]) == (
        "managed:" + result["name"], "managed", primary.stat().st_size)
    assert [c["ok"] for c in result["copies"]] == [False, True] and "error" in result["copies"][0]
    assert "error" not in result["copies"][1]
    assert len(result["warnings"]) == 1 and result["warnings"][0].startswith("USB: ")
    assert result["cloud_sync"] == {"queued": False} and result["keep_files"] == 14
    assert result["sections"]["users"]["users"] == 1
    assert sr.get_setting(clinic, "system.total_backup.last_file") == str(primary)
    assert sr.get_setting(clinic, "system.total_backup.last_run_at") == result["generated_at"]
    assert sr.get_setting(clinic, "system.last_manual_backup_at") == result["generated_at"]
    assert list(temp_dir.iterdir()) == []


def test_total_backup_retention_and_reading_back(roots, clinic, temp_dir):
    sr = roots
    clinic.add(sr.SystemSetting(key="system.total_backup.keep_files", value="2"))
    clinic.commit()
    names = [sr.create_total_backup_file(clinic)["name"] for _ in range(3)]
    kept = sorted(p.name for p in (sr._MANAGED_BACKUP_ROOT / "total").iterdir())
    assert len(kept) == 2 and names[-1] in kept
    payload = sr.read_total_backup_archive(sr._MANAGED_BACKUP_ROOT / "total" / names[-1])
    assert payload["kind"] == "quorvel-total-backup" and payload["legacy_missing_sections"] == []
    assert [u["password_hash"] for u in payload["tables"]["users"]] == ["$pbkdf2$abc"]
    # the three sections that carry settings rows split them: each row comes once
    stored = sorted(r.key for r in clinic.execute(sr.select(sr.SystemSetting)).scalars())
    assert sorted(r["key"] for r in payload["tables"]["system_settings"]) == stored
    # the labs and expenses sections share their tables: each row is read once
    assert len(payload["tables"]["expenses"]) == 3 and len(payload["tables"]["lab_vendors"]) == 1


def test_total_backup_refused_while_the_lock_is_held(roots, clinic, temp_dir):
    sr = roots
    with sr._backup_restore_global_lock("restore_total_backup"):
        with pytest.raises(RuntimeError, match=BUSY):
            sr.create_total_backup_file(clinic)
    assert not sr._MANAGED_BACKUP_ROOT.exists() and list(temp_dir.iterdir()) == []
    assert sr.get_setting(clinic, "system.total_backup.last_run_at") == ""


def test_total_backup_with_no_ready_destination(roots, clinic, tmp_path, monkeypatch):
    sr = roots
    blocker = tmp_path / "blocker"
    blocker.write_bytes(b"x")
    monkeypatch.setattr(sr, "_backup_destination_runtime_specs",
                        lambda session=None: [{"key": "usb", "label": "USB", "base_dir": blocker}])
    with pytest.raises(sr.BackupStorageError, match="^USB: "):
        sr.create_total_backup_file(clinic)


def _odd_tree(folder: Path, monkeypatch) -> dict:
    """A regular file beside a named pipe, a socket, a name that is not
    UTF-8, a link to a file and a link to a folder of photos on another disk;
    the warnings each of them gives (links are not followed)."""
    import socket

    _write(folder / "plain.txt", b"plain")
    os.mkfifo(folder / "pipe")
    monkeypatch.chdir(folder)
    sock = socket.socket(socket.AF_UNIX)
    sock.bind("sock")
    monkeypatch.chdir("/")
    bad = os.fsencode(folder) + b"/bad\xff.txt"
    with open(bad, "wb") as out:
        out.write(b"bad")
    elsewhere = folder.parent.parent / "bigger_disk"
    _write(elsewhere / "photos" / "p1.jpg", b"photo")
    (folder / "photos").symlink_to(elsewhere / "photos", target_is_directory=True)
    (folder / "plain_link.txt").symlink_to(folder / "plain.txt")
    return {"sock": sock, "warnings": [
        "تم تخطي رابط لم تتبعه النسخة الاحتياطية: " + str(folder / "photos"),
        "تم تخطي رابط لم تتبعه النسخة الاحتياطية: " + str(folder / "plain_link.txt"),
        "تم تخطي عنصر ليس ملفًا عاديًا أثناء إنشاء النسخة الاحتياطية: " + str(folder / "pipe"),
        "تم تخطي عنصر ليس ملفًا عاديًا أثناء إنشاء النسخة الاحتياطية: " + str(folder / "sock"),
        "تم تخطي ملف اسمه ليس UTF-8 صالحًا أثناء إنشاء النسخة الاحتياطية: " + str(folder) + "/bad\\xff.txt"]}


@pytest.mark.parametrize("kind", ["total", "automatic", "imaging"])
def test_odd_entries_are_skipped_and_named_and_archives_are_owner_only(roots, session, engine, temp_dir, monkeypatch,
                                                                       kind):
    sr = roots
    monkeypatch.setattr(sr, "engine", engine)
    folder = sr._IMAGING_STORAGE_ROOT / "odd" if kind == "imaging" else sr._UPLOADS_ROOT / "odd"
    odd = _odd_tree(folder, monkeypatch)
    backup = {"total": lambda: sr.create_total_backup_file(session),
              "automatic": lambda: sr.run_auto_backup_cycle(force=True),
              "imaging": lambda: sr.create_imaging_backup_file(session)}[kind]
    outcome = {}
    # a pipe opened for reading would block: the backup runs where it cannot hang the suite
    worker = threading.Thread(target=lambda: outcome.update(result=backup()), daemon=True)
    worker.start()
    worker.join(120)
    odd["sock"].close()
    assert not worker.is_alive() and outcome["result"]["ok"]
    result = outcome["result"]
    path = Path(result.get("path") or result["file"])
    assert sorted(result["warnings"]) == sorted(odd["warnings"])
    prefix = "files/storage/imaging/odd/" if kind == "imaging" else "files/uploads/odd/"
    assert [n for n in _read(path)[0] if n.startswith(prefix)] == [prefix + "plain.txt"]
    assert stat.S_IMODE(path.stat().st_mode) == 0o600


def test_text_backups_are_owner_only(sr, tmp_path):
    dest = {"key": "managed", "label": "L", "base_dir": tmp_path}
    [written] = sr._write_text_backup_to_destinations([dest], "json", "quorvel_json_backup_x.json", "{}")
    assert written["ok"] and stat.S_IMODE(Path(written["path"]).stat().st_mode) == 0o600
