"""A restore lets its own rows in where it placed them on the chart they are
filed on against what their uid names now; a later save in the same session
(a desktop host keeps one session open all day), after the restore committed
or was cancelled, is judged like any other: it never lands on a chart whose
holder the uid does not name."""

from datetime import datetime

import pytest
from sqlalchemy import insert
from sqlmodel import Session, select

import app.models as m

from .people import export_of

T0 = datetime(2024, 3, 1, 9, 0)
UA = "1f0e2d3c-4b5a-4697-8877-665544332211"
VB = "2a1b0c9d-8e7f-4a6b-9c5d-4e3f2a1b0c99"
GA = "3c2d1e0f-9a8b-4c7d-8e6f-5a4b3c2d1e00"
WC = "4d3e2f1a-0b9c-4d8e-9f7a-6b5c4d3e2f11"


def _chart_saved_under_another_persons_uid(session):
    # a host form had put B's patient uid in A's global uid field; a
    # prescription saved on A's chart then carries it; the field is corrected
    session.add_all([m.Patient(id=1, name="a", patient_uid=UA, global_uid=VB, created_at=T0, updated_at=T0),
                     m.Patient(id=2, name="b", patient_uid=VB, created_at=T0, updated_at=T0)])
    session.flush()
    session.add(m.Prescription(id=2, patient_id=1, patient_uid=VB, notes="a's amoxicillin"))
    session.commit()
    session.get(m.Patient, 1).global_uid = GA
    session.commit()


def _chart_one_given_to_another_person(engine, sr):
    # the clinic restores a document (in another session) holding C at id 1,
    # A elsewhere, and no prescription 2
    import app.gatekit as gk

    with Session(engine) as other:
        document = export_of(sr, other, "json")
        tables = document["tables"]
        for row in tables["patients"]:
            if row["id"] == 1:
                tables["patients"].append(dict(row, id=4))
                row.update(name="c", patient_uid=WC, global_uid=None)
                break
        tables["prescriptions"] = []
        gk._restore_json_backup(other, document)
        other.commit()


def _tab_saves_its_copy(session, copy):
    # a doctor's second tab read prescription 2 before; the host saves the copy back
    session.merge(copy)
    session.commit()


def _orm_adds_at_its_id(session, copy):
    # a host program's import writes the row anew under the id it had
    session.add(m.Prescription(id=copy.id, patient_id=copy.patient_id, patient_uid=copy.patient_uid,
                               notes=copy.notes))
    session.commit()


def _statement_saves(session, copy):
    session.execute(insert(m.Prescription).values(id=copy.id, patient_id=copy.patient_id,
                                                  patient_uid=copy.patient_uid, notes=copy.notes))
    session.commit()


SAVES = {"orm-merge-of-a-tabs-copy": _tab_saves_its_copy, "orm-add-at-its-id": _orm_adds_at_its_id,
         "core-insert": _statement_saves}
RESTORE_ENDS = {"committed": lambda s: s.commit(), "cancelled": lambda s: s.rollback()}


@pytest.mark.parametrize("save", sorted(SAVES))
@pytest.mark.parametrize("ended", sorted(RESTORE_ENDS))
def test_a_row_a_restore_placed_on_its_filing_is_no_pass_for_a_later_save_in_that_session(
        gk, sr, session, engine, chartroll, main_server, ended, save):
    _chart_saved_under_another_persons_uid(session)
    copy = session.get(m.Prescription, 2)
    session.expunge(copy)
    gk._restore_json_backup(session, export_of(sr, session, "json"))
    RESTORE_ENDS[ended](session)
    session.close()
    _chart_one_given_to_another_person(engine, sr)
    assert session.get(m.Patient, 1).patient_uid == WC

    with pytest.raises(ValueError, match="لم يُحفظ السجل"):
        SAVES[save](session, copy)
    session.rollback()

    session.expire_all()
    assert list(session.exec(select(m.Prescription))) == []
