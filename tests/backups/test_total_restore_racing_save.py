"""A doctor's save racing a total restore on PostgreSQL never lands on a
patient id the restore gave to another person: a save made before the
restore reached the patients stops the restore (nothing changed, a retry
works); a save that waited behind the restore's deletion of its patient is
refused at its flush once the id holds another person, the row's own
patient_uid naming one this clinic no longer holds."""

from __future__ import annotations

import pytest
from sqlalchemy import text

from ..lockwaits import Worker, wait_for_waiter
from .test_restore_payload import CHANGED_MEANWHILE, _all, _base_tables, _payload

U3 = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d"


@pytest.fixture(autouse=True)
def _token_secret(monkeypatch):
    import app.settings

    monkeypatch.setattr(app.settings.settings, "JWT_SECRET", "restore-test-secret")


def _clinic(sr, pg_engine):
    from sqlmodel import Session

    with Session(pg_engine) as setup:
        setup.add_all([sr.Patient(id=1, full_name="p1", patient_uid="u-1"),
                       sr.Patient(id=3, full_name="p3", patient_uid=U3)])
        setup.add(sr.SystemSetting(key="clinic.name", value="x"))
        setup.commit()
    tables = _base_tables()
    # the archive gives id 3 to another person; the old one is in it no more
    tables["patients"] = [{"id": 1, "full_name": "p1", "patient_uid": "u-1"},
                          {"id": 3, "full_name": "someone else", "patient_uid": "u-9"}]
    return _payload(sr, tables)


def _state(sr, pg_engine):
    from sqlmodel import Session

    with Session(pg_engine) as check:
        holders = {p.id: p.patient_uid for p in _all(check, sr, sr.Patient)}
        return holders, [(holders.get(r.patient_id), r.patient_uid, r.notes) for r in _all(check, sr, sr.Prescription)]


@pytest.mark.parametrize("uid", [U3, "{" + U3.upper() + "}"], ids=["as-stored", "respelt"])
def test_a_save_made_before_the_restore_reached_its_patient_stops_the_restore(roots, pg_engine, uid):
    from sqlmodel import Session

    sr = roots
    payload = _clinic(sr, pg_engine)
    doctor = Session(pg_engine)
    doctor.add(sr.Prescription(patient_id=3, patient_uid=uid, notes="warfarin for p3"))
    doctor.flush()  # holds patient 3 against deletion

    def restore():
        with Session(pg_engine) as s:
            return sr.restore_total_backup_payload(s, payload)

    restoring = Worker(restore)
    restoring.start()
    wait_for_waiter(pg_engine)  # the restore waits to delete patient 3
    doctor.commit()
    doctor.close()
    with pytest.raises(ValueError) as refused:
        restoring.outcome()
    assert str(refused.value) == CHANGED_MEANWHILE
    assert _state(sr, pg_engine) == ({1: "u-1", 3: U3}, [(U3, uid, "warfarin for p3")])


@pytest.mark.parametrize("uid", [U3, "{" + U3.upper() + "}"], ids=["as-stored", "respelt"])
@pytest.mark.parametrize("when", ["patients deleted", "patients written"])
def test_a_save_made_during_the_restore_never_commits_on_the_new_holder_of_its_id(roots, pg_engine, uid, when):
    from sqlmodel import Session

    sr = roots
    payload = _clinic(sr, pg_engine)
    desk = Session(pg_engine)
    if when == "patients deleted":
        # a desk session holds the settings the restore deletes last: the
        # restore, its patients deleted, waits for it
        desk.execute(text(f'SELECT * FROM "{sr.SystemSetting.__tablename__}" FOR UPDATE'))
    else:
        # a price the desk is adding under an id the archive's own price
        # takes: the restore, its patients written, waits for it
        payload["tables"]["price_list"] = [{"id": 5, "name": "scaling", "price": 10.0}]
        desk.add(sr.PriceItem(id=5, name="filling", price=20.0))
        desk.flush()

    def restore():
        with Session(pg_engine) as s:
            return sr.restore_total_backup_payload(s, payload)

    restoring = Worker(restore)
    restoring.start()
    wait_for_waiter(pg_engine)
    doctor = Session(pg_engine)

    def save():
        doctor.add(sr.Prescription(patient_id=3, patient_uid=uid, notes="warfarin for p3"))
        doctor.commit()

    saving = Worker(save)
    saving.start()
    wait_for_waiter(pg_engine, count=2)  # the save waits for the restore's patient 3
    desk.rollback()
    desk.close()
    assert restoring.outcome()["ok"]
    with pytest.raises(Exception) as refused:
        saving.outcome()
    doctor.rollback()
    doctor.close()
    assert "لم يُحفظ السجل" in str(refused.value) or "foreign key" in str(refused.value).lower()
    assert _state(sr, pg_engine) == ({1: "u-1", 3: "u-9"}, [])


def test_a_save_or_an_edit_after_the_restore_of_a_chart_opened_before_it_is_refused(roots, make_session):
    """The doctor opened patient 3's chart and its prescription before the
    restore gave id 3, and that prescription's id, to other persons."""
    sr = roots
    setup = make_session()
    setup.add_all([sr.Patient(id=1, full_name="p1", patient_uid="u-1"),
                   sr.Patient(id=3, full_name="p3", patient_uid=U3)])
    setup.flush()
    setup.add(sr.Prescription(id=7, patient_id=3, patient_uid=U3, notes="warfarin 5mg"))
    setup.commit()
    tables = _base_tables()
    tables["patients"] = [{"id": 1, "full_name": "p1", "patient_uid": "u-1"},
                          {"id": 3, "full_name": "someone else", "patient_uid": "u-9"}]
    tables["prescriptions"] = [{"id": 7, "patient_id": 1, "patient_uid": "u-1", "notes": "u-1's"}]
    doctor = make_session()
    opened = doctor.get(sr.Prescription, 7)
    doctor.commit()
    assert sr.restore_total_backup_payload(make_session(), _payload(sr, tables))["ok"]

    doctor.add(sr.Prescription(patient_id=3, patient_uid=U3, notes="aspirin for p3"))
    with pytest.raises(ValueError, match="لم يُحفظ السجل"):
        doctor.commit()
    doctor.rollback()
    opened.notes = "warfarin stopped"
    with pytest.raises(ValueError, match="لم يُحفظ السجل"):
        doctor.commit()
    doctor.rollback()
    with make_session() as check:
        assert [(r.id, r.patient_id, r.notes) for r in _all(check, sr, sr.Prescription)] == [(7, 1, "u-1's")]
