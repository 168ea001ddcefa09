"""The public booking page by hand: a seeded clinic as the main server, the
worker bundle on the local Workers runtime (workerd through miniflare, with
the challenge check switched off) and the host's connector between them.

    make demo-booking        (or: PYTHONPATH=build/python:host /usr/bin/python3 demo/booking_page.py)

It prints the page's address and the database; book on the page, open the
manage link, cancel, and look at the `appointment` rows. Ctrl-C ends the
runtime and the connector. The clinic is an SQLite database in a fresh
temporary folder, or the empty PostgreSQL database that DATABASE_URL names.
BOOKING_PORT chooses the page's port (default: a free one). `--check` starts
everything, prints the connection test and ends. A bad environment (an
unreachable database, a busy port, ...) is refused in one line, exit 2.
"""

from __future__ import annotations

import importlib.util
import os
import secrets
import signal
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(Path(__file__).resolve().parent))

import environment  # noqa: E402

CLINIC_NAME = "عيادة النور لطب الأسنان"
DOCTORS = ((101, "dr.hoda", "Hoda Mansour Selim", "hoda"), (102, "dr.rami", "Rami Gamal Awad", "rami"))


def _localworker():
    found = importlib.util.spec_from_file_location("localworker", ROOT / "tools" / "workerd" / "localworker.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def seed(session, worker_host: str, master: str) -> None:
    """Two doctors offered online every day 09:00-17:00, the page switched on, and the connection row
    of a deployed page naming the worker host."""
    from app.models import Role, SystemSetting, User, UserRole
    from app.online_booking import crypto
    from app.online_booking.models import OnlineBookingConnection, OnlineBookingDoctor, OnlineBookingSchedule

    role = Role(name="doctor")
    session.add(role)
    session.flush()
    for order, (uid, username, full_name, public_id) in enumerate(DOCTORS, 1):
        session.add(User(id=uid, username=username, full_name=full_name))
        session.add(UserRole(user_id=uid, role_id=role.id))
        session.add(OnlineBookingDoctor(doctor_user_id=uid, public_id=public_id, sort_order=order))
        for weekday in range(7):
            session.add(OnlineBookingSchedule(doctor_user_id=uid, weekday=weekday, start_time="09:00",
                                              end_time="17:00"))
    for key, value in (("online_booking.enabled", "1"), ("online_booking.page_clinic_name", CLINIC_NAME),
                       ("online_booking.page_phone", "0100 000 0000")):
        session.merge(SystemSetting(key=key, value=value))
    session.add(OnlineBookingConnection(id=1, worker_host=worker_host, encrypted_secret=crypto.seal("ms:" + master),
                                        state="connecting"))
    session.commit()


def main(argv) -> int:
    url = environment.postgres_url("DATABASE_URL")
    if url is not None:
        environment.no_tables(environment.reachable(url))
    environment.pin_server_variables()
    port = environment.free_port("BOOKING_PORT")
    # The demo's settings stay in its own process: a live server's Redis is never written.
    environment.ignored("REDIS_URL", "the demo keeps its cache in its own process")
    environment.secret("JWT_SECRET", lambda: secrets.token_hex(32))
    localworker = _localworker()
    if not localworker.installed():
        raise environment.Refused("the Workers runtime is missing: run `make deps-workerd` (tools/workerd/install.sh)")
    environment.print_notes()

    folder = environment.scratch_folder("booking-page-")
    os.environ["DATABASE_URL"] = (f"sqlite:///{os.path.join(folder, 'clinic.db')}" if url is None
                                  else url.render_as_string(hide_password=False))
    os.environ["STORAGE_ROOT_PATH"] = os.path.join(folder, "storage")
    os.environ["QUORVEL_PROVISIONING_ROLE"] = "main"
    os.environ.setdefault("QUORVEL_BRANCH_CODE", "main")
    os.environ["QUORVEL_ONLINE_BOOKING"] = "1"

    import app.db
    import app.models  # noqa: F401  (registers the tables)
    import app.online_booking.models  # noqa: F401
    from sqlmodel import Session, SQLModel, select

    from app.online_booking import pagewright
    from app.online_booking.connector import BookingConnector

    environment.create_tables(app.db.engine, SQLModel.metadata)
    shown = environment.shown_url(app.db.engine.url)
    master = secrets.token_hex(32)
    with Session(app.db.engine) as session:
        if session.exec(select(app.models.User.id)).first() is not None:
            raise environment.Refused(f"DATABASE_URL: database {shown} already holds users; "
                                      "the demo needs an empty one")
        seed(session, f"127.0.0.1:{port}", master)

    meta = pagewright.worker_metadata(main_branch=pagewright.relay_branch(), sitekey="", turnstile_disabled=True,
                                      secrets_map={"CONNECTOR_SECRET": master,
                                                   "TURNSTILE_SECRET": secrets.token_hex(16),
                                                   "IP_HASH_KEY": secrets.token_hex(32)})
    worker = localworker.LocalWorker(Path(folder) / "worker", localworker.metadata_bindings(meta), port=port)
    connector = BookingConnector(lambda: Session(app.db.engine), base_url=f"http://127.0.0.1:{port}",
                                 heartbeat_s=10)
    try:
        try:
            worker.start()
        except RuntimeError:
            reason = environment.port_opens(port)
            if reason:  # taken since it was checked
                raise environment.Refused(environment.port_busy("BOOKING_PORT", port, reason)) from None
            raise
        connector.start()
        if not connector.welcomed.wait(30):
            print("the connector was not welcomed: " + (connector.refused_code or "no answer"), file=sys.stderr)
            return 1
        with Session(app.db.engine) as session:
            tested = pagewright.test_connection(session)
        print(f"booking page   {worker.url}/")
        print(f"database       {shown}")
        print(f"folder         {folder}  (workerd log: {worker.folder / 'workerd.log'})")
        print("connection     " + ", ".join(f"{k} {'yes' if v else 'no'}" for k, v in tested["checks"].items()))
        if "--check" in argv:
            return 0 if tested["ok"] else 1
        print("Ctrl-C ends the page and the connector.")
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGTERM, signal.default_int_handler)
        try:
            while True:  # short sleeps: Ctrl-C landing just before a sleep begins is taken when it ends
                time.sleep(0.5)
        except KeyboardInterrupt:  # the page's ordinary end
            pass
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # the processes are stopped whole
        connector.stop()
        worker.stop()
    print(f"\nbooking_page.py: the page and the connector stopped; {environment.left_behind()}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(environment.run(main, sys.argv[1:]))
