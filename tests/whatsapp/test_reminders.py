"""The appointment reminder cycle."""

from __future__ import annotations

from datetime import datetime, timedelta

import pytest

from app import models as m

NOW = datetime(2030, 3, 1, 9, 0)          # clinic-local time of the cycle
START = NOW + timedelta(minutes=60)        # lead 60, window 10 (FULL_CONFIG)
END = START + timedelta(minutes=10)


@pytest.fixture
def cycle(courier, session, configure, cloud_api, monkeypatch):
    monkeypatch.setattr(courier, "_now_local_naive", lambda: NOW)
    return lambda **kw: courier.run_automated_reminder_cycle_with_session(session, **kw)


def reminder_logs(session):
    session.expire_all()
    return session.query(m.WhatsAppMessageLog).order_by(m.WhatsAppMessageLog.id).all()


def last_run(session):
    row = session.get(m.SystemSetting, "whatsapp.last_reminder_run_at")
    return None if row is None else row.value


@pytest.mark.parametrize("values, reason", [
    (dict(enabled="0", automated_enabled="0", access_token=None), "whatsapp_disabled"),
    (dict(automated_enabled="0", access_token=None), "automation_disabled"),
    (dict(access_token=None), "config_incomplete"),
])
def test_stops(courier, session, configure, cloud_api, clinic, count_queries, values, reason):
    configure(**values)
    clinic.appointment(clinic.patient(), start_at=START)
    with count_queries() as seen:
        assert courier.run_automated_reminder_cycle_with_session(session) == {"ok": True, "ran": False,
                                                                             "reason": reason}
    assert not any("appointment" in s.lower() for s in seen)
    assert last_run(session) is None and cloud_api.requests == []


def test_empty_window(cycle, session):
    summary = cycle()
    assert summary == {"ok": True, "ran": True, "reason": "processed", "checked": 0, "sent": 0, "failed": 0,
                       "skipped": 0, "window_start": "2030-03-01 10:00 AM", "window_end": "2030-03-01 10:10 AM"}
    assert datetime.fromisoformat(last_run(session)) <= datetime.utcnow()


def test_window_bounds_statuses_and_recipients(cycle, session, clinic, cloud_api):
    doctor = clinic.user()
    good = clinic.patient(name="أحمد", phone="01001234567")
    at_start = clinic.appointment(good, start_at=START, doctor=doctor)
    clinic.appointment(good, start_at=END)                                   # end excluded
    clinic.appointment(good, start_at=START - timedelta(seconds=1))          # before the window
    clinic.appointment(good, start_at=START + timedelta(minutes=1), status="  CANCELLED ")
    clinic.appointment(None, start_at=START + timedelta(minutes=2))          # no patient
    clinic.appointment(clinic.patient(phone=None), start_at=START + timedelta(minutes=4))
    clinic.appointment(clinic.patient(phone="12"), start_at=START + timedelta(minutes=5))
    no_doctor = clinic.appointment(good, start_at=START + timedelta(minutes=6), status=None)
    summary = cycle(actor_user_id=doctor.id)
    assert (summary["checked"], summary["sent"], summary["failed"], summary["skipped"]) == (6, 2, 0, 4)
    rows = reminder_logs(session)
    assert [r.event_key for r in rows] == [f"appointment:{at_start.id}:reminder:60",
                                           f"appointment:{no_doctor.id}:reminder:60"]
    assert all(r.source == "appointment_reminder" and r.actor_user_id == doctor.id for r in rows)
    assert rows[0].patient_id == good.id and rows[0].appointment_id == at_start.id
    assert rows[0].preview_text == "مرحبا أحمد موعدك 2030-03-01 10:00 AM مع د. أحمد"
    assert rows[1].preview_text.endswith("مع ")  # reminded without a doctor
    assert len(cloud_api.requests) == 2


