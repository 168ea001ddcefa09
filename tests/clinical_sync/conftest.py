"""Fixtures of the clinical sync tests."""

from __future__ import annotations

from types import SimpleNamespace

import pytest


@pytest.fixture
def relay(monkeypatch):
    """The module with a settable role state (``relay.role(...)``), the
    contract's scripts cleared and the runtime flags put back afterwards."""
    import app.clinical_sync_v15_contract as contract
    import app.services.chartrelay as cr
    import app.services.outpostdesk as od

    flags = dict(cr._RUNTIME_FLAGS)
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

    def guard(on=True):
        monkeypatch.setitem(cr._RUNTIME_FLAGS, "owner_write_guard_enabled", on)

    monkeypatch.setattr(od, "role_state", role_state)
    contract.reset()
    def calls(rule):
        return [kw for name, kw in contract.calls if name == rule]

    yield SimpleNamespace(cr=cr, contract=contract, role=role, fail_role=fail_role, guard=guard, calls=calls)
    contract.reset()
    cr._RUNTIME_FLAGS.clear()
    cr._RUNTIME_FLAGS.update(flags)



@pytest.fixture
def capture(relay, storage_root, monkeypatch):
    """Capture switched on for a branch server "BR1" (``capture.role(...)`` to
    change it), with the epoch file under a fresh storage root."""
    import app.services.switchyard as sy

    monkeypatch.setattr(sy, "_EPOCH_FILE", storage_root / "enterprise" / "sync_epoch_v19.json")
    monkeypatch.setitem(relay.cr._RUNTIME_FLAGS, "clinical_sync_enabled", True)
    relay.role("BRANCH", "BR1")
    return relay
