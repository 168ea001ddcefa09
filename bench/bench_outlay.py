"""Treatment-linked expenses: posting and reversal against plain Python
renditions of the same work, measured in the same run on one SQLite file.

  recompute   recompute_linked_expense_posting over 400 done items, each with
              one invoice line, two payments and two linked expenses (flush
              only, rolled back after each round)
  reverse     reverse_linked_expense_delete of 100 linked expenses, each item
              on its own invoice with three payments (commit off, rolled back)

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_outlay.py
"""

from __future__ import annotations

import os
import tempfile
from datetime import date

os.environ.setdefault("DATABASE_URL", f"sqlite:///{tempfile.gettempdir()}/bench-outlay-unused.db")

from sqlmodel import Session, SQLModel, select  # noqa: E402

import app.models as m  # noqa: E402
from app.clockkit import utc_now_naive  # noqa: E402
from app.db import create_engine_for_url  # noqa: E402
from app.services import ledgerlens, outlaybooker, outlaywatch, tillcore  # noqa: E402
from benchlib import paired, scratch_folder, report  # noqa: E402


# ---------------------------------------------------------------- renditions

def py_latest_from_rows(payments):
    latest = ""
    for row in payments:
        eff = ledgerlens._payment_date_from_values(getattr(row, "payment_date", ""), getattr(row, "created_at", None))
        if eff and eff > latest:
            latest = eff
    return latest or None


def py_latest_for_item(session, item_id):
    lines = session.exec(select(m.InvoiceItem).where(m.InvoiceItem.treatment_plan_item_id == item_id)).all()
    ids = [int(li.invoice_id) for li in lines if li.invoice_id]
    if not ids:
        return None
    pays = session.exec(select(m.Payment).where(m.Payment.invoice_id.in_(ids))).all()
    return py_latest_from_rows([p for p in pays if tillcore._counts_toward_invoice_paid(p)])


def py_recompute(session, patient_id=None, item_id=None, *, commit=True):
    stmt = select(m.Expense).where(m.Expense.related_treatment_plan_item_id.is_not(None))
    if int(patient_id or 0):
        stmt = stmt.where(m.Expense.related_patient_id == int(patient_id))
    if int(item_id or 0):
        stmt = stmt.where(m.Expense.related_treatment_plan_item_id == int(item_id))
    rows = session.exec(stmt).all()
    if not rows:
        return False
    linked = sorted({int(e.related_treatment_plan_item_id or 0) for e in rows} - {0})
    linked = [i for i in linked if i > 0]
    if not linked:
        return False
    items = {int(i.id): i for i in session.exec(select(m.TreatmentPlanItem).where(m.TreatmentPlanItem.id.in_(linked)))
             if i.id}
    billing = tillcore.treatment_billing_totals_many(session, linked)
    latest = {i: py_latest_for_item(session, i) for i in linked}
    dirty = False
    for e in rows:
        link = int(e.related_treatment_plan_item_id or 0)
        if link <= 0:
            continue
        item = items.get(link)
        target = e.date or ""
        post = False
        if item is not None:
            target = item.date or target
            if str(item.status or "").strip() == "Done":
                snap = billing.get(link) or {}
                paid = max(0.0, float(snap.get("billing_paid") or 0.0))
                amount = float(e.amount or 0.0)
                post = amount > 1e-06 and paid + 1e-06 >= amount
                if post and latest.get(link):
                    target = latest[link]
        changed = False
        if bool(getattr(e, "include_in_clinic_total", True)) != post:
            e.include_in_clinic_total = post
            changed = True
        if target and target != (e.date or ""):
            e.date = target
            changed = True
        if changed:
            e.updated_at = utc_now_naive()
            dirty = True
    if dirty:
        session.commit() if commit else session.flush()
    return dirty


def py_reverse_payments(session, invoice_id, actor_id, reason=""):
    created = []
    for p in session.exec(select(m.Payment).where(m.Payment.invoice_id == invoice_id).order_by(m.Payment.id)).all():
        pid, amount = int(p.id or 0), float(p.amount or 0.0)
        if pid <= 0 or amount <= 0 or bool(p.is_reversal):
            continue
        live = session.exec(select(m.Payment).where(m.Payment.original_payment_id == pid,
                                                    m.Payment.is_reversal.is_(True),
                                                    m.Payment.is_reversed.is_not(True)).limit(1)).first()
        if live is not None:
            continue
        note = f"Refund for linked expense reversal #{pid}" + (f" — {reason}" if reason else "")
        row = m.Payment(invoice_id=int(p.invoice_id), amount=-amount, method=p.method or "Cash", note=note,
                        received_by_user_id=actor_id, is_reversal=True, original_payment_id=pid)
        session.add(row)
        p.is_reversed, p.reversed_at, p.reversed_by_user_id = True, utc_now_naive(), actor_id
        p.reversed_reason = reason or "Linked expense reversal"
        session.add(p)
        session.flush()
        created.append(int(row.id))
    inv = session.get(m.Invoice, invoice_id)
    if inv is not None:
        tillcore.set_invoice_status_from_totals(session, inv, tillcore.invoice_totals(session, inv.id), commit=False)
    return created


