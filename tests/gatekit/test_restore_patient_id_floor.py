"""After a JSON restore no new patient is given an id whose "patients/<id>"
folder of files (uploads or imaging storage) outlived its patient: the
counter starts past it on PostgreSQL (the sequence set from the rows alone
went back to the freed id) and on SQLite when the restore rebuilds an older
file's patient table with AUTOINCREMENT."""

from __future__ import annotations

import shutil

import pytest
from sqlalchemy import text

import app.models as m
import app.runtime_paths as paths
from ..olderschema import drop_autoincrement


@pytest.fixture
def left_files():
    """Writes a former patient's file below the uploads or the imaging storage."""
    made = []

    def write(where, member):
        base = paths.UPLOADS_ROOT if where == "uploads" else paths.STORAGE_ROOT / "imaging"
        target = base / member
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(b"the former patient's image")
        made.append(target.parent)

    yield write
    for folder in made:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("where, member, named", [
    ("uploads", "patients/3/xray.png", 3),
    ("imaging", "patients/\u0664/ceph.dcm", 4),   # Arabic-Indic digit: patient 4's folder
])
def test_a_json_restore_hands_out_no_id_a_folder_still_names(gk, session, chartroll, left_files, where, member,
                                                              named):
    if session.get_bind().dialect.name == "sqlite":
        drop_autoincrement(session, "patient")
    session.add_all([m.Patient(id=i, full_name=f"p{i}") for i in (1, 2, named)])
    session.commit()
    left_files(where, member)
    session.execute(text("DELETE FROM patient WHERE id = :i"), {"i": named})  # its files were left
    session.commit()
    kept = [gk.serialize_model(p) for p in session.query(m.Patient).order_by(m.Patient.id)]

    gk._restore_json_backup(session, {"tables": {"patients": kept}})

    session.rollback()
    fresh = m.Patient(full_name="new patient")
    session.add(fresh)
    session.commit()
    assert fresh.id == named + 1


def test_a_patients_section_gives_no_newcomer_an_id_a_former_patients_folder_still_names(sr, session, chartroll,
                                                                                        left_files):
    session.add_all([m.Patient(id=i, full_name=f"p{i}", patient_uid=f"u-{i}") for i in (1, 2, 3)])
    session.commit()
    left_files("uploads", "patients/3/xray.png")
    session.execute(text("DELETE FROM patient WHERE id = 3"))  # its files were left
    session.commit()
    branch = [{"id": 3, "full_name": "newcomer", "patient_uid": "u-9", "created_at": "2024-03-01T09:00:00"}]

    result = sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": branch}},
                                            "patients")
    session.commit()

    session.expire_all()
    # left out, named: id 3 is still a former patient's (their X-ray)
    assert session.get(m.Patient, 3) is None
    assert result["normalized"] == ["لم يُسترجع المريض لأن رقمه يخص مريضًا آخر في هذا الخادم: 3"]
