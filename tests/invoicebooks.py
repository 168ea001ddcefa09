"""Patients, plan items, invoices with their items, and payments in a few words.

    books = Books(session, payment={"created_at": datetime(2024, 1, 1, 9, 0)})
    inv = books.invoice(patient, items=[(1, 100.0), {"qty": None, "unit_price": 5.0}], pays=[40.0])
    books.reverse(books.pay(inv, 10.0, payment_date=date(2024, 3, 1)))

An item is (qty, unit_price[, treatment_plan_item_id]) or the row's fields; a
payment is an amount or the row's fields. `payment` holds the fields every
payment takes unless given, `reversal` those of a reversal row (then the
payment ones). Invoices, items and payments are flushed as they are added.
A patient given by a bare id that has no row yet gets one under that id (the
database checks every patient reference).
"""

from sqlalchemy import update

from tests.parents import patient_row


class Books:
    def __init__(self, session, *, payment=None, reversal=None):
        import app.models as m

        self.s, self.m = session, m
        self.payment_defaults = dict(payment or {})
        self.reversal_defaults = dict(reversal or {})

    def patient(self, name="P", **kw):
        p = self.m.Patient(full_name=name, **kw)
        self.s.add(p)
        self.s.flush()
        return p

    def patient_id(self, patient):
        """The id of `patient` (a row or an id), its row added when missing."""
        return patient_row(self.s, patient)

    def plan(self, patient, price=0.0, status="Planned", **kw):
        kw.setdefault("suggested_price", price)
        t = self.m.TreatmentPlanItem(patient_id=self.patient_id(patient), status=status, **kw)
        self.s.add(t)
        self.s.flush()
        return t

    def invoice(self, patient=None, items=(), pays=(), **kw):
        m = self.m
        if patient is not None:
            kw["patient_id"] = patient
        if kw.get("patient_id") is not None:
            kw["patient_id"] = self.patient_id(kw["patient_id"])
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
            self.pay(inv, p)
        self.s.flush()
        return inv

    def pay(self, invoice, p=None, **kw):
        """A payment of `invoice` (a row or an id)."""
        fields = {**self.payment_defaults}
        if p is not None and not isinstance(p, dict):
            fields["amount"] = p
        elif p:
            fields.update(p)
        fields.update(kw)
        if fields.get("patient_id") is not None:
            fields["patient_id"] = self.patient_id(fields["patient_id"])
        pay = self.m.Payment(invoice_id=getattr(invoice, "id", invoice), **fields)
        self.s.add(pay)
        self.s.flush()
        return pay

    def reverse(self, pay, **kw):
        """Marks `pay` reversed and adds its reversal row."""
        pay.is_reversed = True
        return self.pay(pay.invoice_id, {"amount": -(pay.amount or 0.0), "is_reversal": True,
                                         "original_payment_id": pay.id, **self.reversal_defaults, **kw})
