"""Appointment time rules: the requested range, closed weekdays, backdating
in calendar days of the clinic zone, and the arrival stamp."""

from datetime import datetime, timedelta

import pytest
from fastapi import HTTPException

from app.cache import get_cache_client
from app.models import Appointment, SystemSetting
from app.services import visitbook as vb

NOW = datetime(2024, 6, 10, 9, 30)  # a Monday, clinic-local


@pytest.fixture(autouse=True)
def fresh_cache():
    get_cache_client().clear()
    yield
    get_cache_client().clear()


def store(session, key, value):
    session.merge(SystemSetting(key=key, value=value))
    session.commit()
    get_cache_client().clear()


def refused(call, *args, **kwargs):
    with pytest.raises(HTTPException) as info:
        call(*args, **kwargs)
    return info.value.status_code, info.value.detail


SIGNATURES = {
    "parse_appointment_range": "(start_at, end_at)",
    "ensure_clinic_working_day": "(session, start_at)",
    "ensure_backdate_allowed": "(session, start_at, mode='create')",
    "sync_appointment_arrival_timestamp": "(appointment, previous_status='', *, now=None)",
    "_lock_doctor_slot_for_transaction": "(session, doctor_user_id)",
    "ensure_doctor_slot_available": "(session, doctor_user_id, start_at, end_at, exclude_appointment_id=None)",
    "auto_mark_overdue_no_show": "(session, now_local=None)",
    "complete_treatment_item": "(session, item, actor_id, *, commit=True)",
    "serialize_appointment_with_context": "(appointment, patient=None, doctor=None)",
    "serialize_appointments_with_context": "(session, appointments)",
    "serialize_single_appointment_with_context": "(session, appointment)",
    "_online_booking_flags": "(session, appointment_ids)",
}


def test_signatures():
    import inspect

    assert {name: str(inspect.signature(getattr(vb, name))) for name in SIGNATURES} == SIGNATURES
    with pytest.raises(TypeError):
        vb.sync_appointment_arrival_timestamp(Appointment(), "", datetime.now())
    with pytest.raises(TypeError):
        vb.complete_treatment_item(None, None, 1, False)


@pytest.mark.parametrize("start, end, detail", [
    ("2024-06-10T10:00:00", "2024-06-10T10:00:00", "Invalid time range"),
    ("2024-06-10T10:00:00", "2024-06-10T09:59:00", "Invalid time range"),
    # 12:30 at +03:00 is 09:30 UTC: before the start once both are in clinic time
    ("2024-06-10T10:00:00+00:00", "2024-06-10T12:30:00+03:00", "Invalid time range"),
    ("   ", "not a date", "Invalid datetime"),
    ("2024-06-10T10:00:00", "", "Invalid datetime"),
    ("2024-13-10T10:00:00", "2024-06-10T10:00:00", "Invalid datetime"),
])
def test_parse_range_refusals(start, end, detail):
    assert refused(vb.parse_appointment_range, start, end) == (400, detail)


def test_parse_range_accepts_one_minute_and_converts_offsets():
    start, end = vb.parse_appointment_range("2024-06-10T10:00:00", "2024-06-10T10:01:00")
    assert (start, end) == (datetime(2024, 6, 10, 10, 0), datetime(2024, 6, 10, 10, 1))
    start, end = vb.parse_appointment_range("2024-06-10T07:00:00+00:00", "2024-06-10T11:00:00+03:00")
    assert start.tzinfo is None and end.tzinfo is None and end - start == timedelta(hours=1)


def test_closed_weekday_tests_the_start_day_only(session):
    store(session, "appointments.closed_weekdays", "[5]")  # Friday
    friday_late = datetime(2024, 6, 14, 23, 0)
    assert refused(vb.ensure_clinic_working_day, session, friday_late) == (400, "اليوم المحدد إجازة أسبوعية للعيادة")
    # Thursday evening running into Friday is accepted
    assert vb.ensure_clinic_working_day(session, datetime(2024, 6, 13, 23, 30)) is None


