"""Money past the 10^12 bound may not reach the store by any write of the
session, the ORM's statement and bulk forms that pass no flush included: the
database refuses each value past it, naming its table and field. A sum of
bounded rows is finite and is taken as it comes (lines or payments added,
changed, moved or deleted), whatever its size; the lines or payments of one
invoice arriving from another branch are still held to a bounded sum."""

from __future__ import annotations

import math

import pytest
from sqlalchemy import insert, select, update

import app.models as M
from app.services import tillcore

from ..relayfixture import branch_row
from .moneybound import BOUND, refused
from .moneybound import single_clinic_invoice as _invoice


WRITES = {
    "lines_summed": lambda s, p, i: s.add_all([M.InvoiceItem(invoice_id=i, qty=1, unit_price=float(BOUND)) for _ in range(3)]),
    "payments_summed": lambda s, p, i: s.add_all([M.Payment(invoice_id=i, patient_id=p, amount=float(BOUND)) for _ in range(3)]),
    "orm_update": lambda s, p, i: s.execute(update(M.Payment).values(amount=1e13)),
    "orm_insert": lambda s, p, i: s.execute(insert(M.Payment).values(invoice_id=i, patient_id=p, amount=1e13)),
    "orm_insert_from_select": lambda s, p, i: s.execute(insert(M.InvoiceItem).from_select(
        ["invoice_id", "qty", "unit_price"], select(M.InvoiceItem.invoice_id, M.InvoiceItem.qty, M.InvoiceItem.unit_price * 1e12))),
    "orm_update_by_expression": lambda s, p, i: s.execute(update(M.Payment).values(amount=M.Payment.amount * 1e12)),
    "bulk_insert_mappings": lambda s, p, i: s.bulk_insert_mappings(M.Payment, [{"invoice_id": i, "patient_id": p, "amount": 1e13}]),
    "bulk_save_objects": lambda s, p, i: s.bulk_save_objects([M.Payment(invoice_id=i, patient_id=p, amount=1e13)]),
    "orm_update_payments_summed": lambda s, p, i: (
        _stored(s, M.Payment(invoice_id=i, patient_id=p, amount=5.0)),
        s.execute(update(M.Payment).where(M.Payment.invoice_id == i).values(amount=6e11))),
    "bulk_update_summed": lambda s, p, i: (
        _stored(s, M.InvoiceItem(invoice_id=i, qty=1, unit_price=5.0)),
        s.bulk_update_mappings(M.InvoiceItem, [{"id": r.id, "unit_price": 6e11} for r in _lines(s, i)])),
    "payment_edited_summed": lambda s, p, i: (
        _stored(s, M.Payment(invoice_id=i, patient_id=p, amount=6e11)),
        setattr(s.scalars(select(M.Payment).where(M.Payment.amount == 5.0)).one(), "amount", 6e11)),
    "line_edited_summed": lambda s, p, i: (
        _stored(s, M.InvoiceItem(invoice_id=i, qty=1, unit_price=6e11)),
        setattr(s.scalars(select(M.InvoiceItem).where(M.InvoiceItem.unit_price == 10.0)).one(), "qty", 1e11)),
    "bulk_insert_summed": lambda s, p, i: s.bulk_insert_mappings(
        M.Payment, [{"invoice_id": i, "patient_id": p, "amount": 6e11} for _ in range(2)]),
    # a line past the bound beside a credit line: the invoice's sum stays bounded, the line does not
    "line_price_by_statement": lambda s, p, i: (
        _stored(s, M.InvoiceItem(invoice_id=i, qty=1, unit_price=-float(BOUND))),
        _stored(s, M.InvoiceItem(invoice_id=i, qty=2, unit_price=1.0)),
        s.execute(update(M.InvoiceItem).where(M.InvoiceItem.qty == 2).values(unit_price=6e11))),
    "line_price_by_bulk_update": lambda s, p, i: (
        _stored(s, M.InvoiceItem(invoice_id=i, qty=1, unit_price=-float(BOUND))),
        _stored(s, M.InvoiceItem(invoice_id=i, qty=2, unit_price=1.0)),
        s.bulk_update_mappings(M.InvoiceItem, [{"id": r.id, "unit_price": 6e11} for r in _lines(s, i) if r.qty == 2])),
    # taking a refund away leaves the payments summing past the bound
    "refund_deleted": lambda s, p, i: (
        _stored(s, M.Payment(invoice_id=i, patient_id=p, amount=9e11)),
        _stored(s, M.Payment(invoice_id=i, patient_id=p, amount=-5e11)),
        _stored(s, M.Payment(invoice_id=i, patient_id=p, amount=5e11)),
        s.delete(s.scalars(select(M.Payment).where(M.Payment.amount < 0)).one())),
    "line_moved": lambda s, p, i: (
        _stored(s, M.InvoiceItem(invoice_id=i, qty=1, unit_price=-5e11)),
        _stored(s, M.InvoiceItem(invoice_id=i, qty=1, unit_price=9e11)),
        setattr(s.scalars(select(M.InvoiceItem).where(M.InvoiceItem.unit_price < 0)).one(), "invoice_id", None)),
}


