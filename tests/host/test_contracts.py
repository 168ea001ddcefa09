"""The host stand-in's scripted contracts keep no call unless asked: a server
that answers ten thousand inbound events must not keep twenty thousand
entries."""

from __future__ import annotations

import importlib

import pytest

BRANCH_CODE = ("normalize_branch_code", "value", " giza ")
CONTRACTS = [("app.clinical_sync_v15_contract", BRANCH_CODE), ("app.financial_sync_v16_contract", BRANCH_CODE),
             ("app.attachment_sync_v17_contract", BRANCH_CODE), ("app.enterprise_admin_v18_contract", BRANCH_CODE),
             ("app.sync_v19_contract", ("normalize_phase", "phase", "live"))]


@pytest.mark.parametrize("name, rule", CONTRACTS)
def test_calls_are_kept_only_while_recording(name, rule):
    contract = importlib.import_module(name)
    rule_name, param, value = rule
    call = getattr(contract, rule_name)
    contract.reset()
    try:
        for _ in range(1000):
            call(value)
        assert contract.calls == []
        contract.record()
        call(value)
        assert contract.calls == [(rule_name, {param: value})]
        contract.reset()
        call(value)
        assert contract.calls == []
    finally:
        contract.reset()
