import pytest

from .conftest import EXAM


# balance, paid -> status
STATUS = [
    (0.0, 0.0, "Paid"),
    (-3.0, 5.0, "Paid"),
    (0.004, 0.0, "Paid"),
    (0.005, 0.0, "Open"),
    (0.005, 0.01, "Partially Paid"),
    (10.0, 0.004, "Open"),
    (10.0, 0.01, "Partially Paid"),
    (10.0, -4.0, "Open"),
    (None, None, "Paid"),
    (False, "7", "Paid"),
    ("12.5", "3", "Partially Paid"),
]


@pytest.mark.parametrize("balance,paid,expected", STATUS)
def test_status_from_totals(tc, books, session, balance, paid, expected):
    inv = books.invoice(status="Cancelled")
    session.commit()
    out = tc.set_invoice_status_from_totals(session, inv, {"balance": balance, "paid": paid})
    assert out is inv and inv.status == expected
    assert session.get(books.m.Invoice, inv.id).status == expected


def test_status_from_empty_totals_and_bad_entries(tc, books, session):
    inv = books.invoice(status="Open")
    session.commit()
    assert tc.set_invoice_status_from_totals(session, inv, {}).status == "Paid"
    inv.status = "Open"
    session.commit()
    with pytest.raises(ValueError):
        tc.set_invoice_status_from_totals(session, inv, {"balance": "ten", "paid": 1.0})
    assert inv.status == "Open"


def test_status_commit_or_flush(tc, books, session, make_session, m):
    inv = books.invoice(status="Open", items=[(1, 10.0)], pays=[4.0])
    session.commit()
    other = make_session()
    tc.set_invoice_status_from_totals(session, inv, tc.invoice_totals(session, inv.id), commit=False)
    assert inv.status == "Partially Paid"
    assert not session.dirty  # flushed
    assert other.get(m.Invoice, inv.id).status == "Open"  # not committed
    session.rollback()
    assert session.get(m.Invoice, inv.id).status == "Open"
    other.close()

    tc.set_invoice_status_from_totals(session, inv, {"balance": 0.0, "paid": 10.0}, commit=True)
    check = make_session()
    assert check.get(m.Invoice, inv.id).status == "Paid"
    assert "status" in inv.__dict__  # refreshed after the commit, not left expired


def test_paid_excluding_payment(tc, books, session, m):
    inv = books.invoice(items=[(1, 100.0)])
    a = books.pay(inv.id, 33.333)
    b = books.pay(inv.id, 66.667)
    other = books.invoice(items=[(1, 5.0)], pays=[5.0])
    dead = books.reverse(books.pay(inv.id, 20.0))
    books.reverse(dead)  # dead no longer counts
    session.commit()
    paid = tc.invoice_totals(session, inv.id)["paid"]
    assert paid == 140.0  # 33.333 + 66.667 + 20, then -20 (dead: left out) and +20 (its reversal row)
    other_pay = session.exec(tc.select(m.Payment).where(m.Payment.invoice_id == other.id)).one()
    for pid in (0, None, -1, 10**6, other_pay.id, dead.id):
        assert tc.invoice_paid_excluding_payment(session, inv.id, pid) == paid
    assert tc.invoice_paid_excluding_payment(session, inv.id, a.id) == 106.67
    assert tc.invoice_paid_excluding_payment(session, str(inv.id), str(b.id)) == 73.33
    assert tc.invoice_paid_excluding_payment(session, None, a.id) == 0.0


@pytest.mark.parametrize("amount,expected", [(25.5, -15.5), (-15.5, 25.5)])
def test_paid_excluding_payment_is_not_bounded(tc, books, session, amount, expected):
    inv = books.invoice(items=[(1, 100.0)])
    books.pay(inv.id, 10.0 - amount)
    pay = books.pay(inv.id, amount)
    session.commit()
    assert tc.invoice_paid_excluding_payment(session, inv.id, pay.id) == expected


def test_paid_excluding_payment_keeps_carried_exam_fee_money(tc, books, session):
    live = books.invoice(patient_id=2, notes=EXAM, items=[(1, 100.0)], pays=[10.0])
    src = books.invoice(patient_id=2, notes=EXAM, status="Cancelled", items=[(1, 100.0)], pays=[30.0])
    session.commit()
    carried = tc._active_reassigned_exam_fee_payments(session, live)[0]
    own = session.exec(tc.select(tc.Payment).where(tc.Payment.invoice_id == live.id)).one()
    assert tc.invoice_paid_excluding_payment(session, live.id, carried.id) == 40.0
    assert tc.invoice_paid_excluding_payment(session, live.id, own.id) == 30.0
    assert tc.invoice_paid_excluding_payment(session, src.id, carried.id) == 0.0
