"""A doctor's save that waits behind a JSON restore's locks never commits on a
patient id the restore gave to another person: the row names its person by
patient_uid, and a row whose patient holds another uid is refused."""

from datetime import datetime

import pytest
from sqlalchemy import text
from sqlmodel import Session, select

import app.models as m

from ..lockwaits import Worker, wait_for_waiter

T0 = datetime(2024, 3, 1, 9, 0)


def patient(pid, uid):
    return m.Patient(id=pid, name=f"p{pid}", patient_uid=uid, created_at=T0, updated_at=T0)


U3 = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d"


def refused_behind_the_restore(pg_engine, save, restoring, desk, doctor, restorer):
    """The doctor's save waits behind the restore's locks, the desk lets the restore go on, and the save
    is refused once the restore committed; every session is closed."""
    saving = Worker(save)
    saving.start()
    wait_for_waiter(pg_engine, count=2)
    desk.rollback()
    desk.close()
    restoring.outcome()
    with pytest.raises(ValueError, match="لم يُحفظ السجل"):
        saving.outcome()
    doctor.rollback()
    doctor.close()
    restorer.close()


@pytest.mark.parametrize("uid", [U3, " {" + U3.upper() + "}"], ids=["as-stored", "respelt"])
@pytest.mark.parametrize("old_person", ["elsewhere", "gone"])
def test_a_save_waiting_on_a_json_restore_never_lands_on_the_new_holder_of_its_id(
        gk, sr, pg_engine, chartroll, old_person, uid):
    with Session(pg_engine) as setup:
        setup.add_all([patient(1, "u-1"), patient(2, "u-2"), patient(3, U3)])
        setup.add(m.SystemSetting(key="clinic.name", value="x"))
        setup.commit()
        document = sr.build_json_backup_payload(setup)
    rows = document["tables"]["patients"]
    for row in rows:  # the document gives id 3 to another person
        if row["id"] == 3:
            row["patient_uid"] = "u-9"
    if old_person == "elsewhere":
        rows.append(dict(rows[-1], id=4, patient_uid=U3, name="p3"))

    # a desk session holds a setting the restore rewrites: the restore, its
    # locks taken, waits for it
    desk = Session(pg_engine)
    desk.execute(text(f'SELECT * FROM "{m.SystemSetting.__tablename__}" FOR UPDATE'))
    restorer = Session(pg_engine)
    restoring = Worker(lambda: gk._restore_json_backup(restorer, document))
    restoring.start()
    wait_for_waiter(pg_engine)
    # the doctor's save starts now: it waits for the restore's table lock
    doctor = Session(pg_engine)

    def save():
        doctor.add(m.Prescription(patient_id=3, patient_uid=uid, notes="warfarin for p3"))
        doctor.commit()

    refused_behind_the_restore(pg_engine, save, restoring, desk, doctor, restorer)

    with Session(pg_engine) as check:
        holders = {p.id: p.patient_uid for p in check.exec(select(m.Patient))}
        saved = [(holders.get(r.patient_id), r.patient_uid) for r in check.exec(select(m.Prescription))]
    assert holders[3] == "u-9"
    assert saved == []


def test_a_save_under_its_own_patient_commits_as_before(gk, session):
    """The check reads the uid as the person it names: a spelling, a blank
    uid, a patient without uid and a merged patient's uid on its survivor pass."""
    merged = patient(3, "u-m")
    merged.master_status, merged.merged_into_patient_uid = "merged", U3.upper()
    session.add_all([patient(1, U3), patient(2, None), merged])
    session.commit()
    for pid, uid in [(1, "{" + U3.upper() + "}"), (1, "urn:uuid:" + U3), (1, None), (1, ""), (2, "u-7"),
                     (1, "u-m")]:
        session.add(m.Prescription(patient_id=pid, patient_uid=uid, notes="ok"))
        session.commit()
    assert len(session.exec(select(m.Prescription)).all()) == 6


def test_an_edit_waiting_on_a_json_restore_never_lands_on_the_record_now_under_its_id(gk, sr, pg_engine, chartroll):
    """The doctor opened u-3's prescription before the restore; the restored
    document holds another person's prescription under that id."""
    with Session(pg_engine) as setup:
        setup.add_all([patient(1, "u-1"), patient(3, U3)])
        setup.flush()
        setup.add(m.Prescription(id=7, patient_id=3, patient_uid=U3, notes="warfarin 5mg"))
        setup.add(m.SystemSetting(key="clinic.name", value="x"))
        setup.commit()
        document = sr.build_json_backup_payload(setup)
    document["tables"]["prescriptions"] = [{"id": 7, "patient_id": 1, "patient_uid": "u-1", "notes": "u-1's"}]
    doctor = Session(pg_engine)
    opened = doctor.get(m.Prescription, 7)
    doctor.commit()  # the chart shown, nothing held

    desk = Session(pg_engine)
    desk.execute(text(f'SELECT * FROM "{m.SystemSetting.__tablename__}" FOR UPDATE'))
    restorer = Session(pg_engine)
    restoring = Worker(lambda: gk._restore_json_backup(restorer, document))
    restoring.start()
    wait_for_waiter(pg_engine)

    def save():
        opened.notes = "warfarin stopped"
        doctor.commit()

    refused_behind_the_restore(pg_engine, save, restoring, desk, doctor, restorer)

    with Session(pg_engine) as check:
        assert [(r.patient_uid, r.notes) for r in check.exec(select(m.Prescription))] == [("u-1", "u-1's")]


