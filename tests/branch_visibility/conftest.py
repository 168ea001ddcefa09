"""Fixtures of the cross-branch visibility tests: this server's role folder
under a fresh storage root (role, epoch, identity, policy and hub secret
files), the fake relay of the branch-link tests, and a frozen clock."""

from __future__ import annotations

import sys
from datetime import datetime, timezone
from pathlib import Path
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "branch_links"))

from linkstate import point_state_files, relay, write_role  # noqa: E402,F401 (relay is a fixture)


@pytest.fixture
def scope(storage_root, monkeypatch):
    import app.services.outpostdesk as od
    import app.services.outposttie as ot
    import app.services.peerlens as pl
    import app.services.sync_service as sync_service
    import app.services.tillscope as ts

    folder = storage_root / "enterprise"
    point_state_files(monkeypatch, folder)
    monkeypatch.setattr(ts, "HUB_IDENTITY_FILE", folder / "hub_identity_secret.json")
    monkeypatch.setattr(pl, "POLICY_FILE", folder / "mutual_visibility.json")
    sync_service.reset()

    def role(name, code="", branch_name=""):
        write_role(folder, name, code, branch_name)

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

