"""A payment filed on a chart no one holds goes with its invoice only where
nothing names it another person's: a payment another program or clinic files
on a missing chart under one patient's uid, against another patient's
invoice, never lands on the invoice's patient."""

from datetime import datetime

import pytest
from fastapi import HTTPException
from sqlmodel import select

import app.models as m

from .people import export_of, restore_document

T0 = datetime(2024, 3, 1, 9, 0)
UA = "2c1b0a9f-8e7d-4c25-9d4c-5b6a7f8e9da4"
VB = "3d2c1b0a-9f8e-4d36-8e5d-6c7b8a9f0eb5"


def _two_people_one_invoice(session):
    # chart 1 is A, chart 2 is B; B owes for a crown
    session.add_all([m.Patient(id=1, name="a", patient_uid=UA, created_at=T0, updated_at=T0),
                     m.Patient(id=2, name="b", patient_uid=VB, created_at=T0, updated_at=T0)])
    session.flush()
    session.add(m.Invoice(id=1, patient_id=2, patient_uid=VB, notes="b's crown", created_at=T0))
    session.commit()


# the uid the payment on the missing chart 9 carries -> whether it goes with the invoice to B: a uid no chart
# holds is a duplicate merged into B and deleted since, whose payment goes with its invoice where the document
# replaces the charts (a section holds no charts to tell)
PAYERS = {"as-uid": (UA, ()), "as-uid-in-capitals": (UA.upper(), ()),
          "a-uid-no-one-holds": ("7e6d5c4b-3a29-4f18-a7b6-c5d4e3f2a1b0", ("json", "total"))}


@pytest.mark.parametrize("kind", ["json", "total", "payments"])
@pytest.mark.parametrize("payer", sorted(PAYERS))
def test_a_payment_on_a_missing_chart_goes_with_its_invoice_only_where_its_uid_names_no_one_else(
        gk, sr, session, chartroll, main_server, kind, payer):
    _two_people_one_invoice(session)
    document = export_of(sr, session, kind)
    uid, with_invoice = PAYERS[payer]
    document["tables"]["payments"] = [{"id": 5, "invoice_id": 1, "patient_id": 9, "patient_uid": uid,
                                       "amount": 50.0, "note": "cash", "created_at": "2024-03-01T09:00:00"}]

    try:
        restore_document(gk, sr, session, kind, document)
        session.commit()
    except (ValueError, HTTPException):  # refused whole: nothing changed
        session.rollback()

    session.expire_all()
    on_b = [(p.id, p.invoice_id) for p in session.exec(select(m.Payment)) if p.patient_id == 2]
    assert on_b == ([(5, 1)] if kind in with_invoice else [])
    assert [(i.id, i.patient_id) for i in session.exec(select(m.Invoice))] == [(1, 2)]
