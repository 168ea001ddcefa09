"""Fixtures of the patient-record tests: the module, this server's role (a
role file under a fresh storage root) and small row builders."""

from __future__ import annotations

import json

import pytest

from ..lockwaits import Worker, wait_for_waiter  # noqa: F401 (Worker is used by the tests)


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


def wait_for_lock_waiter(engine, timeout: float = 30.0) -> None:
    wait_for_waiter(engine, advisory=True, timeout=timeout)


