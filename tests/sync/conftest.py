"""Fixtures of the sync ledger and branch-role tests."""

from __future__ import annotations

import json
from datetime import datetime, timedelta
from types import SimpleNamespace

import pytest


@pytest.fixture
def sync(storage_root, monkeypatch):
    """Both modules with their role folder under a fresh storage root, the
    contract's scripts cleared, and a settable clock (``sync.at(dt)``)."""
    import app.services.outpostdesk as od
    import app.services.switchyard as sy
    import app.sync_v19_contract as contract

    folder = storage_root / "enterprise"
    monkeypatch.setattr(od, "_ROLE_DIR", folder)
    monkeypatch.setattr(od, "_ROLE_FILE", folder / "server_role.json")
    monkeypatch.setattr(sy, "_EPOCH_FILE", folder / "sync_epoch_v19.json")
    contract.reset()
    contract.record()

    def at(moment: datetime) -> None:
        for mod in (od, sy):
            monkeypatch.setattr(mod, "utc_now_naive", lambda: moment)

    def write_role(doc) -> None:
        folder.mkdir(parents=True, exist_ok=True)
        text = doc if isinstance(doc, (str, bytes)) else json.dumps(doc)
        path = folder / "server_role.json"
        (path.write_bytes if isinstance(text, bytes) else path.write_text)(text)

    yield SimpleNamespace(
        od=od,
        sy=sy,
        contract=contract,
        folder=folder,
        role_file=folder / "server_role.json",
        epoch_file=folder / "sync_epoch_v19.json",
        at=at,
        write_role=write_role,
    )
    contract.reset()


@pytest.fixture
def now():
    return datetime(2025, 3, 10, 12, 0, 0)


def minutes_ago(moment: datetime, minutes: float) -> datetime:
    return moment - timedelta(minutes=minutes)
