"""The six patient commands end to end through handle_command."""

import time
from datetime import datetime, timedelta

import pytest
from sqlmodel import select

from app.models import Appointment, AuditLog, Patient
from app.online_booking.models import OnlineBooking, OnlineBookingOp
from tests.parents import patient_row


def test_create_view_reschedule_cancel_status(desk):
    from app.mobile_cloud import notifications

    created = desk.create()
    assert created["ok"] and created["op"] == "create"
    token = created["manage_token"]
    assert created["result"] == {"booking_code": created["result"]["booking_code"], "start": "2025-01-13T10:00",
                                 "end": "2025-01-13T10:30", "doctor": "Doctor 10", "doctor_public_id": "doc10",
                                 "result_mode": "pending"}
    booking = desk.session.exec(select(OnlineBooking)).one()
    appointment = desk.session.get(Appointment, booking.appointment_id)
    assert appointment.status == "Scheduled" and appointment.notes == "🌐 حجز أونلاين"
    assert booking.token_expires_at == datetime(2025, 1, 14, 10, 30)
    assert booking.phone_key == "201012345678" and not booking.review_required and booking.review_reason == ""
    assert desk.session.get(Patient, appointment.patient_id).full_name == "Ahmed Ali Hassan"
    actions = [a.action for a in desk.session.exec(select(AuditLog).order_by(AuditLog.id))]
    assert actions == ["online_booking.booking_created", "online_booking.minimal_patient_created"]
    assert notifications.sent == [("appointment_booked", appointment.id)]

    view = desk.run("booking.view", token=token)
    assert view == {"ok": True, "op": "view", "result": {
        "status": "pending", "booking_code": booking.booking_code, "start": "2025-01-13T10:00",
        "end": "2025-01-13T10:30", "doctor": "Doctor 10", "doctor_public_id": "doc10", "can_cancel": True,
        "can_reschedule": True, "reschedules_left": 2}}

    key = desk.key()
    moved = desk.run("booking.reschedule", op_key=key, token=token, start="2025-01-14T11:00", doctor_public_id="doc20")
    assert moved["ok"] and moved["result"]["start"] == "2025-01-14T11:00" and moved["result"]["doctor"] == "Doctor 20"
    desk.session.expire_all()
    assert booking.reschedule_count == 1 and booking.token_expires_at == datetime(2025, 1, 15, 11, 30)
    assert appointment.doctor_user_id == 20 and appointment.source_doctor_name == "Doctor 20"
    assert desk.run("booking.reschedule", op_key=key, token=token, start="2025-01-15T11:00") == {
        **moved, "replayed": True}
    assert desk.run("booking.view", token=token)["result"]["reschedules_left"] == 1

    cancel_key = desk.key()
    cancelled = desk.run("booking.cancel", op_key=cancel_key, token=token)
    assert cancelled == {"ok": True, "op": "cancel", "result": {"booking_code": booking.booking_code,
                                                               "status": "cancelled"}}
    assert notifications.sent[-1] == ("appointment_cancelled_by_patient", appointment.id)
    assert desk.run("booking.view", token=token)["result"] == {"status": "cancelled",
                                                               "booking_code": booking.booking_code}
    status = desk.run("booking.status", op_key=cancel_key.upper())
    assert status == {"ok": True, "op": "cancel", "replayed": True, "result": cancelled["result"]}
    assert desk.run("booking.status", op_key=desk.key())["code"] == "unknown_op"


def test_slots_command(desk):
    reply = desk.run("booking.slots", doctor_public_id="doc10", date_from="2025-01-13T00:00", days="1")
    assert reply["ok"] and reply["op"] == "slots" and reply["result"]["doctor"] == "doc10"
    assert [d["date"] for d in reply["result"]["days"]] == ["2025-01-13"]
    assert desk.run("booking.slots", doctor_public_id="nobody")["field"] == "doctor_public_id"
    assert desk.run("booking.slots", date_from="13/01/2025")["field"] == "date_from"
    assert desk.run("booking.slots", days="1.5")["field"] == "days"
    for empty in (0, None, ""):
        assert desk.run("booking.slots", days=empty)["ok"]


