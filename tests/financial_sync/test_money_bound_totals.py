"""Money past the 10^12 bound may not reach the store by any write of the
session: summed over an invoice's lines or payments, or written by the ORM's
bulk forms that pass no flush."""

from __future__ import annotations

import uuid

import pytest
from sqlalchemy import insert, update

import app.models as M
from app.services import tillcore

BOUND = 10 ** 12


def _invoice(relay, session):
    relay.role("", "")
    patient = M.Patient(full_name="Salma", patient_uid=f"P-{uuid.uuid4().hex[:8]}")
    session.add(patient)
    session.commit()
    inv = M.Invoice(patient_id=patient.id, status="Open")
    session.add(inv)
    session.flush()
    session.add(M.InvoiceItem(invoice_id=inv.id, qty=1, unit_price=10.0))
    session.add(M.Payment(invoice_id=inv.id, patient_id=patient.id, amount=5.0))
    session.commit()
    return patient.id, inv.id


WRITES = {
    "lines_summed": lambda s, p, i: s.add_all([M.InvoiceItem(invoice_id=i, qty=1, unit_price=float(BOUND)) for _ in range(3)]),
    "payments_summed": lambda s, p, i: s.add_all([M.Payment(invoice_id=i, patient_id=p, amount=float(BOUND)) for _ in range(3)]),
    "orm_update": lambda s, p, i: s.execute(update(M.Payment).values(amount=1e13)),
    "orm_insert": lambda s, p, i: s.execute(insert(M.Payment).values(invoice_id=i, patient_id=p, amount=1e13)),
    "bulk_insert_mappings": lambda s, p, i: s.bulk_insert_mappings(M.Payment, [{"invoice_id": i, "patient_id": p, "amount": 1e13}]),
    "bulk_save_objects": lambda s, p, i: s.bulk_save_objects([M.Payment(invoice_id=i, patient_id=p, amount=1e13)]),
}


@pytest.mark.parametrize("write", list(WRITES))
def test_no_write_stores_money_past_the_bound(relay, session, write):
    pid, inv = _invoice(relay, session)
    try:
        WRITES[write](session, pid, inv)
        session.commit()
    except ValueError as exc:
        session.rollback()
        assert str(exc) == "invalid_financial_amount"
    totals = tillcore.invoice_totals(session, inv)
    assert all(abs(v) <= BOUND for v in totals.values()), totals
