"""Merges at the desk chained: a record moved along a chain of merges sits
on the chart it was filed on after the clinic's own export comes back, also
where the chain names no survivor (a loop, more hops than are followed)."""

from datetime import datetime

import pytest
from fastapi import HTTPException
from sqlalchemy import update
from sqlmodel import select

import app.models as m

from .people import restore_own_export

T0 = datetime(2024, 3, 1, 9, 0)


def _owners(session):
    session.expire_all()
    return (sorted((r.patient_id, r.notes) for r in session.exec(select(m.Prescription))),
            sorted((i.prescription_id, i.drug_name) for i in session.exec(select(m.PrescriptionItem))),
            sorted((p.id, p.patient_uid, p.master_status, p.merged_into_patient_uid)
                   for p in session.exec(select(m.Patient))))


def _merged(session, length, loop):
    """Patients 1..length, each merged into the next (the last into the
    first when `loop`), every record moved along by patient_id."""
    uids = [f"{i:08x}-1b8a-4c3e-9a51-0a3c2f1e9b11" for i in range(length)]
    session.add_all([m.Patient(id=i + 1, name=f"p{i}", patient_uid=u, created_at=T0, updated_at=T0)
                     for i, u in enumerate(uids)])
    session.flush()
    session.add_all([m.Prescription(id=i + 1, patient_id=i + 1, patient_uid=u, notes=f"rx{i}")
                     for i, u in enumerate(uids)])
    session.flush()
    session.add_all([m.PrescriptionItem(id=i + 1, prescription_id=i + 1, patient_uid=u, drug_name=f"drug{i}")
                     for i, u in enumerate(uids)])
    session.commit()
    patients = {p.id: p for p in session.exec(select(m.Patient))}
    for i in range(length - 1):
        patients[i + 1].master_status, patients[i + 1].merged_into_patient_uid = "merged", uids[i + 1]
        session.flush()
        session.execute(update(m.Prescription).where(m.Prescription.patient_id == i + 1).values(patient_id=i + 2))
    if loop:
        patients[length].master_status, patients[length].merged_into_patient_uid = "merged", uids[0]
    session.commit()


def _own_export_changes_no_owner(gk, sr, session, kind):
    """The clinic's own export of `kind` restored: every record on the owner
    it had, or the restore refused (one uid on two charts) leaving them so."""
    before = _owners(session)
    try:
        restore_own_export(gk, sr, session, kind)
    except (HTTPException, ValueError) as refused:  # one uid on two charts in the document
        session.rollback()
        assert kind != "prescriptions" and "ادمج الملفين" in str(getattr(refused, "detail", refused))
    assert _owners(session) == before


@pytest.mark.parametrize("length, loop", [(3, False), (11, False), (13, False), (2, True), (4, True)],
                         ids=["chain", "eleven-links", "twelve-links", "two-loop", "four-loop"])
@pytest.mark.parametrize("kind", ["json", "total", "patients", "prescriptions"])
def test_the_clinics_own_export_after_chained_merges_changes_nothing(gk, sr, session, chartroll, kind, length, loop):
    _merged(session, length, loop)
    before = _owners(session)

    restore_own_export(gk, sr, session, kind)

    assert _owners(session) == before


@pytest.mark.parametrize("duplicate_id", [1, 3], ids=["merged-duplicate-first", "open-chart-first"])
@pytest.mark.parametrize("kind", ["prescriptions", "patients", "json", "total"])
def test_a_uid_still_open_on_one_chart_is_no_merged_person(gk, sr, session, chartroll, kind, duplicate_id):
    """One uid on two charts, the duplicate merged at the desk into a third
    patient: the records filed on the chart still open under that uid stay
    there, whichever chart is read first."""
    u, other = "5d4e7b58-1b8a-4c3e-9a51-0a3c2f1e9b11", "8c2f6a1e-77b4-4d0a-b2c9-3e5f1a9d0c22"
    open_id = 4 - duplicate_id
    session.add_all([m.Patient(id=open_id, name="open", patient_uid=u, created_at=T0, updated_at=T0),
                     m.Patient(id=duplicate_id, name="duplicate", patient_uid=u, master_status="merged",
                               merged_into_patient_uid=other, is_archived=True, created_at=T0, updated_at=T0),
                     m.Patient(id=2, name="survivor", patient_uid=other, created_at=T0, updated_at=T0)])
    session.flush()
    session.add(m.Prescription(id=1, patient_id=open_id, patient_uid=u, notes="warfarin"))
    session.flush()
    session.add(m.PrescriptionItem(id=1, prescription_id=1, patient_uid=u, drug_name="warfarin 5"))
    session.commit()
    _own_export_changes_no_owner(gk, sr, session, kind)


