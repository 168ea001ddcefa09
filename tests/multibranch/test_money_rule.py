"""One money rule on both sides: what an invoice's lines, voids and exam-fee
carry give at the branch (the accounting core, its local balance row, the
dashboards) equals what main rebuilds from the branch's replicas."""

from __future__ import annotations

from datetime import datetime

import pytest
from sqlmodel import select

from app.models import Invoice, InvoiceItem, Patient, Payment, TreatmentPlanItem

from .moneyservers import money_flags_kept, money_server_setup  # noqa: F401 (fixtures)

KEYS = ("invoice_total", "payment_total", "balance")
VOIDED = datetime(2025, 1, 2, 3, 4)


def applied(deliveries):
    assert {d.outcome for d in deliveries} <= {"applied"}, [d for d in deliveries if d.outcome != "applied"]


def branch_figures(pair, uid):
    import app.services.coinrelay as coinrelay

    with pair.branch.session() as s:
        patient = s.exec(select(Patient).where(Patient.patient_uid == uid)).one()
        row = coinrelay._local_branch_patient_balance(s, patient, "BR1")
    return tuple(row[k] for k in KEYS)


def main_figures(pair, uid):
    import app.services.coinrelay as coinrelay

    with pair.main.session() as s:
        rows = {r["branch_code"]: r for r in coinrelay._foreign_branch_patient_balances(s, uid)}
    return tuple(rows["BR1"][k] for k in KEYS)


def paid_on(pair, invoice_id):
    """The receiving invoice's paid amount in both forms of the accounting core."""
    import app.services.tillcore as tillcore

    with pair.branch.session() as s:
        return tillcore.invoice_totals(s, invoice_id)["paid"], tillcore.invoice_totals_many(s, [invoice_id])[invoice_id]["paid"]


# ---- the exam-fee forms: a cancelled exam-fee invoice paid 50, replaced by a live one of 50

def _void_line(s, first):
    s.exec(select(InvoiceItem).where(InvoiceItem.invoice_id == first)).one().voided_at = VOIDED


def _linked_line_voided(s, first):
    plan = s.exec(select(TreatmentPlanItem.id)).one()
    s.add(InvoiceItem(invoice_id=first, qty=1, unit_price=0.0, treatment_plan_item_id=plan, voided_at=VOIDED))


def _linked_line(s, first):
    plan = s.exec(select(TreatmentPlanItem.id)).one()
    s.add(InvoiceItem(invoice_id=first, qty=1, unit_price=0.0, treatment_plan_item_id=plan))


def _paid(s, first):
    return s.exec(select(Payment).where(Payment.invoice_id == first)).one()


def _payment_voided(s, first):
    _paid(s, first).voided_at = VOIDED


def _payment_refunded(s, first):
    pay = _paid(s, first)
    pay.is_reversed = True
    s.add(Payment(invoice_id=first, amount=-50.0, is_reversal=True, original_payment_id=pay.id))


def _invoice_voided(s, first):
    s.get(Invoice, first).voided_at = VOIDED


def _nothing(s, first):
    pass


# (form, whether the 50 paid is carried to the live invoice)
EXAM_FEE_FORMS = [
    (_nothing, True),
    (_void_line, True),  # its one line voided: still an exam fee paid, billing no treatment
    (_linked_line_voided, True),  # a voided line bills nothing, its link neither
    (_linked_line, False),  # a live line bills a treatment: its payments stay there
    (_payment_voided, False),
    (_payment_refunded, False),
    (_invoice_voided, False),
]


@pytest.mark.parametrize("form, carried", EXAM_FEE_FORMS, ids=[f.__name__.strip("_") for f, _ in EXAM_FEE_FORMS])
def test_exam_fee_carry_is_one_rule(pair, form, carried):
    with pair.branch.session() as s:
        patient = Patient(name="Salma", patient_uid="P-1")
        s.add(patient)
        s.flush()
        first = Invoice(patient_id=patient.id, status="Open", notes="Auto exam fee: first visit")
        s.add_all([TreatmentPlanItem(patient_id=patient.id, name="filling", status="Done"), first])
        s.flush()
        s.add_all([InvoiceItem(invoice_id=first.id, qty=1, unit_price=50.0), Payment(invoice_id=first.id, amount=50.0)])
        s.commit()
        first_id = first.id
    applied(pair.exchange())
    with pair.branch.session() as s:
        form(s, first_id)
        s.commit()
    applied(pair.exchange())
    with pair.branch.session() as s:
        s.get(Invoice, first_id).status = "Cancelled"
        s.commit()
    with pair.branch.session() as s:
        pid = s.exec(select(Patient.id)).one()
        second = Invoice(patient_id=pid, status="Open", notes="Auto exam fee: replaced")
        s.add(second)
        s.flush()
        s.add(InvoiceItem(invoice_id=second.id, qty=1, unit_price=50.0))
        s.commit()
        second_id = second.id
    applied(pair.exchange())
    expected = (50.0, 50.0, 0.0) if carried else (50.0, 0.0, 50.0)
    assert branch_figures(pair, "P-1") == expected
    assert main_figures(pair, "P-1") == expected
    assert paid_on(pair, second_id) == (expected[1], expected[1])
    # both dashboards at the branch (the SQL one where the branch runs on PostgreSQL) count the 50 as
    # collected today unless it was voided or refunded, or its invoice voided
    collected = 50.0 if form not in (_payment_voided, _payment_refunded, _invoice_voided) else 0.0
    assert {f for figures in dashboards(pair) for f in figures} == {collected}


def dashboards(pair):
    """(collected today, this month) of each dashboard projection at the branch."""
    from app.services import carryglance, dayglance

    with pair.branch.session() as s:
        docs = [carryglance.build_portable_dashboard_summary(s)]
        if s.get_bind().dialect.name == "postgresql":
            docs.append(dayglance.build_postgres_dashboard_summary(s))
        return [(d["kpis"]["today_collections_total"], d["kpis"]["month_to_date_total"]) for d in docs]
