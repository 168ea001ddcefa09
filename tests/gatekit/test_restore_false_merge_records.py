"""A document's records of desk merges read against its own charts: a record
naming a merge the document's charts never show (the source chart still open
under its own uid, or a chart of someone else) moves no one's records onto
another person's chart."""

from datetime import datetime

import pytest
from sqlmodel import select

import app.models as m

from .people import export_of, restore_document

T0 = datetime(2024, 3, 1, 9, 0)
UA = "6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d"
VB = "7b6c5d4e-3f2a-4b1c-8d9e-0f1a2b3c4d5e"


def _two_people(session):
    # chart 1 is A, chart 2 is B, both open; B is on warfarin
    session.add_all([m.Patient(id=1, name="a", patient_uid=UA, created_at=T0, updated_at=T0),
                     m.Patient(id=2, name="b", patient_uid=VB, created_at=T0, updated_at=T0)])
    session.flush()
    session.add(m.Prescription(id=5, patient_id=2, patient_uid=VB, notes="b's warfarin"))
    session.commit()


def _record(source_id, source_uid, target_id, target_uid):
    return {"id": 1, "source_patient_id": source_id, "target_patient_id": target_id,
            "source_patient_uid": source_uid, "target_patient_uid": target_uid, "reason": "registered twice",
            "before_json": "{}", "created_at": "2024-03-01T09:00:00"}


# another program's document: B's prescription filed on A's chart, with a
# record of a merge of B's chart into A that its charts contradict (that
# chart open under B's uid, never merged), or with no record at all (a record
# naming a chart the document no longer holds is a merged duplicate deleted
# since: its records stay where the merge moved them)
RECORDS = {
    "no-merge-record": [],
    "a-merge-of-bs-open-chart-into-a": [_record(2, VB, 1, UA)],
    "the-same-record-its-uid-in-capitals": [_record(2, VB.upper(), 1, UA)],
}


@pytest.mark.parametrize("kind", ["json", "total"])
@pytest.mark.parametrize("records", sorted(RECORDS))
def test_a_merge_record_the_documents_own_charts_contradict_moves_no_record_onto_another_person(
        gk, sr, session, chartroll, main_server, kind, records):
    _two_people(session)
    document = export_of(sr, session, kind)
    tables = document["tables"]
    tables["patient_merge_records"] = RECORDS[records]
    for row in tables["prescriptions"]:
        row["patient_id"] = 1

    restore_document(gk, sr, session, kind, document)
    session.commit()

    session.expire_all()
    charts = {p.id: (p.patient_uid, p.master_status) for p in session.exec(select(m.Patient))}
    assert charts == {1: (UA, None), 2: (VB, None)}
    assert [(r.id, r.patient_id) for r in session.exec(select(m.Prescription))] == [(5, 2)]


@pytest.mark.parametrize("records", [
    "no-merge-record",
    "a-merge-of-bs-open-chart-into-a",
])
def test_another_clinics_patients_section_recording_a_merge_this_server_never_made_moves_no_alias_onto_another_person(
        gk, sr, session, chartroll, main_server, records):
    _two_people(session)
    section = export_of(sr, session, "patients")
    tables = section["tables"]
    tables["patient_merge_records"] = RECORDS[records]
    # B's old file number from the other clinic, filed there on A's chart
    tables["patient_file_aliases"] = [{"id": 1, "patient_id": 1, "patient_uid": VB, "alias_file_no": 1500,
                                       "alias_kind": "legacy_local", "source_branch_code": "BR2",
                                       "is_active": True, "created_at": "2024-03-01T09:00:00"}]

    restore_document(gk, sr, session, "patients", section)
    session.commit()

    session.expire_all()
    charts = {p.id: (p.patient_uid, p.master_status) for p in session.exec(select(m.Patient))}
    assert charts == {1: (UA, None), 2: (VB, None)}
    assert [(a.patient_id, a.alias_file_no) for a in session.exec(select(m.PatientFileAlias))] in ([(2, 1500)], [])
