"""A record the restore places on the chart it is filed on against what its
uid names now (the chart's global uid corrected since it was saved) is let
in as placed, also where another program's export gives its records no ids;
no other save of the same transaction (the host keeps one session open and
saves before it commits) passes as that record."""

from datetime import datetime

import pytest
from sqlmodel import select

import app.models as m

from .people import export_of, restore_document

T0 = datetime(2024, 3, 1, 9, 0)
UA = "8e7d6c5b-4a39-4281-9f0e-1d2c3b4a5f60"
VB = "9f8e7d6c-5b4a-4392-8a1f-2e3d4c5b6a71"
GA = "0a9f8e7d-6c5b-4a03-9b2a-3f4e5d6c7b82"
GB = "1b0a9f8e-7d6c-4b14-8c3b-4a5f6e7d8c93"


def _chart_saved_under_another_persons_global_uid(session):
    # a host form had copied B's global uid onto A's chart; a prescription
    # saved on A's chart then carries it; the field is corrected since
    session.add_all([m.Patient(id=1, name="a", patient_uid=UA, global_uid=GB, created_at=T0, updated_at=T0),
                     m.Patient(id=2, name="b", patient_uid=VB, global_uid=GB, created_at=T0, updated_at=T0)])
    session.flush()
    session.add(m.Prescription(id=2, patient_id=1, patient_uid=GB, notes="a's amoxicillin"))
    session.commit()
    session.get(m.Patient, 1).global_uid = GA
    session.commit()


def _without_ids(document):
    for row in document["tables"]["prescriptions"]:
        row.pop("id")
    return document


DOCUMENTS = {"the-clinics-own-export": lambda d: d, "another-programs-export-without-ids": _without_ids}


@pytest.mark.parametrize("kind", ["json", "total"])
@pytest.mark.parametrize("document", sorted(DOCUMENTS))
def test_a_record_under_a_global_uid_its_chart_no_longer_carries_comes_back_on_it_with_or_without_ids(
        gk, sr, session, chartroll, main_server, document, kind):
    _chart_saved_under_another_persons_global_uid(session)

    restore_document(gk, sr, session, kind, DOCUMENTS[document](export_of(sr, session, kind)))
    session.commit()

    session.expire_all()
    assert [(r.patient_id, r.patient_uid, r.notes) for r in session.exec(select(m.Prescription))] == [
        (1, GB, "a's amoxicillin")]


def test_a_save_in_the_restores_transaction_never_passes_as_a_record_the_restore_placed(
        gk, sr, session, chartroll, main_server):
    _chart_saved_under_another_persons_global_uid(session)
    gk._restore_json_backup(session, export_of(sr, session, "json"))
    session.flush()

    with pytest.raises(ValueError, match="لم يُحفظ السجل"):
        # a host form still showing chart 1 saves a new prescription under B's global uid
        session.add(m.Prescription(patient_id=1, patient_uid=GB, notes="b's warfarin"))
        session.flush()
    session.rollback()
