"""Cancelling and rescheduling: cut-offs, token expiry, doctor locks, the move
count re-read under the locks, and the races of the writing commands on
PostgreSQL."""

import threading
import time
from datetime import datetime, timedelta

import pytest
from sqlalchemy import text
from sqlmodel import select

from app.constants import APPOINTMENT_SLOT_LOCK_NAMESPACE
from app.models import Appointment, AuditLog
from app.online_booking.models import OnlineBooking

from ..lockwaits import wait_for_waiter


def booked(desk, **fields):
    reply = desk.create(**fields)
    assert reply["ok"], reply
    booking = desk.session.exec(select(OnlineBooking).where(
        OnlineBooking.booking_code == reply["result"]["booking_code"])).one()
    return reply["manage_token"], booking, desk.session.get(Appointment, booking.appointment_id)


def test_token_expiry_and_cut_offs_are_inclusive(desk):
    token, booking, appointment = booked(desk)
    expiry = booking.token_expires_at
    assert desk.run("booking.view", now=expiry, token=token)["ok"]
    assert desk.run("booking.view", now=expiry + timedelta(minutes=1), token=token)["code"] == "invalid_link"
    cut = appointment.start_at - timedelta(minutes=120)
    view = desk.run("booking.view", now=cut, token=token)["result"]
    assert view["can_cancel"] and view["can_reschedule"]
    late = cut + timedelta(minutes=1)
    assert desk.run("booking.reschedule", now=late, op_key=desk.key(), token=token,
                    start="2025-01-14T10:00")["code"] == "contact_clinic"
    assert desk.run("booking.cancel", now=late, op_key=desk.key(), token=token)["code"] == "contact_clinic"
    assert desk.run("booking.cancel", now=cut, op_key=desk.key(), token=token)["ok"]


@pytest.mark.parametrize("token", [None, "", "x" * 43, 12])
def test_bad_tokens(desk, token):
    assert desk.run("booking.view", token=token)["code"] == "invalid_link"


def test_cancel_of_a_cancelled_or_closed_appointment(desk):
    from app.mobile_cloud import notifications

    token, booking, appointment = booked(desk)
    appointment.status = "Cancelled"
    desk.session.add(appointment)
    desk.session.commit()
    stamp = appointment.updated_at
    before = len(desk.session.exec(select(AuditLog)).all())
    assert desk.run("booking.cancel", op_key=desk.key(), token=token)["ok"]
    assert len(desk.session.exec(select(AuditLog)).all()) == before and appointment.updated_at == stamp
    assert notifications.sent == [("appointment_booked", appointment.id)]
    appointment.status = "Arrived"
    desk.session.add(appointment)
    desk.session.commit()
    assert desk.run("booking.cancel", op_key=desk.key(), token=token)["code"] == "contact_clinic"
    assert desk.run("booking.view", token=token)["result"]["status"] == "closed"


def test_another_branch_owns_the_appointment(desk, monkeypatch):
    token, _, _ = booked(desk)
    monkeypatch.setattr(desk.sd.edition, "assert_local_owner",
                        lambda a: (_ for _ in ()).throw(PermissionError("foreign")))
    assert desk.run("booking.view", token=token)["ok"]
    assert desk.run("booking.cancel", op_key=desk.key(), token=token)["code"] == "invalid_link"


def test_one_lock_or_two_and_the_move_count(desk, monkeypatch):
    token, booking, appointment = booked(desk)
    locks, prepared = [], []
    real_lock = desk.sd.availability.lock_doctors
    monkeypatch.setattr(desk.sd.availability, "lock_doctors", lambda s, ids: locks.append(list(ids)) or real_lock(s, ids))
    real_prepare = desk.sd.edition.prepare_online_appointment
    monkeypatch.setattr(desk.sd.edition, "prepare_online_appointment",
                        lambda s, a, u: prepared.append(u.id) or real_prepare(s, a, u))
    same = desk.run("booking.reschedule", op_key=desk.key(), token=token, start="2025-01-13T10:00")
    assert same["ok"] and locks == [[10, 10]] and prepared == []
    assert desk.run("booking.reschedule", op_key=desk.key(), token=token, start="2025-01-13T11:00",
                    doctor_public_id="doc20")["ok"]
    assert locks[-1] == [10, 20] and prepared == [20]
    assert desk.run("booking.reschedule", op_key=desk.key(), token=token,
                    start="2025-01-13T12:00")["code"] == "contact_clinic"
    desk.session.expire_all()
    assert booking.reschedule_count == 2 and appointment.doctor_user_id == 20
    meta = desk.session.exec(select(AuditLog).where(AuditLog.action == "online_booking.rescheduled")
                             .order_by(AuditLog.id.desc())).first().meta
    assert '"from": "2025-01-13T10:00", "to": "2025-01-13T11:00", "from_doctor": 10, "to_doctor": 20' in meta


