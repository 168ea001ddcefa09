"""Fixtures of the financial sync tests."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

from ..relayfixture import engine_under_test


@pytest.fixture
def relay(monkeypatch):
    """The module with a settable role state (``relay.role(...)``), the
    contract's scripts cleared and the runtime flags put back afterwards.
    ``relay.flags(...)`` sets runtime flags for the test."""
    import app.financial_sync_v16_contract as contract
    import app.services.coinrelay as fr

    def flags(**values):
        fr._RUNTIME_FLAGS.update(values)

    with engine_under_test(monkeypatch, fr, contract) as engine:
        yield SimpleNamespace(fr=fr, contract=contract, role=engine.role, fail_role=engine.fail_role, flags=flags,
                              calls=engine.calls)


@pytest.fixture
def capturing(relay):
    """A branch server "B1" with financial capture on."""
    relay.role("BRANCH", "B1")
    relay.flags(financial_sync_enabled=True)
    return relay
