"""Two sessions adding money to one invoice at once on PostgreSQL: each
session's lines or payments pass alone, together they sum past 10^12. The
second session's check waits for the first (the wait shows in pg_locks) and
then refuses, so the invoice's totals stay bounded."""

from __future__ import annotations

import uuid

import pytest
from sqlmodel import Session

import app.models as M
from app.services import tillcore

from ..lockwaits import Worker, wait_for_waiter

BOUND = 10 ** 12


def _line(inv, pid):
    return M.InvoiceItem(invoice_id=inv, qty=1, unit_price=6e11)


def _payment(inv, pid):
    return M.Payment(invoice_id=inv, patient_id=pid, amount=6e11)


@pytest.mark.parametrize("row", [_line, _payment], ids=["lines", "payments"])
def test_money_added_by_two_sessions_is_judged_together(relay, pg_engine, row):
    relay.role("", "")
    with Session(pg_engine) as setup:
        patient = M.Patient(full_name="Salma", patient_uid=f"P-{uuid.uuid4().hex[:8]}")
        setup.add(patient)
        setup.commit()
        inv = M.Invoice(patient_id=patient.id, status="Open")
        setup.add(inv)
        setup.commit()
        pid, inv_id = patient.id, inv.id

    first = Session(pg_engine)
    try:
        first.add(row(inv_id, pid))
        first.flush()  # passes: 6e11 on the invoice

        def second():
            with Session(pg_engine) as s:
                s.add(row(inv_id, pid))
                s.commit()

        worker = Worker(second)
        worker.start()
        wait_for_waiter(pg_engine)
        first.commit()
        with pytest.raises(ValueError, match="^invalid_financial_amount$"):
            worker.outcome()
    finally:
        first.close()
    with Session(pg_engine) as check:
        totals = tillcore.invoice_totals(check, inv_id)
        assert max(abs(totals[k]) for k in ("subtotal", "total", "paid")) == 6e11, totals
