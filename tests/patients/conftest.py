"""Fixtures of the patient-record tests: the module, this server's role (a
role file under a fresh storage root) and small row builders."""

from __future__ import annotations

import json
import threading
import time

import pytest
from sqlalchemy import text


@pytest.fixture
def cd():
    import app.services.chartdesk as module

    return module


@pytest.fixture
def role(storage_root, monkeypatch):
    """``role("BRANCH", "B1")`` writes this server's role; without a call the
    server is standalone (branch code "LOCAL")."""
    import app.services.outpostdesk as od

    folder = storage_root / "enterprise"
    monkeypatch.setattr(od, "_ROLE_DIR", folder)
    monkeypatch.setattr(od, "_ROLE_FILE", folder / "server_role.json")

    def write(name: str, code: str = "") -> None:
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "server_role.json").write_text(json.dumps({"role": name, "branch_code": code}))

    return write


def add(session, model, **fields):
    row = model(**fields)
    session.add(row)
    session.flush()
    return row


def setting(session, key):
    from app.models import SystemSetting

    row = session.get(SystemSetting, key)
    return None if row is None else row.value


def put_setting(session, key, value):
    from app.models import SystemSetting

    session.merge(SystemSetting(key=key, value=value))
    session.flush()


def wait_for_lock_waiter(engine, timeout: float = 30.0) -> None:
    """Block until a backend of this database waits for an advisory lock."""
    deadline = time.monotonic() + timeout
    with engine.connect() as conn:
        while time.monotonic() < deadline:
            waiting = conn.execute(text(
                "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"
            )).scalar_one()
            conn.rollback()
            if waiting:
                return
            time.sleep(0.01)
    raise AssertionError("no session waited for the advisory lock")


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
