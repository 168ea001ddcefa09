"""Records naming their chart by the chart's global uid, after histories a
clinic really has: one global uid on the charts of two people (a chart copied
field by field by a host program, a branch minting the same deterministic
uids brought in by a "patients" section), a chart's global uid changed since.
The save check lets each record in on the chart it is filed on; the clinic's
own export of every kind then comes back as it was."""

import pytest
from sqlmodel import select

import app.models as m

from .people import restore_own_export
from .test_restore_merged_duplicates import (
    KINDS, T0, U, V, _merge, _state)

G = "3f0c1d2e-4b5a-4c6d-8e7f-90a1b2c3d4e5"  # chart 1's global uid
W = "0b7e4a2c-5d61-4f38-9c0e-7a2d3b4c5e6f"  # another person


def _copied_chart(session):
    # a host program's habit: the new person's chart built from chart 1's
    # fields, a new patient uid given, the global uid carried over
    source = session.get(m.Patient, 1)
    fields = source.dict(exclude={"id", "patient_uid", "name", "full_name"})
    session.add(m.Patient(id=2, name="v", patient_uid=V, **fields))
    session.commit()


def _branch_chart(sr, session):
    # a branch installed from this server's archive mints the same
    # deterministic global uids: its own patient arrives under a free id
    branch = [{"id": 2, "name": "v", "patient_uid": V, "global_uid": G, "created_at": "2024-03-01T09:00:00"}]
    sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": branch}}, "patients")
    session.commit()


ROUTES = {
    "a-host-program-copied-the-chart": lambda sr, s: _copied_chart(s),
    "a-branch-chart-of-that-global-uid-came-in-by-a-patients-section": _branch_chart,
}


def _records_under_the_global_uid(session):
    # each chart's records saved under the global uid the chart carries
    session.add_all([m.Prescription(id=1, patient_id=1, patient_uid=G, notes="warfarin"),
                     m.Prescription(id=2, patient_id=2, patient_uid=G, notes="amoxicillin"),
                     m.Invoice(id=1, patient_id=2, patient_uid=G, notes="crown", created_at=T0),
                     m.Appointment(id=1, patient_id=2, patient_uid=G, notes="visit", start_at=T0, created_at=T0)])
    session.flush()
    session.add(m.Payment(id=1, invoice_id=1, patient_id=2, patient_uid=G, amount=5.0, note="cash", created_at=T0))
    session.commit()


# what the desk did since: (source, target) of a merge; chart 3 is a third person
SINCE = {
    "nothing": None,
    "the-second-chart-merged-into-a-third-person": (2, 3),
    "the-first-chart-merged-into-a-third-person": (1, 3),
    "a-third-person-merged-into-the-second-chart": (3, 2),
}


@pytest.mark.parametrize("kind", KINDS + ["payments"])
@pytest.mark.parametrize("since", sorted(SINCE))
@pytest.mark.parametrize("route", sorted(ROUTES))
def test_records_under_a_global_uid_two_peoples_charts_carry_stay_on_the_chart_they_are_filed_on(
        gk, sr, session, chartroll, main_server, route, since, kind):
    session.add(m.Patient(id=1, name="a", patient_uid=U, global_uid=G, created_at=T0, updated_at=T0))
    session.commit()
    ROUTES[route](sr, session)
    session.add(m.Patient(id=3, name="w", patient_uid=W, global_uid=W, created_at=T0, updated_at=T0))
    session.commit()
    assert {p.global_uid for p in session.exec(select(m.Patient)) if p.id != 3} == {G}
    _records_under_the_global_uid(session)
    if SINCE[since]:
        _merge(session, *SINCE[since])
    before = _state(session)

    restore_own_export(gk, sr, session, kind)
    session.commit()

    assert _state(session) == before
