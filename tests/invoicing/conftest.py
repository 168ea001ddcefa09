from datetime import date, datetime

import pytest
from sqlalchemy import update

from ..statements import sent_statements

EXAM = "Auto exam fee: visit"


@pytest.fixture
def tc():
    import app.services.tillcore

    return app.services.tillcore


@pytest.fixture
def m():
    import app.models

    return app.models


def statements(engine):
    """SQL statements sent to the database while the block runs (the BEGIN
    that the SQLite engine sends itself left out)."""
    return sent_statements(engine, begin=False)


class Books:
    """Adds invoices with their items and payments in a few words."""

    def __init__(self, session):
        import app.models as m

        self.s, self.m = session, m

    def invoice(self, items=(), pays=(), **kw):
        m = self.m
        kw.setdefault("status", "Open")
        inv = m.Invoice(**kw)
        self.s.add(inv)
        self.s.flush()
        for it in items:
            if not isinstance(it, dict):
                qty, price, *rest = it
                it = {"qty": qty, "unit_price": price, "treatment_plan_item_id": rest[0] if rest else None}
            row = m.InvoiceItem(invoice_id=inv.id, **it)
            self.s.add(row)
            nulls = {k: None for k in ("qty", "unit_price") if k in it and it[k] is None}
            if nulls:  # the column defaults would fill them in on insert
                self.s.flush()
                self.s.execute(update(m.InvoiceItem).where(m.InvoiceItem.id == row.id).values(**nulls))
                self.s.expire(row)
        for p in pays:
            self.pay(inv.id, p)
        self.s.flush()
        return inv

    def pay(self, invoice_id, p):
        if not isinstance(p, dict):
            p = {"amount": p}
        p.setdefault("created_at", datetime(2024, 1, 1, 9, 0))
        pay = self.m.Payment(invoice_id=invoice_id, **p)
        self.s.add(pay)
        self.s.flush()
        return pay

    def reverse(self, pay, **kw):
        """Marks `pay` reversed and adds its reversal row."""
        pay.is_reversed = True
        kw.setdefault("payment_date", date(2024, 6, 1))
        row = self.pay(pay.invoice_id, {"amount": -(pay.amount or 0.0), "is_reversal": True,
                                        "original_payment_id": pay.id, **kw})
        self.s.flush()
        return row


@pytest.fixture
def books(session):
    return Books(session)
