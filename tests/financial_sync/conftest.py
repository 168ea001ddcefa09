"""Fixtures of the financial sync tests."""

from __future__ import annotations

from types import SimpleNamespace

import pytest


@pytest.fixture
def relay(monkeypatch):
    """The module with a settable role state (``relay.role(...)``), the
    contract's scripts cleared and the runtime flags put back afterwards.
    ``relay.flags(...)`` sets runtime flags for the test."""
    import app.financial_sync_v16_contract as contract
    import app.services.coinrelay as fr
    import app.services.outpostdesk as od

    saved = dict(fr._RUNTIME_FLAGS)
    state = {"value": {"role_selected": False, "role": "", "branch_code": ""}}

    def role_state():
        value = state["value"]
        if isinstance(value, BaseException):
            raise value
        return dict(value)

    def role(role_word="", branch_code="", selected=True):
        state["value"] = {"role_selected": selected, "role": role_word, "branch_code": branch_code}

    def fail_role(error=OSError("role file unreadable")):
        state["value"] = error

    def flags(**values):
        fr._RUNTIME_FLAGS.update(values)

    def calls(rule):
        return [kw for name, kw in contract.calls if name == rule]

    monkeypatch.setattr(od, "role_state", role_state)
    contract.reset()
    yield SimpleNamespace(fr=fr, contract=contract, role=role, fail_role=fail_role, flags=flags, calls=calls)
    contract.reset()
    fr._RUNTIME_FLAGS.clear()
    fr._RUNTIME_FLAGS.update(saved)


@pytest.fixture
def capturing(relay):
    """A branch server "B1" with financial capture on."""
    relay.role("BRANCH", "B1")
    relay.flags(financial_sync_enabled=True)
    return relay
