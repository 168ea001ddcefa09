"""Fixtures of the clinical sync tests."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

from ..relayfixture import engine_under_test


@pytest.fixture
def relay(monkeypatch):
    """The module with a settable role state (``relay.role(...)``), the
    contract's scripts cleared and the runtime flags put back afterwards."""
    import app.clinical_sync_v15_contract as contract
    import app.services.chartrelay as cr

    def guard(on=True):
        monkeypatch.setitem(cr._RUNTIME_FLAGS, "owner_write_guard_enabled", on)

    with engine_under_test(monkeypatch, cr, contract) as engine:
        yield SimpleNamespace(cr=cr, contract=contract, role=engine.role, fail_role=engine.fail_role, guard=guard,
                              calls=engine.calls)


@pytest.fixture
def capture(relay, storage_root, monkeypatch):
    """Capture switched on for a branch server "BR1" (``capture.role(...)`` to
    change it), with the epoch file under a fresh storage root."""
    import app.services.switchyard as sy

    monkeypatch.setattr(sy, "_EPOCH_FILE", storage_root / "enterprise" / "sync_epoch_v19.json")
    monkeypatch.setitem(relay.cr._RUNTIME_FLAGS, "clinical_sync_enabled", True)
    relay.role("BRANCH", "BR1")
    return relay
