"""Fixtures of the WhatsApp messaging tests: a stand-in WhatsApp Cloud API
served over HTTP on 127.0.0.1, the clinic's WhatsApp configuration, clinic rows
and the runtime records the modules write."""

from __future__ import annotations

import logging
from datetime import datetime

import pytest

from .fake_cloud_api import FakeCloudApi

from ..statements import sent_statements

FULL_CONFIG = {
    "enabled": "1",
    "automated_enabled": "1",
    "clinic_number": "+201000000001",
    "phone_number_id": "1098765432",
    "access_token": "token-under-test",
    "api_version": "v19.0",
    "default_country_code": "20",
    "reminder_template_name": "appointment_reminder",
    "reminder_template_language": "ar",
    "reminder_template_preview": "مرحبا {{patient_name}} موعدك {{date}} {{time}} مع {{doctor_name}}",
    "reminder_lead_minutes": "60",
    "scan_window_minutes": "10",
    "verify_token": "verify-me",
    "app_secret": "app-secret",
}


@pytest.fixture
def cloud_api(monkeypatch):
    from app.services.whatsapp import graph_api

    api = FakeCloudApi()
    monkeypatch.setattr(graph_api, "GRAPH_API_BASE_URL", api.base_url)
    monkeypatch.setattr(graph_api, "REQUEST_TIMEOUT_SECONDS", 0.5)
    yield api
    api.close()


@pytest.fixture
def courier():
    from app.services import chatcourier

    return chatcourier


@pytest.fixture
def logs():
    from app.services.whatsapp import logs

    return logs


@pytest.fixture
def configure(session):
    """configure(**values): the clinic's WhatsApp settings, the full working
    configuration overridden by the values given (None removes a key)."""
    from app.models import SystemSetting

    def apply(**values):
        merged = {**FULL_CONFIG, **values}
        for key, value in merged.items():
            row = session.get(SystemSetting, f"whatsapp.{key}")
            if value is None:
                if row is not None:
                    session.delete(row)
                continue
            if row is None:
                row = SystemSetting(key=f"whatsapp.{key}")
            row.value = str(value)
            session.add(row)
        session.commit()

    apply()
    return apply


@pytest.fixture
def clinic(session):
    """Makers of clinic rows, each committed: patient, user, appointment, campaign, log."""
    from app import models as m

    class Clinic:
        def _add(self, row):
            session.add(row)
            session.commit()
            session.refresh(row)
            return row

        def patient(self, name="مريض", phone="01001234567", **kw):
            return self._add(m.Patient(name=name, full_name=name, phone=phone, **kw))

        def user(self, username="dr", full_name="د. أحمد", **kw):
            return self._add(m.User(username=username, full_name=full_name, **kw))

        def appointment(self, patient=None, start_at=None, status="Scheduled", doctor=None, **kw):
            return self._add(m.Appointment(patient_id=patient.id if patient else None,
                                           doctor_user_id=doctor.id if doctor else None,
                                           start_at=start_at or datetime(2030, 1, 1, 10, 0), status=status, **kw))

        def campaign(self, **kw):
            return self._add(m.WhatsAppCampaign(**kw))

        def log(self, **kw):
            kw.setdefault("status", "pending")
            return self._add(m.WhatsAppMessageLog(**kw))

    return Clinic()


@pytest.fixture
def runtime_events(caplog):
    """The runtime records written: a list of (event, fields)."""
    caplog.set_level(logging.INFO, logger="app.runtime")

    def events(name=None):
        found = [(r.event, r.fields) for r in caplog.records if hasattr(r, "event")]
        return [e for e in found if name is None or e[0] == name]

    return events


@pytest.fixture
def count_queries(engine):
    """with count_queries() as seen: ... -> seen: the SQL statements run."""
    return lambda: sent_statements(engine)
