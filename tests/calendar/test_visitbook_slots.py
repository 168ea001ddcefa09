"""The doctor slot lock and the overlap test."""

import logging
import threading
import time
from datetime import datetime

import pytest
from fastapi import HTTPException
from sqlalchemy import text

from app.cache import get_cache_client
from app.constants import APPOINTMENT_SLOT_LOCK_NAMESPACE
from app.models import Appointment, SystemSetting
from app.services import visitbook as vb

from ..lockwaits import waiters
from ..statements import sent_statements
from tests.parents import patient_row

LOCK_FAILED = "تعذر تأمين وقت الطبيب حالياً؛ حاول مرة أخرى"


def at(hh, mm):
    return datetime(2024, 6, 10, hh, mm)


@pytest.fixture(autouse=True)
def fresh_cache():
    get_cache_client().clear()
    yield
    get_cache_client().clear()


def statements(engine):
    return sent_statements(engine, begin=False)


def book(session, doctor=7, start=at(10, 0), end=at(10, 30), **kw):
    row = Appointment(patient_id=patient_row(session, 1), doctor_user_id=doctor, start_at=start, end_at=end, **kw)
    session.add(row)
    session.commit()
    return row


def outcome(session, *args, **kwargs):
    try:
        vb.ensure_doctor_slot_available(session, *args, **kwargs)
    except HTTPException as exc:
        return exc.status_code, exc.detail
    return "free"


TAKEN = (400, "Time slot already booked")


@pytest.mark.parametrize("doctor, start, end, expected", [
    (7, at(10, 30), at(11, 0), "free"),    # touching at the end
    (7, at(9, 0), at(10, 0), "free"),      # touching at the start
    (7, at(10, 29), at(11, 0), TAKEN),
    (7, at(9, 0), at(10, 1), TAKEN),
    (7, at(9, 0), at(12, 0), TAKEN),       # enclosing
    (7, at(10, 10), at(10, 20), TAKEN),    # inside
    (8, at(10, 0), at(10, 30), "free"),    # another doctor
])
def test_half_open_overlaps(session, doctor, start, end, expected):
    book(session)
    assert outcome(session, doctor, start, end) == expected


@pytest.mark.parametrize("fields, expected", [
    ({"status": "Cancelled"}, "free"),
    ({"deleted_at": datetime(2024, 6, 1)}, "free"),
    ({"status": "No-show"}, TAKEN),
    ({"status": "Arrived"}, TAKEN),
    ({"status": "In Treatment"}, TAKEN),
    ({"status": "cancelled"}, TAKEN),
])
def test_cancelled_and_deleted_rows_do_not_block(session, fields, expected):
    book(session, **fields)
    assert outcome(session, 7, at(10, 0), at(10, 30)) == expected


def test_moving_an_appointment_onto_its_own_time(session):
    row = book(session)
    assert outcome(session, 7, at(10, 0), at(10, 30), exclude_appointment_id=row.id) == "free"
    assert outcome(session, 7, at(10, 0), at(10, 30), exclude_appointment_id=0) == TAKEN
    assert outcome(session, 7, at(10, 0), at(10, 30), None) == TAKEN
    book(session, start=at(10, 15), end=at(10, 45))
    assert outcome(session, 7, at(10, 0), at(10, 30), row.id) == TAKEN


def test_doctorless_request_matches_doctorless_rows(session, engine):
    book(session, doctor=None)
    with statements(engine) as seen:
        assert outcome(session, None, at(10, 0), at(10, 30)) == TAKEN
        assert outcome(session, 0, at(10, 0), at(10, 30)) == "free"
    assert not any("pg_advisory" in s for s in seen)


@pytest.mark.parametrize("stored, skipped", [
    ("Yes", True), (" yEs ", True), ("1", True), ("on", True),
    ("0", False), ("no", False), (None, False),
])
def test_allow_overlaps_skips_lock_and_query(session, engine, stored, skipped):
    book(session)
    if stored is not None:
        session.merge(SystemSetting(key="appointments.allow_overlaps", value=stored))
        session.commit()
    get_cache_client().clear()
    vb._setting_bool(session, "appointments.allow_overlaps")  # warm the settings cache
    with statements(engine) as seen:
        result = outcome(session, 7, at(10, 0), at(10, 30))
    assert (result == "free") is skipped
    assert (not any("appointment" in s.lower() for s in seen)) is skipped
    locks = [s for s in seen if "pg_advisory_xact_lock" in s]
    assert len(locks) == (0 if skipped or engine.dialect.name != "postgresql" else 1)


def held_slot_locks(session):
    return session.execute(text(
        "SELECT objid FROM pg_locks WHERE locktype = 'advisory' AND classid = :ns AND objsubid = 2 "
        "AND pid = pg_backend_pid() AND granted "
        "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"),
        {"ns": APPOINTMENT_SLOT_LOCK_NAMESPACE}).scalars().all()


def test_lock_is_held_until_the_transaction_ends(pg_engine, session):
    vb._lock_doctor_slot_for_transaction(session, "7")
    vb._lock_doctor_slot_for_transaction(session, 0)
    vb._lock_doctor_slot_for_transaction(session, None)
    assert held_slot_locks(session) == [7]
    session.rollback()
    assert held_slot_locks(session) == []


def test_lock_not_obtained_answers_503(pg_engine, make_session, caplog):
    holder, other = make_session(), make_session()
    vb._lock_doctor_slot_for_transaction(holder, 7)
    other.execute(text("SET LOCAL lock_timeout = '100ms'"))
    caplog.set_level(logging.ERROR, logger="app.runtime")
    with pytest.raises(HTTPException) as info:
        vb.ensure_doctor_slot_available(other, "7", at(10, 0), at(10, 30))
    assert (info.value.status_code, info.value.detail) == (503, LOCK_FAILED)
    assert "lock timeout" in str(info.value.__cause__)
    events = [r for r in caplog.records if getattr(r, "event", None) == "appointment_slot_lock_failed"]
    assert [r.fields for r in events] == [{"doctor_user_id": "7"}]
    assert events[0].exc_info and events[0].exc_info[1] is info.value.__cause__
    other.rollback()
    holder.rollback()


def wait_for_lock_waiter(session, timeout=120.0):  # a bound for a hang
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        waiting = waiters(session, namespace=APPOINTMENT_SLOT_LOCK_NAMESPACE)
        session.rollback()
        if waiting:
            return True
        time.sleep(0.02)
    return False


def test_two_bookings_of_one_doctor_never_both_succeed(pg_engine, make_session):
    first, second, watcher = make_session(), make_session(), make_session()
    patient_row(watcher, 1)
    watcher.commit()
    vb.ensure_doctor_slot_available(first, 7, at(10, 0), at(10, 30))
    first.add(Appointment(patient_id=1, doctor_user_id=7, start_at=at(10, 0), end_at=at(10, 30)))
    first.flush()

    result = {}

    def other_booking():
        try:
            vb.ensure_doctor_slot_available(second, 7, at(10, 15), at(10, 45))
            second.add(Appointment(patient_id=2, doctor_user_id=7, start_at=at(10, 15), end_at=at(10, 45)))
            second.commit()
            result["value"] = "booked"
        except HTTPException as exc:
            second.rollback()
            result["value"] = (exc.status_code, exc.detail)

    worker = threading.Thread(target=other_booking)
    worker.start()
    try:
        assert wait_for_lock_waiter(watcher)
        first.commit()
    finally:
        worker.join(30)
    assert result["value"] == TAKEN
    assert watcher.execute(text("SELECT count(*) FROM appointment")).scalar() == 1
