"""Clinic data for the online booking tests: clinical doctors offered online
with their weekly periods, closures and appointments, and a statement recorder."""

from __future__ import annotations

import pytest

from app.models import Appointment, Role, User, UserRole
from app.online_booking.models import OnlineBookingClosure, OnlineBookingDoctor, OnlineBookingSchedule

from ..settings_rows import put_setting
from ..statements import sent_statements
from .booking_runtime import clinic_server, siteverify, sockets, start_worker  # noqa: F401  (the worker's fixtures)
from tests.parents import patient_row


def _statements(engine, only=None):
    return sent_statements(engine, begin=False, prefix=only)


class Clinic:
    def __init__(self, session):
        self.session = session
        self._role = None

    def doctor_role(self):
        if self._role is None:
            self._role = Role(name="doctor")
            self.session.add(self._role)
            self.session.flush()
        return self._role

    def user(self, uid, *, clinical=True, full_name=None, username=None, **fields):
        user = User(id=uid, username=username or f"user{uid}", full_name=full_name, **fields)
        self.session.add(user)
        if clinical:
            self.session.add(UserRole(user_id=uid, role_id=self.doctor_role().id))
        self.session.commit()
        return user

    def doctor(self, uid, public_id=None, *, periods=(), duration=None, sort_order=None, display_name=None,
               visible=True, full_name=None, clinical=True, **user_fields):
        """A clinical user offered online; periods are (weekday, "HH:MM", "HH:MM")."""
        self.user(uid, clinical=clinical, full_name=full_name if full_name is not None else f"Doctor {uid}",
                  **user_fields)
        self.session.add(OnlineBookingDoctor(doctor_user_id=uid, visible=visible, duration_override=duration,
                                             sort_order=sort_order, public_id=public_id or f"doc{uid}",
                                             display_name=display_name))
        for weekday, start, end in periods:
            self.session.add(OnlineBookingSchedule(doctor_user_id=uid, weekday=weekday, start_time=start,
                                                   end_time=end))
        self.session.commit()

    def closure(self, day, doctor_user_id=None):
        self.session.add(OnlineBookingClosure(closed_on=day, doctor_user_id=doctor_user_id))
        self.session.commit()

    def appointment(self, doctor, start, end, **fields):
        row = Appointment(patient_id=patient_row(self.session, 1), doctor_user_id=doctor, start_at=start, end_at=end,
                          **fields)
        self.session.add(row)
        self.session.commit()
        return row

    def rules(self, **values):
        import json
        put_setting(self.session, "online_booking.rules", json.dumps(values), commit=True)

    def slot_minutes(self, value):
        put_setting(self.session, "online_booking.slot_minutes", str(value), commit=True)

    def closed_weekdays(self, text):
        put_setting(self.session, "appointments.closed_weekdays", text, commit=True)


@pytest.fixture
def clinic(session):
    return Clinic(session)


@pytest.fixture
def statements():
    """statements(engine, only=None): a context recording the SQL sent (those starting with `only`)."""
    return _statements


# ---- the patient side of the booking service

WEEK = tuple((day, "09:00", "17:00") for day in range(7))


class Desk:
    """The booking service over one clinic: online booking switched on, two
    doctors (10 and 20) offered online every day 09:00-17:00 in 30-minute
    slots, and a fixed clinic-local now of Sunday 12 January 2025, 08:00."""

    def __init__(self, session, clinic):
        import app.online_booking.slotdesk as sd

        self.sd = sd
        self.session = session
        self.clinic = clinic
        self.now = __import__("datetime").datetime(2025, 1, 12, 8, 0)
        put_setting(session, "online_booking.enabled", "1", commit=True)
        clinic.doctor(10, "doc10", periods=WEEK, sort_order=1)
        clinic.doctor(20, "doc20", periods=WEEK, sort_order=2)

    @staticmethod
    def key():
        import uuid

        return str(uuid.uuid4())

    def run(self, type_, now=None, **payload):
        return self.sd.handle_command(self.session, {"type": type_, "payload": payload}, now or self.now)

    def create(self, now=None, **fields):
        payload = {"op_key": self.key(), "full_name": "Ahmed Ali Hassan", "phone": "01012345678",
                   "start": "2025-01-13T10:00", "doctor_public_id": "doc10"}
        payload.update(fields)
        return self.run("booking.create", now, **payload)


@pytest.fixture
def desk(session, clinic, monkeypatch):
    from app.mobile_cloud import notifications
    from app.settings import settings

    monkeypatch.setattr(settings, "JWT_SECRET", "booking-tests-secret", raising=False)
    notifications.sent.clear()
    return Desk(session, clinic)


@pytest.fixture
def logged(monkeypatch):
    """The runtime events the service logs: [(event, fields)]."""
    import app.online_booking.slotdesk as sd

    events = []
    monkeypatch.setattr(sd, "log_exception", lambda event, exc=None, **fields: events.append((event, exc, fields)))
    return events
