"""A patient id whose folder of files is still there is never given to a new
patient: the id counter starts past every "patients/<id>" folder of the
uploads and the imaging storage after a restore, on SQLite (also when the
restore rebuilds a table of an older file with AUTOINCREMENT) and on
PostgreSQL."""

from __future__ import annotations

from pathlib import Path

import pytest
from sqlalchemy import text
from ..olderschema import drop_autoincrement


def _write(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def _new_patient_id(session, sr) -> int:
    session.rollback()
    fresh = sr.Patient(full_name="new patient")
    session.add(fresh)
    session.commit()
    return fresh.id


# where the freed patient's files were left, and the id they name
LEFT_FILES = [
    ("uploads", "patients/3/xray.png", 3),
    ("imaging", "patients/5/ceph.dcm", 5),
    ("imaging", "patients/\u0666/pano.dcm", 6),       # Arabic-Indic digit: the folder of patient 6
    ("uploads", "patients/\u200e4/photo.jpg", 4),     # a format mark before the digit
]


@pytest.mark.parametrize("where, member, named", LEFT_FILES)
def test_a_partial_restore_hands_out_no_id_a_folder_still_names(roots, session, where, member, named):
    sr = roots
    if session.get_bind().dialect.name == "sqlite":
        drop_autoincrement(session, "patient")
    session.add_all([sr.Patient(id=i, full_name=f"p{i}") for i in (1, 2, named)])
    session.commit()
    base = sr._UPLOADS_ROOT if where == "uploads" else sr._IMAGING_STORAGE_ROOT
    _write(base / member, b"the previous patient's image")
    session.execute(text("DELETE FROM patient WHERE id = :i"), {"i": named})  # its files were left
    session.commit()

    sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": []}}, "patients")

    assert _new_patient_id(session, sr) == named + 1


def test_a_total_restore_counts_the_folders_of_the_archive(roots, clinic, temp_dir):
    """The archive's uploads hold patient 7's folder, its rows no patient 7."""
    sr = roots
    _write(sr._UPLOADS_ROOT / "patients/7/xray.png", b"an X-ray of patient 7")
    made = sr.create_total_backup_file(clinic)
    (sr._UPLOADS_ROOT / "patients/7/xray.png").unlink()
    (sr._UPLOADS_ROOT / "patients/7").rmdir()

    sr.restore_total_backup_file(clinic, made["path"])

    assert (sr._UPLOADS_ROOT / "patients/7/xray.png").exists()
    assert _new_patient_id(clinic, sr) == 8


def test_a_total_restore_of_an_older_file_counts_the_clinic_folders(roots, clinic, temp_dir):
    sr = roots
    if clinic.get_bind().dialect.name != "sqlite":
        pytest.skip("an older SQLite file")
    made = sr.create_total_backup_file(clinic)
    drop_autoincrement(clinic, "patient")
    _write(sr._IMAGING_STORAGE_ROOT / "patients/9/ceph.dcm", b"kept imaging")

    result = sr.restore_total_backup_file(clinic, made["path"])

    assert result["files"]["imaging_storage_mode"] == "preserved"
    assert _new_patient_id(clinic, sr) == 10


def _json_restore(sr, session, document):
    import app.gatekit as gk

    gk._restore_json_backup(session, document)


# restore kind -> (export it, restore it)
RESTORES = {
    "json": (lambda sr, s: sr.build_json_backup_payload(s), _json_restore),
    "total": (lambda sr, s: sr.build_total_backup_payload(s),
              lambda sr, s, doc: sr.restore_total_backup_payload(s, doc, None)),
    "patients section": (lambda sr, s: sr.build_partial_json_backup_payload(s, "patients"),
                         lambda sr, s, doc: sr.restore_partial_json_backup(s, doc, "patients")),
}


@pytest.mark.parametrize("kind", sorted(RESTORES))
def test_an_id_handed_out_since_the_export_is_never_handed_out_again(roots, session, kind):
    """A patient registered after the export and deleted since, leaving no
    files: the export restored, the next patient still gets an id past
    theirs (a message, a branch or a peer may know that id as them)."""
    sr = roots
    export, restore = RESTORES[kind]
    session.add_all([sr.Patient(full_name=f"p{i}", patient_uid=f"u-{i}") for i in (1, 2)])
    session.commit()
    document = export(sr, session)
    since = _new_patient_id(session, sr)
    session.execute(text("DELETE FROM patient WHERE id = :i"), {"i": since})
    session.commit()

    restore(sr, session, document)

    assert _new_patient_id(session, sr) > since
