"""A paid exam fee whose invoice was cancelled and replaced carries its
payment to the replacing invoice: the accounting core shows the patient owing
nothing, and so must every debtor figure (the debtors report, the
dashboard's outstanding debt and debtors, the balance summary)."""

from __future__ import annotations

import pytest

import app.models as M
from app.services import carryglance, dayglance, ledgerlens, tillcore

from tests.parents import patient_row


@pytest.mark.xfail(strict=True, reason="the debtor side counts only the payments of invoices not cancelled, "
                                       "so a carried exam-fee payment leaves the replacing invoice owed")
def test_a_replaced_paid_exam_fee_is_owed_nowhere(db_url, session):
    pid = patient_row(session, 1)
    first = M.Invoice(patient_id=pid, status="Paid", notes="Auto exam fee: visit")
    session.add(first)
    session.flush()
    session.add_all([M.InvoiceItem(invoice_id=first.id, qty=1.0, unit_price=50.0),
                     M.Payment(invoice_id=first.id, patient_id=pid, amount=50.0, method="Cash")])
    session.commit()
    first.status = "Cancelled"
    second = M.Invoice(patient_id=pid, status="Open", notes="Auto exam fee: replaced")
    session.add(second)
    session.flush()
    session.add(M.InvoiceItem(invoice_id=second.id, qty=1.0, unit_price=50.0))
    session.commit()
    assert tillcore.invoice_totals(session, second.id)["balance"] == 0.0

    figures = {"report_debtors": [r["debt"] for r in ledgerlens.report_debtors(session=session)]}
    doc = carryglance.build_portable_dashboard_summary(session)
    figures["portable_debt"] = doc["kpis"]["outstanding_debt_total"]
    figures["portable_debtors"] = doc["reports"]["debtors"]["count"]
    if db_url.startswith("postgresql"):
        summary = dayglance._balances_summary(session)
        figures["balances_debtors"] = [r["debt"] for r in summary["debtors"]]
        figures["balances_debt_total"] = summary["debt_total"]
    expected = {k: [] if isinstance(v, list) else 0 for k, v in figures.items()}
    assert figures == expected