def test_a_move_committed_while_waiting_for_the_locks_is_counted(desk, monkeypatch, make_session):
    """The booking is re-read under the locks: a concurrent move that used the
    last allowed reschedule refuses this one instead of overrunning the count."""
    desk.clinic.rules(max_reschedules=1)
    token, booking, _ = booked(desk)
    real_lock = desk.sd.availability.lock_doctors

    def other_move_commits_first(session, ids):
        other = make_session()
        row = other.get(OnlineBooking, booking.id)
        row.reschedule_count = 1
        other.add(row)
        other.commit()
        real_lock(session, ids)

    monkeypatch.setattr(desk.sd.availability, "lock_doctors", other_move_commits_first)
    reply = desk.run("booking.reschedule", op_key=desk.key(), token=token, start="2025-01-13T11:00")
    assert reply["code"] == "contact_clinic"
    desk.session.expire_all()
    assert booking.reschedule_count == 1


def test_reschedule_slot_taken_and_unknown_doctor(desk):
    token, _, appointment = booked(desk)
    desk.clinic.appointment(10, datetime(2025, 1, 13, 11, 0), datetime(2025, 1, 13, 11, 30))
    taken = desk.run("booking.reschedule", op_key=desk.key(), token=token, start="2025-01-13T11:00")
    assert taken["code"] == "slot_taken"
    assert desk.run("booking.reschedule", op_key=desk.key(), token=token, start="2025-01-13T11:00",
                    doctor_public_id="any")["field"] == "doctor_public_id"
    assert desk.run("booking.reschedule", op_key=desk.key(), token=token, start="13/01")["field"] == "start"
    desk.session.expire_all()
    assert appointment.start_at == datetime(2025, 1, 13, 10, 0)


# ---- races on PostgreSQL: two sessions on two threads


def _in_thread(fn):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("reply", fn()))
    t.start()
    return t, out


def _wait_for_doctor_waiter(engine, doctor_id, **limits):
    """Until a session of this database waits for the slot lock of `doctor_id`."""
    wait_for_waiter(engine, key=(APPOINTMENT_SLOT_LOCK_NAMESPACE, doctor_id), **limits)


def _hold_doctor(pg_engine, session, doctor_id):
    session.execute(text("SELECT pg_advisory_xact_lock(:n, :d)"), {"n": APPOINTMENT_SLOT_LOCK_NAMESPACE, "d": doctor_id})


def _payload(desk, **fields):
    payload = {"op_key": desk.key(), "full_name": "Ahmed Ali Hassan", "phone": "01012345678",
               "start": "2025-01-13T10:00", "doctor_public_id": "doc10"}
    payload.update(fields)
    return payload


@pytest.mark.parametrize("same_key", [False, True])
def test_two_creates_for_one_slot(desk, pg_engine, make_session, same_key):
    sd = desk.sd
    holder = make_session()
    _hold_doctor(pg_engine, holder, 10)
    first, second = _payload(desk), _payload(desk, phone="01099999999")
    if same_key:
        second = dict(first)
    s1, s2 = make_session(), make_session()
    t1, o1 = _in_thread(lambda: sd.handle_command(s1, {"type": "booking.create", "payload": first}, desk.now))
    _wait_for_doctor_waiter(pg_engine, 10)
    t2, o2 = _in_thread(lambda: sd.handle_command(s2, {"type": "booking.create", "payload": second}, desk.now))
    wait_for_waiter(pg_engine, count=2)   # both wait behind the holder
    holder.rollback()
    t1.join(120)
    t2.join(120)
    replies = sorted([o1["reply"], o2["reply"]], key=lambda r: r.get("replayed", False) or not r["ok"])
    assert replies[0]["ok"]
    if same_key:
        assert replies[1]["replayed"] and replies[1]["manage_token"] == replies[0]["manage_token"]
    else:
        assert replies[1]["code"] == "slot_taken"
    desk.session.expire_all()
    assert len(desk.session.exec(select(OnlineBooking)).all()) == 1


def test_create_and_reschedule_onto_one_doctor_serialise(desk, pg_engine, make_session):
    sd = desk.sd
    token, _, _ = booked(desk, start="2025-01-13T12:00", doctor_public_id="doc20")
    holder = make_session()
    _hold_doctor(pg_engine, holder, 10)
    s1, s2 = make_session(), make_session()
    t1, o1 = _in_thread(lambda: sd.handle_command(s1, {"type": "booking.create", "payload": _payload(
        desk, phone="01099999999")}, desk.now))
    _wait_for_doctor_waiter(pg_engine, 10)
    t2, o2 = _in_thread(lambda: sd.handle_command(s2, {"type": "booking.reschedule", "payload": {
        "op_key": desk.key(), "token": token, "start": "2025-01-13T10:00", "doctor_public_id": "doc10"}}, desk.now))
    try:
        _wait_for_doctor_waiter(pg_engine, 10, count=2, timeout=3.0)
    except AssertionError:
        pass  # the reschedule may answer before it reaches the lock
    holder.rollback()
    t1.join(60)
    t2.join(60)
    assert sorted([o1["reply"]["ok"], o2["reply"].get("code") == "slot_taken"]) == [True, True]


def test_lock_held_past_the_time_out_answers_busy(desk, pg_engine, make_session, logged):
    holder = make_session()
    _hold_doctor(pg_engine, holder, 10)
    started = time.monotonic()
    reply = desk.sd.handle_command(make_session(), {"type": "booking.create", "payload": _payload(desk)}, desk.now)
    assert reply["code"] == "busy" and time.monotonic() - started >= 4.5
    assert [e[0] for e in logged] == ["online_booking_create_busy"]
    holder.rollback()
