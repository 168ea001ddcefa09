import threading
import time
from datetime import datetime

import pytest
from sqlalchemy import text

from app.mobile_cloud.models import MobileCloudConnection
from app.models import MobileDevice, MobilePairingToken, SystemSetting, User

WORKER_HOST = "clinic-7.example.workers.dev"
UID = "phone-0001-abcdef"


@pytest.fixture
def hb():
    import app.services.handsetbond as module

    return module


@pytest.fixture(autouse=True)
def server_secret(monkeypatch):
    from app.settings import settings

    monkeypatch.setattr(settings, "JWT_SECRET", "pairing-test-secret")
    return "pairing-test-secret"


@pytest.fixture
def cloud(session):
    """A ready mobile cloud link."""
    row = MobileCloudConnection(id=1, worker_host=WORKER_HOST, enabled=True)
    session.add(row)
    session.commit()
    return row


def add_user(session, username="amal", **fields):
    user = User(username=username, **fields)
    session.add(user)
    session.commit()
    session.refresh(user)
    return user


def add_device(session, user_id, uid=UID, **fields):
    fields.setdefault("device_secret_hash", "")
    row = MobileDevice(user_id=user_id, device_uid=uid, **fields)
    session.add(row)
    session.commit()
    session.refresh(row)
    return row


@pytest.fixture
def user(session):
    return add_user(session, "amal", full_name="Amal Nour")


@pytest.fixture
def staff(session):
    return add_user(session, "reception")


@pytest.fixture
def offer(hb, session, cloud, user, staff):
    return hb.create_pairing(session, user_id=user.id, created_by_user_id=staff.id)


def pairing_row(session, offer):
    session.expire_all()
    return session.get(MobilePairingToken, offer["pairing_id"])


def setting(session, key):
    session.expire_all()
    row = session.get(SystemSetting, key)
    return None if row is None else row.value


def at(hour, minute=0, second=0, micro=0):
    return datetime(2024, 5, 1, hour, minute, second, micro)



def wait_for_row_lock_waiter(engine, timeout: float = 30.0) -> None:
    """Block until a backend of this database waits for a row or transaction lock."""
    deadline = time.monotonic() + timeout
    with engine.connect() as conn:
        while time.monotonic() < deadline:
            # A row lock wait shows as a transaction id lock (no database of
            # its own) of a backend that holds locks in this database.
            waiting = conn.execute(text(
                "SELECT count(*) FROM pg_locks w WHERE NOT w.granted AND w.pid IN ("
                " SELECT pid FROM pg_locks WHERE database = "
                " (SELECT oid FROM pg_database WHERE datname = current_database()))"
            )).scalar_one()
            conn.rollback()
            if waiting:
                return
            time.sleep(0.01)
    raise AssertionError("no session waited for a row lock")


class Worker(threading.Thread):
    """Runs fn() on its own thread, keeping its result or error."""

    def __init__(self, fn):
        super().__init__(daemon=True)
        self.fn = fn
        self.result = None
        self.error = None

    def run(self):
        try:
            self.result = self.fn()
        except BaseException as exc:  # reported by the test
            self.error = exc

    def outcome(self, timeout: float = 120.0):
        self.join(timeout)
        assert not self.is_alive(), "worker did not finish"
        if self.error is not None:
            raise self.error
        return self.result
