"""Fixtures of the cross-branch visibility tests: this server's role folder
under a fresh storage root (role, epoch, identity, policy and hub secret
files), the fake relay of the branch-link tests, and a frozen clock."""

from __future__ import annotations

import json
import sys
from datetime import datetime, timezone
from pathlib import Path
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "branch_links"))

import linkrelay  # noqa: E402


@pytest.fixture
def scope(storage_root, monkeypatch):
    import app.services.outpostdesk as od
    import app.services.outposttie as ot
    import app.services.peerlens as pl
    import app.services.switchyard as sy
    import app.services.sync_service as sync_service
    import app.services.tillscope as ts

    folder = storage_root / "enterprise"
    monkeypatch.setattr(od, "_ROLE_DIR", folder)
    monkeypatch.setattr(od, "_ROLE_FILE", folder / "server_role.json")
    monkeypatch.setattr(sy, "_EPOCH_FILE", folder / "sync_epoch_v19.json")
    monkeypatch.setattr(ot, "_IDENTITY_FILE", folder / "instance_identity.json")
    monkeypatch.setattr(ts, "HUB_IDENTITY_FILE", folder / "hub_identity_secret.json")
    monkeypatch.setattr(pl, "POLICY_FILE", folder / "mutual_visibility.json")
    sync_service.reset()

    def role(name, code="", branch_name=""):
        folder.mkdir(parents=True, exist_ok=True)
        doc = {} if name is None else {"role": name, "branch_code": code, "branch_name": branch_name}
        (folder / "server_role.json").write_text(json.dumps(doc))

    def freeze(utc_moment: datetime):
        """utc_now_naive and the clinic date of the default zone at one instant."""
        calls = []

        def today(tz_name="Africa/Cairo"):
            calls.append(tz_name)
            return utc_moment.replace(tzinfo=timezone.utc).astimezone(ZoneInfo(tz_name)).date().isoformat()

        for module in (ts, pl):
            monkeypatch.setattr(module, "utc_now_naive", lambda: utc_moment)
        monkeypatch.setattr(ts, "today_local_iso", today)
        return calls

    yield SimpleNamespace(ts=ts, pl=pl, ot=ot, od=od, sync=sync_service, folder=folder, role=role, freeze=freeze)
    sync_service.reset()


@pytest.fixture
def relay(monkeypatch):
    import app.services.outposttie as ot

    monkeypatch.setenv(ot.INSECURE_TEST_ENV, "1")
    server = linkrelay.FakeRelay()
    yield server
    server.close()
