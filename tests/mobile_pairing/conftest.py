from datetime import datetime

import pytest

from ..lockwaits import Worker, wait_for_waiter  # noqa: F401 (Worker is used by the tests)

from app.mobile_cloud.models import MobileCloudConnection
from app.models import MobileDevice, MobilePairingToken, User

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



def at(hour, minute=0, second=0, micro=0):
    return datetime(2024, 5, 1, hour, minute, second, micro)


def wait_for_row_lock_waiter(engine, timeout: float = 30.0) -> None:
    wait_for_waiter(engine, advisory=False, timeout=timeout)


