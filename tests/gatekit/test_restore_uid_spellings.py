"""A uid as another program writes it names the same person: invisible
format characters, digits of another script, padding, case, braces and
"urn:uuid:" change nothing in whose each record is."""

from datetime import datetime

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from sqlmodel import select

import app.models as m

from ..stateful import budget
from .people import export_of, restore_document

T0 = datetime(2024, 3, 1, 9, 0)
U1, U2 = "5d4e7b58-1b8a-4c3e-9a51-0a3c2f1e9b11", "8c2f6a1e-77b4-4d0a-b2c9-3e5f1a9d0c22"
INVISIBLE = ["\u200b", "\u200c", "\u200d", "\u2060", "\ufeff", "\u200e", "\u200f", "\u00ad"]
ARABIC_DIGITS = str.maketrans("0123456789", "٠١٢٣٤٥٦٧٨٩")


@st.composite
def spellings(draw, uid):
    """uid as a writer may give it."""
    text = "".join(c.upper() if c.isalpha() and draw(st.booleans()) else c for c in uid)
    if draw(st.booleans()):
        text = text.translate(ARABIC_DIGITS)
    text = draw(st.sampled_from(["{}", "{{{}}}", "urn:uuid:{}"])).format(text)
    chars = list(text)
    for _ in range(draw(st.integers(0, 3))):
        chars.insert(draw(st.integers(0, len(chars))), draw(st.sampled_from(INVISIBLE)))
    return draw(st.sampled_from(["", " ", "\t"])) + "".join(chars) + draw(st.sampled_from(["", " ", "\n"]))


def _clinic(session):
    session.add_all([m.Patient(id=1, name="a", patient_uid=U1, created_at=T0, updated_at=T0),
                     m.Patient(id=2, name="b", patient_uid=U2, created_at=T0, updated_at=T0)])
    session.flush()
    session.add_all([m.Prescription(id=1, patient_id=1, patient_uid=U1, notes="warfarin"),
                     m.Prescription(id=2, patient_id=2, patient_uid=U2, notes="amoxicillin")])
    session.commit()


def _owners(session):
    session.expire_all()
    people = {p.id: p.patient_uid for p in session.exec(select(m.Patient))}
    return sorted((people.get(r.patient_id), r.notes) for r in session.exec(select(m.Prescription)))


@settings(budget(ci=15, local=400), suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
@example(data=None)
def test_records_stay_with_their_person_however_the_uids_are_spelt(gk, sr, engine, chartroll, data):
    from sqlmodel import Session

    with Session(engine) as session:
        for model in (m.Prescription, m.Patient):
            for row in session.exec(select(model)):
                session.delete(row)
        session.commit()
        _clinic(session)
        before = _owners(session)
        document = sr.build_json_backup_payload(session)
        if data is None:  # a joiner inside, Arabic digits
            spelt = {U1: U1[:4] + "\u200d" + U1[4:].translate(ARABIC_DIGITS), U2: "\ufeff" + U2.upper()}
        else:
            spelt = {u: data.draw(spellings(u)) for u in (U1, U2)}
        for row in document["tables"]["patients"]:
            row["patient_uid"] = spelt[row["patient_uid"]]
        for row in document["tables"]["prescriptions"]:  # the rows spelt as their own writer did
            row["patient_uid"] = spelt[row["patient_uid"]] if data is None or data.draw(st.booleans()) else row[
                "patient_uid"]

        result = gk._restore_json_backup(session, document)
        assert result["patient_rows_removed"] == {} and result["warnings"] == []
        session.expire_all()
        assert sorted(({1: U1, 2: U2}[r.patient_id], r.notes) for r in session.exec(select(m.Prescription))) == before

        # a partial "patients" restore of a person respelt makes no second chart
        doc = {"section": "patients", "tables": {"patients": [
            {"id": 9, "name": "again", "patient_uid": spelt[U1], "created_at": "2024-03-01T09:00:00"}]}}
        sr.restore_partial_json_backup(session, doc, "patients")
        session.expire_all()
        assert sorted(p.id for p in session.exec(select(m.Patient))) == [1, 2]


@pytest.mark.parametrize("uid", [U1 + "\x00", "\x00" + U1, U1[:8] + "\x07" + U1[8:], U1[:8] + "\x9f" + U1[8:]])
@pytest.mark.parametrize("kind", ["json", "total", "patients"])
def test_a_uid_holding_a_control_character_refuses_the_restore_before_anything_changes(gk, sr, session, chartroll,
                                                                                    kind, uid):
    """Not a spelling of the person, on SQLite no more than on PostgreSQL:
    taken as another person it would leave the patient's records out."""
    from fastapi import HTTPException

    _clinic(session)
    before = _owners(session)
    if kind == "patients":
        doc = {"section": "patients", "tables": {"patients": [
            {"id": 1, "name": "a", "patient_uid": uid, "created_at": "2024-03-01T09:00:00"}]}}
    else:
        doc = export_of(sr, session, kind)
        doc["tables"]["patients"][0]["patient_uid"] = uid

    with pytest.raises((HTTPException, ValueError)) as refused:
        restore_document(gk, sr, session, kind, doc)
    session.rollback()
    assert "patient_uid" in str(getattr(refused.value, "detail", refused.value))
    assert _owners(session) == before
