"""The booking page's road: 200 patients' slot listings and 50 bookings sent
as the page sends them (HTTP to the worker on workerd, the relay, the socket
to the host's connector, `handle_command` on a new session, and back), against
`handle_command` called directly on a new session for the same commands, on
PostgreSQL. The note gives the relay's share of each command's time.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_booking_relay.py
"""

from __future__ import annotations

import http.client
import importlib.util
import json
import os
import secrets
import socket
import time
import uuid
from datetime import datetime, timedelta
from urllib.parse import urlsplit

from sqlalchemy import create_engine
from sqlmodel import Session, SQLModel, select

from benchlib import ROOT, postgres_url, report, scratch_folder, timed

LISTINGS = 200
BOOKINGS = 50
MASTER = secrets.token_hex(32)


def _localworker():
    found = importlib.util.spec_from_file_location("localworker", ROOT / "tools" / "workerd" / "localworker.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def seed(session):
    import app.models as m
    from app.online_booking import crypto
    from app.online_booking.models import OnlineBookingConnection, OnlineBookingDoctor, OnlineBookingSchedule

    role = m.Role(name="doctor")
    session.add(role)
    session.flush()
    for uid in (1, 2):
        session.add(m.User(id=uid, username=f"d{uid}", full_name=f"Doctor {uid}"))
        session.add(m.UserRole(user_id=uid, role_id=role.id))
        session.add(OnlineBookingDoctor(doctor_user_id=uid, public_id=f"d{uid}", sort_order=uid))
        for weekday in range(7):
            session.add(OnlineBookingSchedule(doctor_user_id=uid, weekday=weekday, start_time="09:00",
                                              end_time="17:00"))
    limits = {"active_per_phone": 5, "new_per_phone_24h": 5, "daily_clinic": 10000, "daily_new_patients": 10000}
    for key, value in (("online_booking.enabled", "1"),
                       ("online_booking.rules", json.dumps({"limits": limits, "max_future_days": 60}))):
        session.merge(m.SystemSetting(key=key, value=value))
    session.add(OnlineBookingConnection(id=1, worker_host="127.0.0.1", state="connecting",
                                        encrypted_secret=crypto.seal("ms:" + MASTER)))
    session.commit()


class PageClient:
    """What the page's fetch sends: one keep-alive connection, each request's
    head and body in one write, as a browser does (a head and body written
    apart meet the server's delayed acknowledgement and wait ~40 ms)."""

    def __init__(self, url):
        self.parts = urlsplit(url)
        self.conn = None

    def connect(self):
        self.conn = http.client.HTTPConnection(self.parts.hostname, self.parts.port, timeout=60)
        self.conn.connect()
        self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def command(self, command):
        body = json.dumps(command).encode("utf-8")
        for attempt in (1, 2):
            if self.conn is None:
                self.connect()
            try:
                self.conn.request("POST", "/api/main/command", body, {"content-type": "application/json"})
                return json.loads(self.conn.getresponse().read())
            except (ConnectionError, http.client.RemoteDisconnected):
                # the runtime closed an idle connection; a command's op_key makes its repetition a replay
                self.conn.close()
                self.conn = None
                if attempt == 2:
                    raise

    def close(self):
        if self.conn is not None:
            self.conn.close()


def bookings(first_day, offset):
    """BOOKINGS create commands on free slots of their own (2 doctors x 16 slots a day from first_day)."""
    commands = []
    for i in range(BOOKINGS):
        n = offset + i
        day, rest = divmod(n, 32)
        doctor, slot = divmod(rest, 16)
        start = datetime.combine(first_day + timedelta(days=day), datetime.min.time()) + timedelta(
            hours=9, minutes=30 * slot)
        commands.append({"type": "booking.create", "payload": {
            "op_key": str(uuid.uuid4()), "doctor_public_id": f"d{doctor + 1}", "start": start.strftime("%Y-%m-%dT%H:%M"),
            "full_name": "Patient " + "".join(chr(ord("a") + int(d)) for d in f"{n:04d}").capitalize() + " Number", "phone": f"0101{n:07d}"}})
    return commands


def main():
    localworker = _localworker()
    assert localworker.installed(), "the Workers runtime is installed by `make deps-workerd`"
    os.environ.setdefault("JWT_SECRET", secrets.token_hex(16))
    os.environ["QUORVEL_ONLINE_BOOKING"] = "1"
    import app.db
    from app.settings import settings

    settings.JWT_SECRET = os.environ["JWT_SECRET"]
    import app.models  # noqa: F401
    import app.online_booking.models  # noqa: F401
    from app.gatekit import _now_local_naive
    from app.models import Appointment
    from app.online_booking import pagewright
    from app.online_booking.connector import BookingConnector
    from app.online_booking.slotdesk import handle_command

    with postgres_url() as url:
        engine = create_engine(url, pool_size=10)
        app.db.engine = engine
        SQLModel.metadata.create_all(engine)
        with Session(engine) as session:
            seed(session)
        meta = pagewright.worker_metadata(main_branch="main", sitekey="", turnstile_disabled=True,
                                          secrets_map={"CONNECTOR_SECRET": MASTER, "TURNSTILE_SECRET": "x",
                                                       "IP_HASH_KEY": "y"})
        worker = localworker.LocalWorker(scratch_folder("bench-relay-"), localworker.metadata_bindings(meta)).start()
        connector = BookingConnector(lambda: Session(engine), base_url=worker.url).start()
        page = PageClient(worker.url)
        try:
            assert connector.welcomed.wait(30)
            first_day = (_now_local_naive() + timedelta(days=1)).date()
            listings = [{"type": "booking.slots", "payload": {"doctor_public_id": ("any", "d1", "d2")[i % 3],
                                                              "date_from": first_day.isoformat(), "days": 7}}
                        for i in range(LISTINGS)]

            def direct(commands):
                replies = []
                for command in commands:
                    with Session(engine) as session:
                        replies.append(handle_command(session, command))
                return replies

            def through_page(commands):
                return [page.command(c) for c in commands]

            assert through_page(listings[:3]) == direct(listings[:3])
            via = timed(lambda: through_page(listings), 3)
            plain = timed(lambda: direct(listings), 3)
            report(f"booking.slots x {LISTINGS} through page, worker, connector", via / LISTINGS, plain / LISTINGS,
                   baseline="direct", note=f"relay share {max(0.0, (via - plain) / via):.0%}")

            page_books, direct_books = bookings(first_day, 0), bookings(first_day, BOOKINGS)
            start = time.perf_counter()
            made = through_page(page_books)
            via = time.perf_counter() - start
            start = time.perf_counter()
            made += direct(direct_books)
            plain = time.perf_counter() - start
            assert all(r["ok"] for r in made), [r for r in made if not r["ok"]][:1]
            with Session(engine) as session:
                assert len(session.exec(select(Appointment.id)).all()) == 2 * BOOKINGS
            report(f"booking.create x {BOOKINGS} through page, worker, connector", via / BOOKINGS, plain / BOOKINGS,
                   baseline="direct", note=f"relay share {max(0.0, (via - plain) / via):.0%}")
        finally:
            page.close()
            connector.stop()
            worker.stop()
            engine.dispose()


if __name__ == "__main__":
    main()
