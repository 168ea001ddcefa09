from datetime import datetime

import pytest

import app.constants as C

from .conftest import EXAM, statements

NO_DUE = {"billing_state": "no_due", "billing_due": 0.0, "billing_paid": 0.0, "billing_remaining": 0.0}


def snap(state, due, paid, remaining):
    return {"billing_state": state, "billing_due": due, "billing_paid": paid, "billing_remaining": remaining}


@pytest.mark.parametrize("ids", [None, [], [0, -1, None]])
def test_billing_without_ids(tc, session, ids):
    assert tc.treatment_billing_totals_many(session, ids) == {}


def test_billing_fills_items_in_order(tc, books, session):
    books.invoice(items=[(1, 100.0, 1), (1, 100.0, 2)], pays=[150.0])
    session.commit()
    out = tc.treatment_billing_totals_many(session, [2, "1", 1, 3])
    assert list(out) == [1, 2, 3]
    assert out == {1: snap("paid", 100.0, 100.0, 0.0), 2: snap("partial", 100.0, 50.0, 50.0), 3: NO_DUE}
    assert all(list(v) == list(NO_DUE) for v in out.values())


def test_billing_sums_and_skips(tc, books, session):
    # item 1 twice on one invoice and once on another, with a discount shared by value
    books.invoice(discount=20.0, items=[(1, 60.0, 1), (1, 20.0, None), (1, 20.0, 1)], pays=[30.0])
    books.invoice(items=[(2, 25.0, 1)], pays=[100.0])      # overpaid: capped at the due
    books.invoice(status="Cancelled", items=[(1, 500.0, 1), (1, 70.0, 2)], pays=[570.0])
    books.invoice(status="cancelled", items=[(1, 9.0, 3)])   # not "Cancelled": counts
    books.invoice(status=" Cancelled", items=[(1, 0.004, 4), (-2, 5.0, 4)])
    session.commit()
    out = tc.treatment_billing_totals_many(session, [1, 2, 3, 4])
    # invoice 1: total 80, dues 48, 16, 16; paid 30 -> 30, 0, 0
    assert out[1] == snap("partial", 48.0 + 16.0 + 50.0, 30.0 + 50.0, 34.0)
    assert out[2] == NO_DUE
    assert out[3] == snap("due", 9.0, 0.0, 9.0)
    assert out[4] == NO_DUE


def test_billing_uses_the_carried_exam_fee_money(tc, books, session):
    books.invoice(patient_id=4, notes=EXAM, items=[(1, 50.0, 6)])
    books.invoice(patient_id=4, notes=EXAM, status="Cancelled", items=[(1, 50.0)], pays=[20.0])
    session.commit()
    assert tc.treatment_billing_totals_many(session, [6]) == {6: snap("partial", 50.0, 20.0, 30.0)}


def test_billing_queries(tc, books, session, engine):
    for _ in range(20):
        books.invoice(items=[(1, 10.0, 1), (1, 10.0, 2)], pays=[5.0])
    session.commit()
    session.expunge_all()
    with statements(engine) as seen:
        tc.treatment_billing_totals_many(session, [1, 2])
    # two item queries, three for the totals, one lookup per invoice
    assert len(seen) == 2 + 3 + 20


def test_labels(tc, books, session, m):
    session.add_all([m.TreatmentPlanItem(id=50, title="Root canal"), m.TreatmentPlanItem(id=51, title="")])
    def one(**item):
        return books.invoice(patient_id=9, items=[{"qty": 1, "unit_price": 10.0, **item}])

    a = one(treatment_plan_item_id=50, description="ignored")
    b = one(treatment_plan_item_id=51, description="Scaling")
    c = one(treatment_plan_item_id=77, description="Gone")     # treatment missing: rule b
    d = one(description="X-ray")
    e = one(description="")
    f = books.invoice(patient_id=9, notes=C.PATIENT_CREDIT_NOTES, items=[{"qty": 1, "unit_price": 1.0,
                                                                          "description": "Credit"}])
    g = books.invoice(patient_id=9, items=[(1, 1.0, 50), (1, 2.0, 50)])
    h = books.invoice(patient_id=9)
    books.invoice(patient_id=10, items=[(1, 1.0)])
    session.commit()
    payments, labels = tc.build_patient_payment_labels(session, 9)
    assert payments == []
    assert labels == {
        a.id: "Root canal — #50",
        b.id: "Scaling — #51",
        c.id: f"Gone — #{c.id}",
        d.id: f"X-ray — #{d.id}",
        e.id: f"فاتورة — #{e.id}",
        f.id: f"فاتورة #{f.id}",
        g.id: f"فاتورة #{g.id}",
        h.id: f"فاتورة #{h.id}",
    }


def test_label_payments_newest_first(tc, books, session, engine):
    inv = books.invoice(patient_id=3, items=[(1, 10.0)])
    gone = books.invoice(patient_id=3, status="Cancelled")
    p1 = books.pay(inv.id, {"amount": 5.0, "created_at": datetime(2024, 1, 1)})
    p2 = books.pay(gone.id, {"amount": 0.0, "created_at": datetime(2024, 3, 1)})
    p3 = books.reverse(p1, created_at=datetime(2024, 2, 1))
    books.reverse(p3, created_at=datetime(2024, 4, 1))
    books.pay(books.invoice(patient_id=4).id, 1.0)
    session.commit()
    payments, labels = tc.build_patient_payment_labels(session, 3)
    assert [p.created_at for p in payments] == [datetime(2024, m, 1) for m in (4, 3, 2, 1)]
    assert all(p in session for p in payments) and p2 in payments
    assert set(labels) == {inv.id, gone.id}
    with statements(engine) as seen:
        assert tc.build_patient_payment_labels(session, 12345) == ([], {})
    assert len(seen) == 1