@pytest.mark.parametrize("first_merged_into", [2, 4], ids=["lower-survivor-first", "higher-survivor-first"])
@pytest.mark.parametrize("kind", ["prescriptions", "patients", "json", "total"])
def test_a_uid_whose_charts_were_merged_into_two_patients_names_no_one_survivor(gk, sr, session, chartroll, kind,
                                                                               first_merged_into):
    """Both charts of one uid merged at the desk, each into a different
    patient, each merge moving its chart's record: every record stays on the
    survivor it was moved to, whichever chart is read first."""
    u = "5d4e7b58-1b8a-4c3e-9a51-0a3c2f1e9b11"
    survivors = {2: "8c2f6a1e-77b4-4d0a-b2c9-3e5f1a9d0c22", 4: "1f0e9d8c-7b6a-4954-8332-2a1b0c9d8e7f"}
    second = 6 - first_merged_into
    session.add_all([m.Patient(id=1, name="first", patient_uid=u, master_status="merged",
                               merged_into_patient_uid=survivors[first_merged_into], is_archived=True,
                               created_at=T0, updated_at=T0),
                     m.Patient(id=3, name="second", patient_uid=u, master_status="merged",
                               merged_into_patient_uid=survivors[second], is_archived=True,
                               created_at=T0, updated_at=T0)]
                    + [m.Patient(id=n, name=f"survivor {n}", patient_uid=s, created_at=T0, updated_at=T0)
                       for n, s in survivors.items()])
    session.flush()
    session.add_all([m.Prescription(id=1, patient_id=first_merged_into, patient_uid=u, notes="warfarin"),
                     m.Prescription(id=2, patient_id=second, patient_uid=u, notes="aspirin")])
    session.flush()
    session.add_all([m.PrescriptionItem(id=1, prescription_id=1, patient_uid=u, drug_name="warfarin 5"),
                     m.PrescriptionItem(id=2, prescription_id=2, patient_uid=u, drug_name="aspirin 100")])
    session.commit()
    _own_export_changes_no_owner(gk, sr, session, kind)


@pytest.mark.parametrize("patient_id, kept", [(1, True), (2, True), (3, True), (4, True), (5, False)],
                         ids=["first-chart", "first-survivor", "second-chart", "second-survivor", "another-patient"])
def test_a_save_naming_a_uid_merged_into_two_patients_lands_only_on_its_charts(gk, session, chartroll, patient_id,
                                                                              kept):
    """A uid whose two charts were merged into two different patients names
    no one survivor, yet still no other patient: a new record under it goes
    on one of its charts or their survivors, never on a third person."""
    u = "5d4e7b58-1b8a-4c3e-9a51-0a3c2f1e9b11"
    session.add_all([m.Patient(id=1, name="first", patient_uid=u, master_status="merged",
                               merged_into_patient_uid="8c2f6a1e-77b4-4d0a-b2c9-3e5f1a9d0c22", is_archived=True,
                               created_at=T0, updated_at=T0),
                     m.Patient(id=2, name="survivor 2", patient_uid="8c2f6a1e-77b4-4d0a-b2c9-3e5f1a9d0c22",
                               created_at=T0, updated_at=T0),
                     m.Patient(id=3, name="second", patient_uid=u, master_status="merged",
                               merged_into_patient_uid="1f0e9d8c-7b6a-4954-8332-2a1b0c9d8e7f", is_archived=True,
                               created_at=T0, updated_at=T0),
                     m.Patient(id=4, name="survivor 4", patient_uid="1f0e9d8c-7b6a-4954-8332-2a1b0c9d8e7f",
                               created_at=T0, updated_at=T0),
                     m.Patient(id=5, name="another", patient_uid="0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e",
                               created_at=T0, updated_at=T0)])
    session.commit()
    session.add(m.Prescription(id=1, patient_id=patient_id, patient_uid=u, notes="warfarin"))
    if kept:
        session.commit()
        assert session.get(m.Prescription, 1).patient_id == patient_id
    else:
        with pytest.raises(ValueError, match="لم يُحفظ السجل"):
            session.commit()
