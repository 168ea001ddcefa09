"""Small helpers of the branch-link tests: the clock, this server's role file,
its state files under one role folder, and the fake relay as a fixture."""

from __future__ import annotations

import json
from datetime import datetime, timezone
from pathlib import Path

import pytest

import linkrelay


def utc_now():
    return datetime.now(timezone.utc).replace(tzinfo=None)


def write_role(folder: Path, role: str | None, code: str = "", name: str = "") -> None:
    folder.mkdir(parents=True, exist_ok=True)
    doc = {} if role is None else {"role": role, "branch_code": code, "branch_name": name}
    (folder / "server_role.json").write_text(json.dumps(doc))


def point_state_files(monkeypatch, folder: Path) -> None:
    """Role, epoch and instance identity files of this server under folder."""
    import app.services.outpostdesk as od
    import app.services.outposttie as ot
    import app.services.switchyard as sy

    monkeypatch.setattr(od, "_ROLE_DIR", folder)
    monkeypatch.setattr(od, "_ROLE_FILE", folder / "server_role.json")
    monkeypatch.setattr(sy, "_EPOCH_FILE", folder / "sync_epoch_v19.json")
    monkeypatch.setattr(ot, "_IDENTITY_FILE", folder / "instance_identity.json")


@pytest.fixture
def relay(monkeypatch):
    """The fake cloud relay on 127.0.0.1 (test transport allowed)."""
    import app.services.outposttie as ot

    monkeypatch.setenv(ot.INSECURE_TEST_ENV, "1")
    server = linkrelay.FakeRelay()
    yield server
    server.close()
