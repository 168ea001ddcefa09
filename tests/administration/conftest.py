"""Fixtures of the administration read layer tests."""

from __future__ import annotations

from datetime import datetime
from types import SimpleNamespace

import pytest

NOW = datetime(2026, 3, 10, 12, 0, 0)


@pytest.fixture
def admin(monkeypatch):
    """The module with a settable role state (``admin.role(...)``), a fixed
    clock (``admin.now``) and the contract's scripts cleared, its calls recorded."""
    import app.enterprise_admin_v18_contract as contract
    import app.services.chainsteward as cs
    import app.services.outpostdesk as od

    state = {"value": {"role_selected": False, "role": "", "branch_code": "", "branch_name": ""}}

    def role(role_word="", branch_code="", branch_name=""):
        state["value"] = {"role_selected": bool(role_word), "role": role_word, "branch_code": branch_code,
                          "branch_name": branch_name}

    monkeypatch.setattr(od, "role_state", lambda: dict(state["value"]))
    monkeypatch.setattr(cs, "utc_now_naive", lambda: NOW)
    contract.reset()
    contract.record()
    yield SimpleNamespace(cs=cs, contract=contract, role=role, now=NOW)
    contract.reset()


def add(session, *rows):
    for row in rows:
        session.add(row)
    session.flush()
    return rows[0] if len(rows) == 1 else rows
