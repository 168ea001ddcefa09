"""Generated money pictures of several patients (exam fees and other
invoices, open, paid, cancelled or voided; lines linked, unlinked or voided;
payments kept, refunded, voided, with unset flags, refunds themselves
reversed): every debtor figure (the debtors report, the dashboard's balance
rows) equals the count the invoice totals give, patient by patient."""

from __future__ import annotations

import itertools
from datetime import date, datetime, timedelta

from hypothesis import HealthCheck, given, settings, strategies as S

import app.models as M
from app.services import dayglance, ledgerlens, tillcore

from ..stateful import budget

VOIDED = datetime(2025, 1, 2, 3, 4)
NOTES = ["Auto exam fee: visit", "Auto exam fee:", "auto exam fee: visit", " Auto exam fee: x", "treatment", None]
STATUSES = ["Open", "Paid", "Unpaid", "Cancelled", "cancelled"]

line = S.tuples(S.integers(0, 9000), S.sampled_from([1, 2]), S.sampled_from(["none", "plan", "zero", "negative"]), S.booleans())
payment = S.tuples(S.integers(-900, 9000), S.sampled_from(["kept", "refunded", "voided", "refund reversed", "unset flags"]),
                   S.sampled_from([None, date(2026, 1, 3), date(2026, 2, 1)]))
invoice = S.fixed_dictionaries({
    "notes": S.sampled_from(NOTES), "status": S.sampled_from(STATUSES), "voided": S.booleans(),
    "lines": S.lists(line, max_size=2), "payments": S.lists(payment, max_size=2)})
patients = S.lists(S.tuples(S.booleans(), S.lists(invoice, min_size=1, max_size=4)), min_size=1, max_size=3)

_serial = itertools.count()


def write_patient(session, archived, invoices):
    n = next(_serial)
    patient = M.Patient(full_name=f"Generated {n}", is_archived=archived)
    session.add(patient)
    session.flush()
    plan = M.TreatmentPlanItem(patient_id=patient.id, title="Filling", status="Planned", suggested_price=0.0)
    session.add(plan)
    session.flush()
    clock = datetime(2026, 1, 1) + timedelta(hours=n)
    ids = []
    for k, doc in enumerate(invoices):
        inv = M.Invoice(patient_id=patient.id, status=doc["status"], notes=doc["notes"],
                        created_at=clock + timedelta(minutes=k), voided_at=VOIDED if doc["voided"] else None)
        session.add(inv)
        session.flush()
        ids.append(inv.id)
        for cents, qty, link, voided in doc["lines"]:
            # a line naming item 0 bills no treatment by the money engine; the
            # dashboards' charges read any set id as a link, so only a
            # cancelled invoice (no charge anywhere) holds one here
            tpi = {"none": None, "plan": plan.id, "zero": 0 if doc["status"] == "Cancelled" else None, "negative": -1}[link]
            session.add(M.InvoiceItem(invoice_id=inv.id, qty=qty, unit_price=cents / 100, treatment_plan_item_id=tpi,
                                      voided_at=VOIDED if voided else None))
        for cents, kind, day in doc["payments"]:
            pay = M.Payment(invoice_id=inv.id, patient_id=patient.id, amount=cents / 100, method="Cash",
                            payment_date=day, voided_at=VOIDED if kind == "voided" else None)
            if kind == "unset flags":
                pay.is_reversal = pay.is_reversed = None
            session.add(pay)
            session.flush()
            if kind in ("refunded", "refund reversed"):
                pay.is_reversed = True
                session.add(M.Payment(invoice_id=inv.id, patient_id=patient.id, amount=-cents / 100, method="Cash",
                                      is_reversal=True, is_reversed=kind == "refund reversed",
                                      original_payment_id=pay.id))
    session.commit()
    return patient.id, ids


def counted_debt(session, invoice_ids):
    """The patient's debt by the invoice totals: the live invoices that bill
    no treatment against all that the live invoices were paid (carried
    exam-fee money included)."""
    totals = tillcore.invoice_totals_many(session, invoice_ids)
    charged = paid = 0
    for inv_id in invoice_ids:
        inv = session.get(M.Invoice, inv_id)
        if inv.status == "Cancelled" or inv.voided_at is not None:
            continue
        lines = [i for i in session.query(M.InvoiceItem).filter_by(invoice_id=inv_id) if i.voided_at is None]
        if lines and all(i.treatment_plan_item_id in (None, 0) for i in lines):
            charged += round(totals[inv_id]["total"] * 100)
        paid += round(totals[inv_id]["paid"] * 100)
        assert totals[inv_id] == tillcore.invoice_totals(session, inv_id), inv_id
    return max(charged - paid, 0)


@given(patients)
@settings(budget(ci=40, local=1500), suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
          deadline=None)
def test_every_debtor_figure_is_the_invoice_totals_count(db_url, session, patients):
    written = [write_patient(session, archived, invoices) for archived, invoices in patients]
    def figures(rows):
        return {r["patient_id"]: (round(r["debt"] * 100), round(r["paid"] * 100), r["last_payment"] or "") for r in rows}

    sides = {"report_debtors": figures(ledgerlens.report_debtors(session=session))}
    if db_url.startswith("postgresql"):
        sides["balances"] = figures(dayglance._balances_summary(session)["debtors"])
    for pid, ids in written:
        owed = counted_debt(session, ids)
        assert {side: rows.get(pid, (0,))[0] for side, rows in sides.items()} == {side: owed for side in sides}, (pid, ids)
        # what the debtor rows say was paid and when, alike on both sides
        assert len({rows.get(pid) for rows in sides.values()}) == 1, (pid, sides)
