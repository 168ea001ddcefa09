"""A permanent deletion started while another session merges a patient into
the one being deleted: the deletion waits for the merge and then reads the
patient as the merge left it (PostgreSQL, the wait seen in pg_locks)."""

import pytest
from fastapi import HTTPException
from sqlmodel import select

import app.models as m

from ..lockwaits import wait_for_waiter
from .conftest import Worker, add
from .test_hard_delete import INSTITUTIONAL


@pytest.fixture
def patients(session, role):
    role("MAIN", "HQ")
    kept, merged = add(session, m.Patient, name="kept"), add(session, m.Patient, name="merged")
    add(session, m.Appointment, patient_id=merged.id, notes="visit")
    add(session, m.Invoice, patient_id=merged.id, notes="bill")
    session.commit()
    return kept.id, merged.id


def test_a_deletion_waiting_on_a_merge_into_its_patient_is_refused(pg_engine, make_session, patients):
    import app.services.chartdesk as cd
    import app.services.chartroll as cr

    kept, merged = patients
    merging, deleting = make_session(), make_session()
    cr.merge_patients(merging, source_patient_id=merged, target_patient_id=kept, actor_user_id=None,
                      reason="same person")  # flushed: the patients' rows are held until the commit
    worker = Worker(lambda: cd.hard_delete_patient(deleting, kept))
    worker.start()
    wait_for_waiter(pg_engine)
    merging.commit()
    with pytest.raises(HTTPException) as refused:
        worker.outcome()
    assert (refused.value.status_code, refused.value.detail) == (409, INSTITUTIONAL)
    deleting.rollback()
    check = make_session()
    assert check.get(m.Patient, kept) is not None
    assert sorted(a.patient_id for a in check.exec(select(m.Appointment))) == [kept]
    assert sorted(i.patient_id for i in check.exec(select(m.Invoice))) == [kept]