def test_replayed_create_skips_gate_and_gives_the_same_token(desk):
    from tests.settings_rows import put_setting

    key = desk.key()
    first = desk.create(op_key=key)
    put_setting(desk.session, "online_booking.enabled", "0", commit=True)
    again = desk.create(op_key=key.upper(), full_name="x")
    assert again == {"ok": True, "op": "create", "replayed": True, "result": first["result"],
                     "manage_token": first["manage_token"]}
    assert desk.run("booking.status", op_key=key) == again
    assert desk.run("booking.view", token=first["manage_token"])["code"] == "unavailable"
    assert desk.run("booking.cancel", op_key=key, token=first["manage_token"])["field"] == "op_key"


@pytest.mark.parametrize("gate, create, view, cancel", [
    ({"online_booking.enabled": "0"}, "unavailable", "unavailable", "unavailable"),
    ({"online_booking.accepting_bookings": "0"}, "unavailable", True, True),
])
def test_feature_gate(desk, gate, create, view, cancel):
    from tests.settings_rows import put_setting

    token = desk.create()["manage_token"]
    for k, v in gate.items():
        put_setting(desk.session, k, v, commit=True)
    outcome = lambda r: True if r["ok"] else r["code"]
    assert outcome(desk.create()) == create
    assert outcome(desk.run("booking.slots")) == create
    assert outcome(desk.run("booking.reschedule", op_key=desk.key(), token=token, start="2025-01-13T11:00")) == create
    assert outcome(desk.run("booking.view", token=token)) == view
    assert outcome(desk.run("booking.cancel", op_key=desk.key(), token=token)) == cancel


def test_any_doctor_order_and_slot_taken(desk):
    first = desk.create(doctor_public_id="any")
    assert first["result"]["doctor_public_id"] == "doc10"
    second = desk.create(doctor_public_id="", phone="01099999999")
    assert second["result"]["doctor_public_id"] == "doc20"
    third = desk.create(doctor_public_id=" ", phone="01088888888")
    assert third["code"] == "slot_taken" and third["slots"] and "field" not in third
    assert desk.create(doctor_public_id="ANY")["field"] == "doctor_public_id"
    desk.clinic.rules(any_doctor_enabled=False)
    assert desk.create(doctor_public_id="any", start="2025-01-13T12:00")["field"] == "doctor_public_id"


def test_slot_rule_break_answers_slot_taken_without_a_lock(desk, monkeypatch):
    calls = []
    monkeypatch.setattr(desk.sd.availability, "lock_doctors", lambda *a: calls.append(a))
    reply = desk.create(start="2025-01-13T10:10")
    assert reply["code"] == "slot_taken" and calls == []
    assert reply["slots"] and reply["message"] == desk.sd.PATIENT_MESSAGES["slot_taken"]


def test_review_of_a_possible_existing_file(desk):
    for n in range(3):
        desk.session.add(Patient(full_name=f"Other Person {n}", phone="01012345678", global_file_no=100 + n))
    desk.session.commit()
    desk.create()
    booking = desk.session.exec(select(OnlineBooking)).one()
    assert booking.review_required and booking.review_reason == "possible_existing_file:102,101,100"


def test_matched_patient_passes_a_zero_new_patient_limit(desk):
    desk.clinic.rules(limits={"daily_new_patients": 0})
    assert desk.create()["code"] == "rejected"
    desk.session.add(Patient(full_name="Ahmed Ali Hassan", phone="01012345678"))
    desk.session.commit()
    reply = desk.create()
    assert reply["ok"]
    actions = [a.action for a in desk.session.exec(select(AuditLog).order_by(AuditLog.id))]
    assert actions[0] == "online_booking.booking_failed" and actions[-1] == "online_booking.patient_matched"
    assert desk.session.exec(select(AuditLog).where(AuditLog.action == "online_booking.booking_failed")).one().meta


def test_after_commit_failures_keep_the_reply(desk, monkeypatch, logged):
    def boom(*a, **k):
        raise RuntimeError("down")

    monkeypatch.setattr(desk.sd.edition, "after_minimal_patient_committed", boom)
    monkeypatch.setattr(desk.sd, "invalidate_prefix", boom)
    monkeypatch.setattr(desk.sd, "purge_expired_ops", boom)
    monkeypatch.setattr("app.mobile_cloud.notifications.appointment_booked", boom)
    reply = desk.create()
    assert reply["ok"] and reply["manage_token"]
    assert [e[0] for e in logged] == ["online_booking_file_start_lock_failed",
                                      "online_booking_cache_invalidation_failed",
                                      "online_booking_mobile_notify_failed", "online_booking_op_purge_failed"]
    assert desk.session.exec(select(OnlineBookingOp)).one().op_type == "create"