def py_reverse(session, expense, actor_id, *, reason="", commit=True):
    item_id = int(getattr(expense, "related_treatment_plan_item_id", 0) or 0)
    if item_id <= 0:
        session.delete(expense)
        session.flush()
        return {"ok": True, "mode": "direct", "reversal_ids": []}
    tillcore.lock_treatment_billing_item(session, item_id)
    item = session.get(m.TreatmentPlanItem, item_id)
    lines = session.exec(select(m.InvoiceItem).where(m.InvoiceItem.treatment_plan_item_id == item_id)).all()
    ids = sorted({int(li.invoice_id) for li in lines if li.invoice_id})
    for iid in ids:
        for li in session.exec(select(m.InvoiceItem).where(m.InvoiceItem.invoice_id == iid)):
            if int(li.treatment_plan_item_id or 0) != item_id:
                raise ValueError("shared")
    reversal_ids = []
    for iid in ids:
        reversal_ids += py_reverse_payments(session, iid, actor_id, reason=reason)
    for li in lines:
        session.delete(li)
    session.flush()
    for iid in ids:
        inv = session.get(m.Invoice, iid)
        if inv is None:
            continue
        if not session.exec(select(m.InvoiceItem).where(m.InvoiceItem.invoice_id == iid)).all():
            inv.status = "Cancelled"
            notes = (inv.notes or "").strip()
            if "[Linked expense reversal]" not in notes:
                inv.notes = f"{notes} [Linked expense reversal]".strip()
            session.add(inv)
    item.status, item.executed_final_price, item.updated_at = "Planned", None, utc_now_naive()
    session.add(item)
    session.delete(expense)
    session.flush()
    py_recompute(session, item_id=item_id, commit=False)
    session.flush()
    return {"ok": True, "mode": "cascade-linked-treatment-reversal", "reversal_ids": reversal_ids,
            "treatment_item_id": item_id}


# ---------------------------------------------------------------- data

def fill(session, n_items, expenses_per_item, payments_per_item):
    for k in range(n_items):
        item = m.TreatmentPlanItem(patient_id=1 + k % 7, status="Done", date="2024-01-10")
        session.add(item)
        session.flush()
        inv = m.Invoice(patient_id=item.patient_id, status="Paid")
        session.add(inv)
        session.flush()
        session.add(m.InvoiceItem(invoice_id=inv.id, treatment_plan_item_id=item.id, qty=1, unit_price=100.0))
        for j in range(payments_per_item):
            session.add(m.Payment(invoice_id=inv.id, amount=100.0 / payments_per_item, method="Cash",
                                  payment_date=date(2024, 2, 1 + (j + k) % 27)))
        for j in range(expenses_per_item):
            session.add(m.Expense(amount=40.0 + j, related_treatment_plan_item_id=item.id,
                                  related_patient_id=item.patient_id, date="2023-12-31",
                                  include_in_clinic_total=bool(j % 2)))
    session.commit()


def main():
    folder = scratch_folder("bench-outlay-")
    engine = create_engine_for_url(f"sqlite:///{folder}/bench.db")
    SQLModel.metadata.create_all(engine)
    with Session(engine) as s:
        fill(s, 400, 2, 2)

    def recompute(fn):
        def run():
            with Session(engine) as s:
                assert fn(s, commit=False) is True
                s.rollback()
        return run

    def reverse(fn):
        def run():
            with Session(engine) as s:
                for e in s.exec(select(m.Expense).order_by(m.Expense.id).limit(200)).all()[::2]:
                    fn(s, e, 1, reason="bench", commit=False)
                s.rollback()
        return run

    for name, ours, theirs in [
        ("recompute_linked_expense_posting, 800 expenses", recompute(outlaybooker.recompute_linked_expense_posting), recompute(py_recompute)),
        ("reverse_linked_expense_delete x 100", reverse(outlaywatch.reverse_linked_expense_delete), reverse(py_reverse)),
    ]:
        ours()
        theirs()
        a, b = paired(ours, theirs)
        report(name, a, b, goal=1.0)
    engine.dispose()


if __name__ == "__main__":
    main()
