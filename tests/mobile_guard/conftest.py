import json
from datetime import datetime, timedelta

import pytest

from app.models import MobileDevice, Role, User, UserRole

UID = "guard-phone-000001"
KEY = "k" * 43


@pytest.fixture
def mg():
    import app.handsetguard as module

    return module


@pytest.fixture(autouse=True)
def server_secret(monkeypatch):
    from app.settings import settings

    monkeypatch.setattr(settings, "JWT_SECRET", "guard-test-secret")


def token(username="amal", **claims):
    from app.security import create_mobile_access_token

    return create_mobile_access_token(username, **claims)


class Creds:
    def __init__(self, text):
        self.credentials = text


def add_user(session, username="amal", permissions="", **fields):
    user = User(username=username, **fields)
    session.add(user)
    session.commit()
    if permissions:
        role = Role(name=f"role-{username}", permissions=permissions)
        session.add(role)
        session.commit()
        session.add(UserRole(user_id=user.id, role_id=role.id))
        session.commit()
    session.refresh(user)
    return user


def add_device(session, user_id, uid=UID, key=KEY, **fields):
    import app.services.handsetbond as hb

    fields.setdefault("device_secret_hash", hb.device_secret_digest(key))
    row = MobileDevice(user_id=user_id, device_uid=uid, paired_at=datetime(2024, 5, 1, 8), **fields)
    session.add(row)
    session.commit()
    session.refresh(row)
    return row


@pytest.fixture
def role(storage_root, monkeypatch):
    """``role("BRANCH", " b 1 ")`` writes this server's role file; ``role(None)``
    removes it."""
    import app.services.outpostdesk as od

    folder = storage_root / "enterprise"
    monkeypatch.setattr(od, "_ROLE_DIR", folder)
    monkeypatch.setattr(od, "_ROLE_FILE", folder / "server_role.json")

    def write(name, code=""):
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / "server_role.json"
        if name is None:
            path.unlink(missing_ok=True)
        else:
            path.write_text(json.dumps({"role": name, "branch_code": code}))

    write(None)
    return write


def minutes(n):
    return timedelta(minutes=n)
