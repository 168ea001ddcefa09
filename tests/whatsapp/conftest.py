"""Fixtures of the WhatsApp messaging tests: a stand-in WhatsApp Cloud API
served over HTTP on 127.0.0.1, the clinic's WhatsApp configuration, clinic rows
and the runtime records the modules write."""

from __future__ import annotations

import json
import logging
import threading
import time
from collections import deque
from datetime import datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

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


class FakeCloudApi:
    """The messages endpoint of the Cloud API. Each POST takes the next queued
    reply: (status, body) with a JSON-able or bytes body, or "timeout" (the
    reply comes after the client has given up); with none queued it accepts the
    message under the id "wamid.<n>". `delay` is added to every reply."""

    def __init__(self):
        self.requests = []
        self.replies = deque()
        self.delay = 0.0
        self.lock = threading.Lock()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.server.daemon_threads = True
        self.server.block_on_close = False
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def reply(self, *replies):
        with self.lock:
            self.replies.extend(replies)

    def _next(self, number):
        with self.lock:
            if self.replies:
                return self.replies.popleft()
        return 200, {"messaging_product": "whatsapp", "messages": [{"id": f"wamid.{number}"}]}

    def _handler(self):
        api = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with api.lock:
                    api.requests.append({"path": self.path, "headers": dict(self.headers), "json": json.loads(body)})
                    number = len(api.requests)
                reply = api._next(number)
                if api.delay:
                    time.sleep(api.delay)
                if reply == "timeout":
                    time.sleep(1.5)
                    reply = (200, {"messages": [{"id": "too-late"}]})
                status, payload = reply
                data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass

        return Handler

    def close(self):
        self.server.shutdown()
        self.server.server_close()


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
    import contextlib

    from sqlalchemy import event

    @contextlib.contextmanager
    def counting():
        seen = []

        def before(conn, cursor, statement, parameters, context, executemany):
            seen.append(statement)

        event.listen(engine, "before_cursor_execute", before)
        try:
            yield seen
        finally:
            event.remove(engine, "before_cursor_execute", before)

    return counting