@pytest.mark.parametrize("stored, start, ok", [
    (None, datetime(2024, 6, 8, 8, 0), True),        # two calendar days back
    (None, datetime(2024, 6, 7, 23, 59), False),     # three calendar days, though < 72 hours
    (None, datetime(2024, 6, 10, 0, 1), True),
    ("0", datetime(2024, 6, 10, 0, 1), True),        # earlier today always passes
    ("0", datetime(2024, 6, 9, 23, 59), False),
    ("45", datetime(2024, 5, 11, 9, 0), True),       # clamped to 30
    ("45", datetime(2024, 5, 10, 9, 0), False),
    ("-3", datetime(2024, 6, 9, 9, 0), False),       # clamped to 0
    ("2.9", datetime(2024, 6, 8, 9, 0), True),
    ("2.9", datetime(2024, 6, 7, 9, 0), False),
    ("many", datetime(2024, 6, 8, 9, 0), True),
    ("", datetime(2024, 6, 7, 9, 0), False),
    (None, datetime(2030, 1, 1, 9, 0), True),        # the future is never limited
])
def test_backdate_in_calendar_days(session, monkeypatch, stored, start, ok):
    monkeypatch.setattr(vb, "_now_local_naive", lambda: NOW)
    if stored is not None:
        store(session, "appointments.backdate_days", stored)
    if ok:
        assert vb.ensure_backdate_allowed(session, start) is None
    else:
        status, detail = refused(vb.ensure_backdate_allowed, session, start)
        assert status == 400 and detail.startswith("لا يمكن إنشاء موعد بتاريخ أقدم من ")


@pytest.mark.parametrize("stored, mode, detail", [
    (None, "create", "لا يمكن إنشاء موعد بتاريخ أقدم من 2 يوم"),
    (None, "update", "لا يمكن تعديل موعد بتاريخ أقدم من 2 يوم"),
    ("45", "Create", "لا يمكن تعديل موعد بتاريخ أقدم من 30 يوم"),
])
def test_backdate_message(session, monkeypatch, stored, mode, detail):
    monkeypatch.setattr(vb, "_now_local_naive", lambda: NOW)
    if stored is not None:
        store(session, "appointments.backdate_days", stored)
    assert refused(vb.ensure_backdate_allowed, session, datetime(2020, 1, 1), mode) == (400, detail)


EARLIER = datetime(2024, 6, 10, 7, 0)
STAMP = datetime(2024, 6, 10, 8, 0)


@pytest.mark.parametrize("status, previous, arrived, expected", [
    ("Arrived", "Scheduled", None, STAMP),
    ("Arrived", "", EARLIER, STAMP),
    ("Arrived", " Arrived ", EARLIER, EARLIER),
    ("In Treatment", "Arrived", EARLIER, EARLIER),
    ("In Treatment", "", None, STAMP),
    ("Cancelled", "Arrived", EARLIER, None),
    ("No-show", "Arrived", EARLIER, None),
    ("Confirmed", "Arrived", EARLIER, None),
    ("   ", "Arrived", EARLIER, None),
    (None, "Arrived", EARLIER, None),
    ("arrived", "", EARLIER, EARLIER),
    ("Done", "Arrived", EARLIER, EARLIER),
])
def test_arrival_stamp_follows_status(status, previous, arrived, expected):
    appt = Appointment(status="Scheduled", arrived_at=arrived)
    appt.status = status
    assert vb.sync_appointment_arrival_timestamp(appt, previous, now=STAMP) is None
    assert appt.arrived_at == expected


def test_arrival_stamp_defaults_to_utc_now(monkeypatch):
    monkeypatch.setattr(vb, "utc_now_naive", lambda: STAMP)
    appt = Appointment(status="Arrived")
    vb.sync_appointment_arrival_timestamp(appt)
    assert appt.arrived_at == STAMP
    odd = "not a datetime"
    vb.sync_appointment_arrival_timestamp(appt, None, now=odd)
    assert appt.arrived_at == odd
