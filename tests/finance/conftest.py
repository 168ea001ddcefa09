from datetime import date, datetime

import pytest
from sqlalchemy import update

from ..statements import sent_statements

EXAM = "Auto exam fee: visit"


@pytest.fixture(scope="session")
def L():
    import app.services.ledgerlens

    return app.services.ledgerlens


@pytest.fixture(scope="session")
def m():
    import app.models

    return app.models


@pytest.fixture(scope="session")
def C():
    import app.constants

    return app.constants


def statements(engine):
    """SQL statements sent while the block runs (the engine's own BEGIN left out)."""
    return sent_statements(engine, begin=False)


class Clinic:
    """Patients, plan items, invoices, items and payments in a few words."""

    def __init__(self, session):
        import app.models as m

        self.s, self.m = session, m

    def patient(self, name="P", **kw):
        p = self.m.Patient(full_name=name, **kw)
        self.s.add(p)
        self.s.flush()
        return p

    def plan(self, patient, price=0.0, status="Planned", **kw):
        kw.setdefault("suggested_price", price)
        t = self.m.TreatmentPlanItem(patient_id=getattr(patient, "id", patient), status=status, **kw)
        self.s.add(t)
        self.s.flush()
        return t

    def invoice(self, patient, items=(), pays=(), **kw):
        kw.setdefault("status", "Open")
        inv = self.m.Invoice(patient_id=getattr(patient, "id", patient), **kw)
        self.s.add(inv)
        self.s.flush()
        for it in items:
            if not isinstance(it, dict):
                qty, price, *rest = it
                it = {"qty": qty, "unit_price": price, "treatment_plan_item_id": rest[0] if rest else None}
            row = self.m.InvoiceItem(invoice_id=inv.id, **it)
            self.s.add(row)
            nulls = {k: None for k in ("qty", "unit_price") if k in it and it[k] is None}
            if nulls:  # the column defaults would fill them in on insert
                self.s.flush()
                self.s.execute(update(self.m.InvoiceItem).where(self.m.InvoiceItem.id == row.id).values(**nulls))
                self.s.expire(row)
        for p in pays:
            self.pay(inv, p)
        self.s.flush()
        return inv

    def pay(self, invoice, p=None, **kw):
        if p is not None and not isinstance(p, dict):
            kw["amount"] = p
        elif p:
            kw.update(p)
        kw.setdefault("created_at", datetime(2024, 1, 1, 9, 0))
        kw.setdefault("payment_date", date(2024, 1, 1))
        pay = self.m.Payment(invoice_id=getattr(invoice, "id", invoice), **kw)
        self.s.add(pay)
        self.s.flush()
        return pay

    def reverse(self, pay, **kw):
        kw.setdefault("created_at", datetime(2024, 1, 2, 9, 0))
        kw.setdefault("payment_date", date(2024, 1, 2))
        rev = self.m.Payment(invoice_id=pay.invoice_id, amount=-pay.amount, is_reversal=True,
                             original_payment_id=pay.id, **kw)
        pay.is_reversed = True
        self.s.add_all([rev, pay])
        self.s.flush()
        return rev


@pytest.fixture
def sql_log(engine):
    return lambda: statements(engine)


@pytest.fixture
def clinic(session):
    return Clinic(session)
