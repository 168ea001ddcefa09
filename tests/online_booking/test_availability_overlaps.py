"""Overlaps, busy intervals and the doctor locks (two sessions on PostgreSQL)."""

import threading
import time
from datetime import datetime

import pytest
from fastapi import HTTPException
from sqlalchemy import text

from app.constants import APPOINTMENT_SLOT_LOCK_NAMESPACE
from app.online_booking import availability as av

from ..lockwaits import lock_count, wait_for_waiter

LOCK_FAILED = "تعذر تأمين وقت الطبيب حالياً؛ حاول مرة أخرى"


def at(hh, mm):
    return datetime(2025, 3, 10, hh, mm)


@pytest.mark.parametrize("start, end, expected", [
    (at(10, 30), at(11, 0), False), (at(9, 30), at(10, 0), False),
    (at(10, 15), at(10, 45), True), (at(9, 0), at(12, 0), True), (at(10, 29), at(10, 31), True),
])
def test_half_open_overlap(clinic, session, start, end, expected):
    clinic.appointment(7, at(10, 0), at(10, 30))
    assert av.strict_overlap_exists(session, 7, start, end) is expected
    assert av.strict_overlap_exists(session, "8", start, end) is False


@pytest.mark.parametrize("status, blocks", [
    ("Cancelled", False), ("Scheduled", True), ("Confirmed", True), ("cancelled", True),
    ("No-show", True),
])
def test_statuses(clinic, session, status, blocks):
    row = clinic.appointment(7, at(10, 0), at(10, 30))
    session.execute(text("UPDATE appointment SET status = :s WHERE id = :i"), {"s": status, "i": row.id})
    session.commit()
    assert av.strict_overlap_exists(session, 7, at(10, 0), at(10, 30)) is blocks
    assert av._busy_by_doctor(session, [7], at(0, 0), at(23, 0), None) == {7: [(at(10, 0), at(10, 30))] if blocks else []}


def test_deleted_rows_are_not_live(clinic, session):
    clinic.appointment(7, at(10, 0), at(10, 30), deleted_at=at(8, 0))
    assert av.strict_overlap_exists(session, 7, at(10, 0), at(10, 30)) is False


def test_exclude_the_appointment_being_moved(clinic, session):
    own = clinic.appointment(7, at(10, 0), at(10, 30))
    assert av.strict_overlap_exists(session, 7, at(10, 0), at(10, 30), own.id) is False
    assert av.strict_overlap_exists(session, 7, at(10, 0), at(10, 30), exclude_appointment_id=0) is True
    other = clinic.appointment(7, at(10, 15), at(10, 45))
    assert av.strict_overlap_exists(session, 7, at(10, 0), at(10, 30), own.id) is True
    assert av._busy_by_doctor(session, [7], at(0, 0), at(23, 0), own.id) == {7: [(other.start_at, other.end_at)]}


def test_overlap_query_goes_through_live_appointments(monkeypatch):
    seen = []
    monkeypatch.setattr(av.edition, "live_appointments", lambda stmt, model: seen.append(model) or stmt)
    stmt = av._overlap_query(7, at(10, 0), at(10, 30))
    assert seen == [av.Appointment]
    assert "appointment.status !=" in str(stmt)


def test_busy_map(clinic, session, engine, statements):
    with statements(engine) as seen:
        assert av._busy_by_doctor(session, [], at(0, 0), at(23, 0), None) == {}
        assert av._busy_by_doctor(session, [3, 7], at(0, 0), at(23, 0), None) == {3: [], 7: []}
    assert len(seen) == 1
    clinic.appointment(3, at(9, 0), at(9, 30))
    clinic.appointment(3, at(9, 15), at(9, 45))
    clinic.appointment(4, at(9, 0), at(9, 30))
    clinic.appointment(3, at(23, 0), at(23, 30))      # outside the range
    busy = av._busy_by_doctor(session, [3, 7], at(0, 0), at(23, 0), None)
    assert sorted(busy[3]) == [(at(9, 0), at(9, 30)), (at(9, 15), at(9, 45))] and busy[7] == []


def test_lock_statements(session, engine, statements):
    with statements(engine) as seen:
        assert av.lock_doctors(session, [5, 3, 5, 0, None, -2, "", "3"]) is None
        av.lock_doctors(session, [0, None, -1])
        av.lock_doctors(session, ())
    if engine.dialect.name == "postgresql":
        assert seen[0] == "SET LOCAL lock_timeout = '5s'"
        assert [s for s in seen[1:]] == ["SELECT pg_advisory_xact_lock(%(namespace)s, %(doctor_id)s)"] * 2
        assert holds_exactly(session, [3, 5])
    else:
        # the database's write lock, taken once by the first call with a doctor
        assert seen == ["UPDATE online_booking_doctor SET visible = visible WHERE 1 = 0"]
        assert session.connection().connection.dbapi_connection.in_transaction
    session.rollback()


def test_bad_id_raises_before_any_statement(session, engine, statements):
    with statements(engine) as seen, pytest.raises(ValueError):
        av.lock_doctors(session, [3, "x"])
    assert seen == []


def holds_exactly(session, doctor_ids):
    """Whether this session's backend holds the slot locks of `doctor_ids`, each once, and no other."""
    pid = session.execute(text("SELECT pg_backend_pid()")).scalar_one()
    held = lock_count(session, granted=True, pid=pid, namespace=APPOINTMENT_SLOT_LOCK_NAMESPACE)
    return held == len(doctor_ids) and all(
        lock_count(session, granted=True, pid=pid, key=(APPOINTMENT_SLOT_LOCK_NAMESPACE, d)) == 1 for d in doctor_ids)


def test_second_locker_waits_for_the_first_commit(pg_engine, make_session):
    first, second = make_session(), make_session()
    av.lock_doctors(first, [5, 3])
    done = {}

    def other():
        av.lock_doctors(second, [3])
        done["at"] = time.monotonic()
        second.rollback()

    worker = threading.Thread(target=other)
    worker.start()
    try:
        wait_for_waiter(pg_engine, advisory=True)
        assert "at" not in done
        released = time.monotonic()
        first.commit()
    finally:
        worker.join(30)
    assert done["at"] >= released


def test_lock_held_past_the_time_out_gives_503(pg_engine, make_session):
    holder, other = make_session(), make_session()
    av.lock_doctors(holder, [7])
    started = time.monotonic()
    with pytest.raises(HTTPException) as info:
        av.lock_doctors(other, [7, 9])
    waited = time.monotonic() - started
    assert (info.value.status_code, info.value.detail) == (503, LOCK_FAILED)
    assert 4.5 <= waited < 15
    other.rollback()
    holder.rollback()
