"""A session whose change capture is off (as a partial restore's is) still holds money to the 10^12 bound: a restored document's payment
of 10^13 or Infinity is refused as a typed one is, and the restore writes
nothing, so every figure stays finite and every dashboard can be served."""

from __future__ import annotations

import json

import pytest
from sqlalchemy import select

import app.models as M
from app.services import carryglance, tillcore

from .moneybound import open_invoice

ROLES = [("", "", False), ("BRANCH", "B1", True), ("MAIN", "MAIN", True)]
ROLE_IDS = ["single_clinic", "branch", "main"]


@pytest.fixture(autouse=True)
def _restore_secret(monkeypatch):
    import app.settings

    monkeypatch.setattr(app.settings.settings, "JWT_SECRET", "bound-test-secret")


def _invoice(relay, session, role):
    relay.role(role[0], role[1])
    relay.flags(financial_sync_enabled=role[2])
    pid, inv, _ = open_invoice(session, line=100.0, paid=40.0)
    return pid, inv


def _figures_served(session, inv):
    totals = tillcore.invoice_totals(session, inv)
    assert totals["paid"] == 40.0 and totals["balance"] == 60.0, totals
    json.dumps(carryglance.build_portable_dashboard_summary(session), allow_nan=False, default=str)


@pytest.mark.parametrize("amount", [1e13, float("inf"), "Infinity", -1e13], ids=repr)
@pytest.mark.parametrize("role", ROLES, ids=ROLE_IDS)
def test_a_restored_payment_past_the_bound_is_refused(relay, session, role, amount):
    import app.services.strongroom as sr

    pid, inv = _invoice(relay, session, role)
    doc = {"section": "payments", "tables": {"payments": [
        {"id": 900, "invoice_id": inv, "patient_id": pid, "amount": amount, "method": "cash"}]}}
    with pytest.raises(ValueError, match=r"^invalid_financial_amount: payment\.amount$"):
        sr.restore_partial_json_backup(session, doc, "payments")
    session.rollback()
    assert session.get(M.Payment, 900) is None
    _figures_served(session, inv)


@pytest.mark.parametrize("role", ROLES, ids=ROLE_IDS)
def test_a_session_with_capture_off_is_bounded(relay, session, role):
    key = "quorvel_v16_capture_suppressed"
    pid, inv = _invoice(relay, session, role)
    session.info[key] = True
    try:
        session.add(M.Payment(invoice_id=inv, patient_id=pid, amount=1e13))
        with pytest.raises(ValueError, match=r"^invalid_financial_amount: payment\.amount$"):
            session.commit()
        session.rollback()
        session.scalars(select(M.Payment).where(M.Payment.invoice_id == inv)).one().amount = 1e13
        with pytest.raises(ValueError, match=r"^invalid_financial_amount: payment\.amount$"):
            session.commit()
        session.rollback()
    finally:
        session.info.pop(key, None)
    _figures_served(session, inv)