def _stored(session, row):
    session.add(row)
    session.commit()


def _lines(session, invoice_id):
    return session.scalars(select(M.InvoiceItem).where(M.InvoiceItem.invoice_id == invoice_id)).all()


# every value each of these writes is bounded: only their sums pass 10^12
SUMS = {"lines_summed", "payments_summed", "orm_update_payments_summed", "bulk_update_summed", "payment_edited_summed",
        "line_edited_summed", "bulk_insert_summed", "refund_deleted", "line_moved"}


@pytest.mark.parametrize("write", list(WRITES))
def test_no_write_stores_money_past_the_bound(relay, session, write):
    pid, inv = _invoice(relay, session)
    if refused(session, lambda: WRITES[write](session, pid, inv)):
        assert write not in SUMS, "a write of bounded values was refused"
    else:
        assert write in SUMS, "a value past the bound was stored"
    session.expire_all()
    lines = _lines(session, inv)
    payments = session.scalars(select(M.Payment.amount).where(M.Payment.invoice_id == inv)).all()
    assert all(abs(r.qty) <= BOUND and abs(r.unit_price) <= BOUND and abs(r.qty * r.unit_price) <= BOUND for r in lines)
    assert all(abs(a) <= BOUND for a in payments)
    totals = tillcore.invoice_totals(session, inv)
    assert totals["subtotal"] == round(math.fsum(r.qty * r.unit_price for r in lines), 2), totals
    assert totals["paid"] == round(math.fsum(payments), 2), totals


@pytest.mark.parametrize("entity", ["invoice_item", "payment"])
def test_inbound_money_of_one_invoice_sums_within_the_bound(relay, session, entity):
    relay.role("MAIN", "HQ")
    branch_row(session, "B2")
    session.commit()
    session.info["quorvel_sync_v16_apply"] = True

    def send(n, amount, invoice_uid="INV-1"):
        uid = f"G-{n}"
        record = {"id": n, "global_uid": uid, "qty": 1, "unit_price": amount, "amount": amount}
        doc = {"entity_type": entity, "operation": "insert", "global_uid": uid, "patient_uid": "P-1",
               "invoice_uid": invoice_uid, "owner_branch_code": "B2", "origin_branch_code": "B2", "revision": 1,
               "occurred_at_utc": "2026-01-02T10:00:00", "source_record_id": n, "source_doctor_ref": "",
               "source_doctor_name": "", "source_actor_ref": "", "source_actor_name": "", "amount": amount,
               "record": record}
        relay.fr.apply_financial_event(session, event_uid=f"e-{n}", source_branch_code="B2", payload=doc)
        session.commit()

    send(1, 6e11)
    send(2, 4e11)  # at the bound
    send(3, 6e11, invoice_uid="INV-2")  # another invoice's money is its own
    send(1, 6e11)  # a repeat of a held record is not counted twice
    with pytest.raises(ValueError, match="^invalid_financial_amount$"):
        send(4, 0.01)
    session.rollback()
    amounts = session.scalars(select(M.FinancialRecordReplica.amount).where(
        M.FinancialRecordReplica.invoice_uid == "INV-1")).all()
    assert sorted(amounts) == [4e11, 6e11]