def test_unique_key_clash_without_a_stored_operation_answers_busy(desk, monkeypatch, logged):
    from app.online_booking.models import OnlineBookingOp as Op

    key = desk.key()

    def twin(booking):
        booking.branch_code = ""
        desk.session.add(Op(op_key=key, op_type="create", result_json="{}"))

    monkeypatch.setattr(desk.sd.edition, "stamp_booking_branch", twin)
    assert desk.create(op_key=key)["code"] == "busy"
    assert desk.session.exec(select(OnlineBooking)).all() == [] and logged == []


def test_database_error_in_the_block_is_logged_busy(desk, monkeypatch, logged):
    from sqlalchemy.exc import OperationalError

    def down(*a, **k):
        raise OperationalError("SELECT", {}, Exception("gone"))

    monkeypatch.setattr(desk.sd.crypto, "new_manage_token", down)
    assert desk.create()["code"] == "busy"
    assert [e[0] for e in logged] == ["online_booking_create_busy"]
    assert desk.session.exec(select(Appointment)).all() == []


def test_booking_at_the_calendar_end(desk, clinic):
    from app.online_booking.models import OnlineBookingSchedule

    desk.session.add(OnlineBookingSchedule(doctor_user_id=10, weekday=5, start_time="23:00", end_time="24:00"))
    desk.session.commit()
    now = datetime(9999, 12, 30, 8, 0)
    booked = desk.create(now, start="9999-12-31T16:30")
    assert booked["ok"] and booked["result"]["end"] == "9999-12-31T17:00"
    assert desk.session.exec(select(OnlineBooking)).one().token_expires_at == datetime.max
    # the last slot of the calendar would end past it: refused as taken, with no alternatives
    last = desk.create(now, start="9999-12-31T23:30", phone="01112345678", full_name="Omar Sayed Nabil")
    assert (last["ok"], last["code"], last["slots"]) == (False, "slot_taken", [])
    far = desk.run("booking.slots", doctor_public_id="doc10", date_from="9999-12-31", days=14)
    assert far == {"ok": True, "op": "slots", "result": {"doctor": "doc10", "days": []}}


def test_two_creates_of_one_slot_book_it_once(desk, engine, make_session):
    """The second create waits for the first one's doctor lock (on SQLite the
    database's write lock) and then finds the slot taken."""
    from app.online_booking import availability as av

    from ..lockwaits import Worker, wait_for_waiter
    from ..statements import sent_statements

    first, second = make_session(), make_session()
    patient_row(second, 1)
    second.commit()
    av.lock_doctors(first, [10])
    first.add(Appointment(patient_id=1, doctor_user_id=10, start_at=datetime(2025, 1, 13, 10, 0),
                          end_at=datetime(2025, 1, 13, 10, 30), status="Scheduled"))
    first.flush()
    command = {"type": "booking.create", "payload": {
        "op_key": desk.key(), "full_name": "Omar Sayed Nabil", "phone": "01112345678", "start": "2025-01-13T10:00",
        "doctor_public_id": "doc10"}}
    with sent_statements(engine, prefix="UPDATE ONLINE_BOOKING_DOCTOR") as locking:
        worker = Worker(lambda: desk.sd.handle_command(second, command, desk.now))
        worker.start()
        if engine.dialect.name == "postgresql":
            wait_for_waiter(engine, advisory=True)
        else:
            deadline = time.monotonic() + 120   # a bound for a hang
            while not locking and time.monotonic() < deadline:
                time.sleep(0.01)
            assert locking, "the second create took no write lock"
        assert worker.is_alive()
        first.commit()
        reply = worker.outcome()
    assert (reply["ok"], reply["code"]) == (False, "slot_taken")
    at_ten = select(Appointment).where(Appointment.doctor_user_id == 10,
                                       Appointment.start_at == datetime(2025, 1, 13, 10, 0))
    assert len(desk.session.exec(at_ten).all()) == 1
