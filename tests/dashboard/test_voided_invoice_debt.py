"""A voided invoice counts in no patient figure, its lines and payments with
it: the debtors and creditors reports, the treatment summaries and the
portable dashboard agree with the branch balance and the PostgreSQL
dashboard, which leave it out."""

from __future__ import annotations

from datetime import datetime

import pytest

import app.models as M
from app.services import carryglance, coinrelay, dayglance, ledgerlens

from tests.parents import patient_row

VOIDED = datetime(2025, 1, 2, 3, 4)


# (the voided invoice's notes, its line, its payment); a live invoice of 70 sits beside it
@pytest.mark.parametrize("notes, line, paid", [
    ("treatment", 100.0, 0.0),
    ("treatment", 100.0, 130.0),
    ("Auto exam fee: visit", 50.0, 0.0),
    ("Auto exam fee: visit", 50.0, 120.0),
], ids=["unpaid", "overpaid", "exam_fee", "exam_fee_overpaid"])
def test_a_voided_invoice_counts_in_no_patient_figure(db_url, session, notes, line, paid):
    pid = patient_row(session, 1)
    voided = M.Invoice(patient_id=pid, status="Open", notes=notes, voided_at=VOIDED)
    live = M.Invoice(patient_id=pid, status="Open", notes="treatment")
    session.add_all([voided, live])
    session.flush()
    session.add_all([M.InvoiceItem(invoice_id=voided.id, qty=1.0, unit_price=line),
                     M.InvoiceItem(invoice_id=live.id, qty=1.0, unit_price=70.0)])
    if paid:
        session.add(M.Payment(invoice_id=voided.id, patient_id=pid, amount=paid, method="Cash"))
    session.commit()

    balance = coinrelay._local_branch_patient_balance(session, session.get(M.Patient, pid), "BR1")
    assert (balance["debt"], balance["credit"]) == (70.0, 0.0)
    summary = ledgerlens.treatment_summary(pid, session=session)
    doc = carryglance.build_portable_dashboard_summary(session)
    figures = {
        "debtors": [r["debt"] for r in ledgerlens.report_debtors(session=session)],
        "creditors": [r["credit"] for r in ledgerlens.report_creditors(session=session)],
        "summary": (summary["paid"], summary["debt"]),
        "portable": (doc["kpis"]["outstanding_debt_total"], doc["kpis"]["outstanding_credit_total"]),
    }
    expected = {"debtors": [70.0], "creditors": [], "summary": (0.0, 70.0), "portable": (70.0, 0.0)}
    if db_url.startswith("postgresql"):
        pg = dayglance._balances_summary(session)
        figures["postgres"] = (pg["debt_total"], pg["credit_total"])
        expected["postgres"] = (70.0, 0)
    assert figures == expected
