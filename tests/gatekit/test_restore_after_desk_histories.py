"""A person registered twice, then what a desk goes on to do: a third chart
of the uid, merges into a merged chart, family links between the two charts,
uids respelt. The clinic's own export of every kind then comes back as it
was."""

import pytest
from sqlmodel import select

import app.models as m

from .people import restore_own_export
from .test_restore_merged_duplicates import (
    KINDS, T0, U, V, _merge, _registered_twice, _state)


def _third_chart(session, uid=U):
    # the person registered a third time, with a prescription on that chart
    session.add(m.Patient(id=4, name="a third time", patient_uid=uid, created_at=T0, updated_at=T0))
    session.flush()
    session.add(m.Prescription(id=4, patient_id=4, patient_uid=uid, notes="paracetamol"))
    session.commit()


def _linked(session, pairs):
    session.add_all([m.PatientFamilyLink(left_patient_id=a, right_patient_id=b, relation="sibling") for a, b in pairs])
    session.commit()


def _respelt(session, chart, uid):
    for model in (m.Patient, m.Prescription, m.Invoice, m.Appointment):
        for row in session.exec(select(model)):
            if (row.id if model is m.Patient else row.patient_id) == chart:
                row.patient_uid = uid
    session.commit()


HISTORIES = {
    "second-into-first-then-a-third-chart-into-another-person":
        lambda s: (_merge(s, 3, 1), _third_chart(s), _merge(s, 4, 2)),
    "second-into-first-then-a-third-chart-into-first": lambda s: (_merge(s, 3, 1), _third_chart(s), _merge(s, 4, 1)),
    "first-into-second-then-second-into-a-third-chart":
        lambda s: (_merge(s, 1, 3), _third_chart(s), _merge(s, 3, 4)),
    "another-person-into-the-second-then-second-into-first": lambda s: (_merge(s, 2, 3), _merge(s, 3, 1)),
    "second-into-another-person-then-that-person-into-first": lambda s: (_merge(s, 3, 2), _merge(s, 2, 1)),
    "second-into-first-then-another-person-into-the-merged-second":
        lambda s: (_merge(s, 3, 1), _merge(s, 2, 3)),
    "the-two-charts-linked-and-each-linked-to-another-person-then-merged":
        lambda s: (_linked(s, [(1, 3), (1, 2), (2, 3)]), _merge(s, 3, 1)),
    "second-in-braces-first-as-urn-then-second-into-first":
        lambda s: (_respelt(s, 3, "{" + U + "}"), _respelt(s, 1, "urn:uuid:" + U.upper()), _merge(s, 3, 1)),
    "second-into-first-then-a-third-chart-in-capitals-into-first":
        lambda s: (_merge(s, 3, 1), _third_chart(s, U.upper()), _merge(s, 4, 1)),
}


@pytest.mark.parametrize("kind", KINDS + ["payments"])
@pytest.mark.parametrize("history", sorted(HISTORIES))
def test_the_clinics_own_export_comes_back_after_a_desk_history_of_a_person_registered_twice(
        gk, sr, session, chartroll, main_server, history, kind):
    _registered_twice(session)
    session.add(m.Payment(id=1, invoice_id=1, patient_id=3, patient_uid=U, amount=5.0, note="cash", created_at=T0))
    session.commit()
    HISTORIES[history](session)
    before = _state(session)

    restore_own_export(gk, sr, session, kind)
    session.commit()

    assert _state(session) == before
