"""What the money-bound tests share: the bound, the database's refusal of a
value past it, and a clinic with one open invoice to write money to."""

from __future__ import annotations

import re
import uuid

from sqlalchemy import select

import app.models as M

BOUND = 10 ** 12
REFUSAL = re.compile(r"^invalid_financial_amount: (payment|invoiceitem|invoice)\.(amount|qty|unit_price|discount|qty \* unit_price)$")


def open_invoice(session, line: float = 10.0, paid: float = 5.0):
    """A new patient's open invoice with one line of `line` and a payment of
    `paid`, committed: (patient id, invoice id, payment id)."""
    patient = M.Patient(full_name="Salma", patient_uid=f"P-{uuid.uuid4().hex[:8]}")
    session.add(patient)
    session.commit()
    inv = M.Invoice(patient_id=patient.id, status="Open")
    session.add(inv)
    session.flush()
    session.add(M.InvoiceItem(invoice_id=inv.id, qty=1, unit_price=line))
    session.add(M.Payment(invoice_id=inv.id, patient_id=patient.id, amount=paid))
    session.commit()
    pay = session.scalars(select(M.Payment.id).where(M.Payment.invoice_id == inv.id)).one()
    return patient.id, inv.id, pay


def single_clinic_invoice(relay, session):
    """`open_invoice` on a single clinic (no sync role): (patient id, invoice id)."""
    relay.role("", "")
    pid, inv, _ = open_invoice(session)
    return pid, inv


def refused(session, write) -> bool:
    """Runs `write()` and commits. True when the database refused it (the
    refusal names the table and field; the session is rolled back), False
    when it was stored."""
    try:
        write()
        session.commit()
    except ValueError as exc:
        session.rollback()
        assert REFUSAL.match(str(exc)), str(exc)
        return True
    return False