@pytest.mark.parametrize("case", ["moved", "own export", "reopened", "opened after"])
def test_an_edit_of_a_record_opened_before_a_restore_is_refused_only_where_the_restore_moved_its_table(
        gk, sr, make_session, chartroll, case):
    """A record opened before a restore that put another person's record
    under its id is refused, edited or deleted; one opened before a restore
    of the clinic's own export, reopened after the restore, or opened after
    it is saved."""
    setup = make_session()
    setup.add_all([patient(1, "u-1"), patient(3, U3)])
    setup.flush()
    setup.add_all([m.Prescription(id=7, patient_id=3, patient_uid=U3, notes="warfarin 5mg"),
                   m.Prescription(id=8, patient_id=3, patient_uid=U3, notes="aspirin")])
    setup.add(m.SystemSetting(key="clinic.name", value="x"))
    setup.commit()
    document = sr.build_json_backup_payload(setup)
    if case != "own export":
        document["tables"]["prescriptions"] = [
            {"id": 7, "patient_id": 1, "patient_uid": "u-1", "notes": "u-1's"},
            {"id": 8, "patient_id": 1, "patient_uid": "u-1", "notes": "u-1's too"}]
    doctor = make_session()
    if case != "opened after":
        edited, deleted = doctor.get(m.Prescription, 7), doctor.get(m.Prescription, 8)
        doctor.commit()
    gk._restore_json_backup(make_session(), document)
    if case == "reopened":
        doctor.close()
    if case in ("reopened", "opened after"):
        edited, deleted = doctor.get(m.Prescription, 7), doctor.get(m.Prescription, 8)
    edited.notes = "changed"
    if case == "moved":
        with pytest.raises(ValueError, match="لم يُحفظ السجل"):
            doctor.commit()
        doctor.rollback()
        doctor.delete(deleted)
        with pytest.raises(ValueError, match="لم يُحفظ السجل"):
            doctor.commit()
        doctor.rollback()
        expected = {7: "u-1's", 8: "u-1's too"}
    else:
        doctor.delete(deleted)
        doctor.commit()
        expected = {7: "changed"}
    doctor.close()
    with make_session() as check:
        assert {r.id: r.notes for r in check.exec(select(m.Prescription))} == expected


def test_a_bare_move_of_a_message_log_judged_as_a_json_restore_starts_lets_both_finish(gk, sr, pg_engine, chartroll):
    """The move writes the patient id of a table naming its patient by id
    alone: the gate holds the patient it goes to, and took the table's lock
    first, so a restore started between the gate's judgment and the update
    waits for the move (seen in pg_locks) instead of deadlocking with it."""
    from sqlalchemy import event

    with Session(pg_engine) as setup:
        setup.add_all([patient(1, "u-1"), patient(2, "u-2")])
        setup.flush()
        setup.add(m.WhatsAppMessageLog(id=1, patient_id=1, phone="0100"))
        setup.add(m.SystemSetting(key="clinic.name", value="x"))
        setup.commit()
        document = sr.build_json_backup_payload(setup)
    restorer = Session(pg_engine)
    restoring = Worker(lambda: gk._restore_json_backup(restorer, document))
    armed = [True]

    # not a recorder: the restore starts once, as the move's cursor is about
    # to run (on the clinic's dialect, after the gate's hook: the gate has
    # judged the move and holds its lock)
    def at_cursor(cursor, statement, parameters, context):
        if armed[0] and statement.startswith("UPDATE whatsappmessagelog"):
            armed[0] = False
            restoring.start()
            wait_for_waiter(pg_engine)

    log = m.WhatsAppMessageLog.__table__
    event.listen(pg_engine, "do_execute", at_cursor)
    try:
        with pg_engine.begin() as conn:
            conn.execute(log.update().where(log.c.id == 1).values(patient_id=2))
    finally:
        event.remove(pg_engine, "do_execute", at_cursor)
    assert restoring.outcome()["ok"]
    restorer.close()
