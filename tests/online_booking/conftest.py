"""Clinic data for the online booking tests: clinical doctors offered online
with their weekly periods, closures and appointments, and a statement recorder."""

from __future__ import annotations

import contextlib
import pytest
from sqlalchemy import event

from app.models import Appointment, Role, SystemSetting, User, UserRole
from app.online_booking.models import OnlineBookingClosure, OnlineBookingDoctor, OnlineBookingSchedule


@contextlib.contextmanager
def _statements(engine, only=None):
    seen = []

    def hook(conn, cursor, statement, params, context, executemany):
        if statement in ("BEGIN",) or (only and not statement.lstrip().upper().startswith(only)):
            return
        seen.append(statement)

    event.listen(engine, "before_cursor_execute", hook)
    try:
        yield seen
    finally:
        event.remove(engine, "before_cursor_execute", hook)


def setting(session, key, value):
    session.merge(SystemSetting(key=key, value=value))
    session.commit()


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
        row = Appointment(patient_id=1, doctor_user_id=doctor, start_at=start, end_at=end, **fields)
        self.session.add(row)
        self.session.commit()
        return row

    def rules(self, **values):
        import json
        setting(self.session, "online_booking.rules", json.dumps(values))

    def slot_minutes(self, value):
        setting(self.session, "online_booking.slot_minutes", str(value))

    def closed_weekdays(self, text):
        setting(self.session, "appointments.closed_weekdays", text)


@pytest.fixture
def clinic(session):
    return Clinic(session)


@pytest.fixture
def statements():
    """statements(engine, only=None): a context recording the SQL sent (those starting with `only`)."""
    return _statements
