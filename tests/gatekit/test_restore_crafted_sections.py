"""Another clinic's prescriptions section crafted against a record stored
here under a uid its chart no longer carries (A's prescription saved under
B's patient uid while A's chart carried it as its global uid): a row matching
the stored one's id, chart and uid (by value), or naming A, is that record; a row
at that id and chart naming anyone else never lands on A's chart."""

from datetime import datetime

import pytest
from sqlmodel import select

import app.models as m

from .test_restore_placed_rows_later_saves import GA, UA, VB, WC, _chart_saved_under_another_persons_uid

T0 = datetime(2024, 3, 1, 9, 0)

# the uid the crafted row at id 2 on chart 1 names -> whether it is the stored record (written over it)
CRAFTED = {
    "the-stored-uid": (VB, True),
    "the-stored-uid-in-capitals-and-braces": ("{" + VB.upper() + "}", True),
    "the-stored-uid-as-urn": ("urn:uuid:" + VB, True),
    "a-third-patients-uid": (WC, False),
    # the stored record is A's (filed on A's chart): a row of A at its id is A's too
    "as-own-uid": (UA, True),
    "as-global-uid-now": (GA, True),
}


@pytest.mark.parametrize("crafted", sorted(CRAFTED))
def test_a_section_row_crafted_at_a_stored_records_id_and_chart_is_that_record_only_by_its_uid(
        sr, session, chartroll, crafted):
    _chart_saved_under_another_persons_uid(session)
    session.add(m.Patient(id=3, name="c", patient_uid=WC, created_at=T0, updated_at=T0))
    session.commit()
    uid, same = CRAFTED[crafted]
    section = {"section": "prescriptions", "tables": {"prescriptions": [
        {"id": 2, "patient_id": 1, "patient_uid": uid, "notes": "crafted"}]}}

    sr.restore_partial_json_backup(session, section, "prescriptions")
    session.commit()

    session.expire_all()
    holders = {p.id: p.patient_uid for p in session.exec(select(m.Patient))}
    rows = [(r.id, holders.get(r.patient_id), r.notes) for r in session.exec(select(m.Prescription))]
    if same:
        assert rows == [(2, UA, "crafted")]
    else:
        # A's record stays as it was; the crafted row is left out or with the person it names
        assert (2, UA, "a's amoxicillin") in rows and all(notes != "crafted" or holder != UA
                                                           for _, holder, notes in rows)