def test_second_run_finds_the_reminder_sent(cycle, session, clinic, cloud_api):
    appointment = clinic.appointment(clinic.patient(), start_at=START + timedelta(minutes=5))
    assert (cycle()["sent"], cycle()["skipped"]) == (1, 1)
    assert len(cloud_api.requests) == 1
    assert [r.event_key for r in reminder_logs(session)] == [f"appointment:{appointment.id}:reminder:60"]


def test_failed_send_is_counted_logged_and_the_run_goes_on(cycle, session, clinic, cloud_api, runtime_events):
    first = clinic.appointment(clinic.patient(), start_at=START)
    second = clinic.appointment(clinic.patient(), start_at=START + timedelta(minutes=1))
    cloud_api.reply((500, {"error": {"message": "down"}}))
    summary = cycle()
    assert (summary["checked"], summary["sent"], summary["failed"], summary["skipped"]) == (2, 1, 1, 0)
    [(event, fields)] = runtime_events("whatsapp_reminder_item_failed")
    assert fields["appointment_id"] == first.id and fields["patient_id"] == first.patient_id
    assert [r.status for r in reminder_logs(session)] == ["failed", "accepted"]
    assert last_run(session)
    # the next run tries the failed reminder again; the sent one is a duplicate
    again = cycle()
    assert (again["sent"], again["skipped"]) == (1, 1)
    assert cloud_api.requests[-1]["json"]["to"] == cloud_api.requests[0]["json"]["to"]
    assert second.id in {r.appointment_id for r in reminder_logs(session) if r.status == "accepted"}


def test_a_row_the_database_refuses_does_not_stop_the_run(courier, pg_engine, session, configure, cloud_api,
                                                           clinic, monkeypatch, runtime_events):
    """A patient name PostgreSQL cannot store in a log (a NUL character) fails
    that reminder's flush; the later reminders and the last-run setting still
    go through."""
    monkeypatch.setattr(courier, "_now_local_naive", lambda: NOW)
    clinic.appointment(clinic.patient(name="bad"), start_at=START)
    bad = session.query(m.Patient).filter_by(name="bad").one()
    clinic.appointment(clinic.patient(name="سليم"), start_at=START + timedelta(minutes=1))
    clinic.appointment(clinic.patient(name="سليمة"), start_at=START + timedelta(minutes=2))
    monkeypatch.setattr(courier, "build_context", _context_with_name_of(courier.build_context, bad.id, "x\x00y"))
    summary = courier.run_automated_reminder_cycle_with_session(session)
    assert (summary["sent"], summary["failed"]) == (2, 1)
    assert len(runtime_events("whatsapp_reminder_item_failed")) == 1
    assert last_run(session)


def _context_with_name_of(build_context, patient_id, name):
    def build(session, **kw):
        context = build_context(session, **kw)
        if kw.get("patient") is not None and kw["patient"].id == patient_id:
            context.values["patient_name"] = name
        return context

    return build


def test_changed_lead_time_gives_a_new_key(cycle, session, clinic, configure):
    appointment = clinic.appointment(clinic.patient(), start_at=START + timedelta(minutes=5))
    cycle()
    configure(reminder_lead_minutes="61")
    assert cycle()["sent"] == 1
    assert [r.event_key for r in reminder_logs(session)][-1] == f"appointment:{appointment.id}:reminder:61"


def test_own_session_is_closed(courier, session, configure, cloud_api, clinic, monkeypatch):
    from sqlmodel import Session

    opened = []

    class Recording(Session):
        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            self.closed = False
            opened.append(self)

        def close(self):
            self.closed = True
            super().close()

    monkeypatch.setattr(courier, "Session", Recording)
    monkeypatch.setattr(courier, "_now_local_naive", lambda: NOW)
    clinic.appointment(clinic.patient(), start_at=START)
    assert courier.run_automated_reminder_cycle()["sent"] == 1
    monkeypatch.setattr(courier, "_read_config", lambda s: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        courier.run_automated_reminder_cycle()
    assert len(opened) == 2 and all(s.closed for s in opened)
    assert opened[0].get_bind() is session.get_bind()
