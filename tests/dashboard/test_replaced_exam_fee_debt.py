"""A paid exam fee whose invoice was cancelled and replaced carries its
payment to the replacing invoice: the accounting core shows the patient owing
nothing, and so must every debtor figure (the debtors report, the
dashboard's outstanding debt and debtors, the balance summary). What the core
does not carry (a refunded payment, a voided one, a source that bills a
treatment, no live exam fee to receive it) stays owed on every side too."""

from __future__ import annotations

from datetime import datetime

import pytest

import app.models as M
from app.services import carryglance, dayglance, ledgerlens, tillcore

from tests.parents import patient_row

VOIDED = datetime(2025, 1, 2, 3, 4)

# (case, the source's lines as (linked, voided), how its payment of 50 ends,
#  the replacing invoice's notes, what the patient owes)
CASES = [
    ("replaced", [(False, False)], "kept", "Auto exam fee: replaced", 0.0),
    ("replaced, a voided linked line", [(False, False), (True, True)], "kept", "Auto exam fee: replaced", 0.0),
    ("only line voided", [(False, True)], "kept", "Auto exam fee: replaced", 0.0),
    ("refunded", [(False, False)], "reversed", "Auto exam fee: replaced", 50.0),
    ("payment voided", [(False, False)], "voided", "Auto exam fee: replaced", 50.0),
    ("source bills a treatment", [(True, False)], "kept", "Auto exam fee: replaced", 50.0),
    ("no live exam fee receives", [(False, False)], "kept", "treatment", 50.0),
]


def debtor_figures(db_url, session):
    doc = carryglance.build_portable_dashboard_summary(session)
    figures = {"report_debtors": sum(r["debt"] for r in ledgerlens.report_debtors(session=session)),
               "portable_debt": doc["kpis"]["outstanding_debt_total"]}
    if db_url.startswith("postgresql"):
        figures["balances_debt_total"] = dayglance._balances_summary(session)["debt_total"]
        figures["dashboard_debt"] = dayglance.build_postgres_dashboard_summary(session)["kpis"]["outstanding_debt_total"]
    return figures


@pytest.mark.parametrize("case, lines, ending, notes, owed", CASES, ids=[c[0] for c in CASES])
def test_a_replaced_exam_fee_is_owed_as_the_invoice_totals_carry_it(db_url, session, case, lines, ending, notes, owed):
    pid = patient_row(session, 1)
    plan = M.TreatmentPlanItem(patient_id=pid, title="Filling", status="Planned", suggested_price=0.0)
    first = M.Invoice(patient_id=pid, status="Paid", notes="Auto exam fee: visit")
    session.add_all([plan, first])
    session.flush()
    for linked, voided in lines:
        session.add(M.InvoiceItem(invoice_id=first.id, qty=1.0, unit_price=50.0, voided_at=VOIDED if voided else None,
                                  treatment_plan_item_id=plan.id if linked else None))
    pay = M.Payment(invoice_id=first.id, patient_id=pid, amount=50.0, method="Cash")
    session.add(pay)
    session.commit()
    if ending == "reversed":
        pay.is_reversed = True
        session.add(M.Payment(invoice_id=first.id, patient_id=pid, amount=-50.0, method="Cash", is_reversal=True,
                              original_payment_id=pay.id))
    elif ending == "voided":
        pay.voided_at = VOIDED
    first.status = "Cancelled"
    second = M.Invoice(patient_id=pid, status="Open", notes=notes)
    session.add(second)
    session.flush()
    session.add(M.InvoiceItem(invoice_id=second.id, qty=1.0, unit_price=50.0))
    session.commit()
    assert tillcore.invoice_totals(session, second.id)["balance"] == owed

    figures = debtor_figures(db_url, session)
    assert figures == {k: owed for k in figures}
    listed = [r["patient_id"] for r in ledgerlens.report_debtors(session=session)]
    assert listed == ([pid] if owed else [])
