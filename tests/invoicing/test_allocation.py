from datetime import date, datetime
from types import SimpleNamespace

import pytest

from .conftest import statements

ROW_KEYS = ["invoice_id", "invoice_item_id", "treatment_plan_item_id", "doctor_user_id", "description", "amount"]


def P(**kw):
    base = dict(id=1, payment_date=None, created_at=None, is_reversal=False, original_payment_id=None)
    return SimpleNamespace(**{**base, **kw})


def test_sort_key(tc):
    original = P(id=3, payment_date=date(2024, 1, 5))
    by_id = {3: original}
    cases = [
        (P(id=9, payment_date=date(2024, 2, 1)), ("2024-02-01", 9)),
        (P(id=9, payment_date="  2024-02-01 "), ("2024-02-01", 9)),
        (P(id=9, created_at=datetime(2024, 3, 4, 23, 59)), ("2024-03-04", 9)),
        (P(id=9, created_at=date(2024, 3, 4)), ("", 9)),          # no date part to take
        (P(id=9, created_at="2024-03-04 10:00"), ("", 9)),
        (P(id=None), ("", 0)),
        # a reversal sorts on the date of the payment it reverses
        (P(id=12, is_reversal=True, original_payment_id=3, payment_date=date(2024, 9, 9)), ("2024-01-05", 12)),
        (P(id=12, is_reversal=False, original_payment_id=3, payment_date=date(2024, 9, 9)), ("2024-09-09", 12)),
        (P(id=12, is_reversal=True, original_payment_id=4, payment_date=date(2024, 9, 9)), ("2024-09-09", 12)),
        (P(id=12, is_reversal=True, original_payment_id="3", created_at=datetime(2024, 9, 9)), ("2024-01-05", 12)),
    ]
    for pay, key in cases:
        assert tc._payment_event_accounting_sort_key(pay, by_id) == key
        assert tc._payment_event_accounting_sort_key(pay=pay, payments_by_id=by_id) == key
    assert tc._payment_event_accounting_sort_key(P(id=5, is_reversal=True, original_payment_id=3), {}) == ("", 5)


@pytest.mark.parametrize("ids", [None, [], [0, -2], [424242]])
def test_nothing_to_allocate(tc, session, ids):
    assert tc.invoice_payment_item_allocations_many(session, ids) == {}


def test_reversal_replays_at_the_date_of_the_payment_it_reverses(tc, books, session, m):
    inv = books.invoice(items=[{"qty": 1, "unit_price": 100.0, "description": "Crown", "doctor_user_id": 4},
                               {"qty": 2, "unit_price": 50.0, "treatment_plan_item_id": 8}])
    session.add(m.TreatmentPlanItem(id=8, doctor_user_id=6))
    a = books.pay(inv.id, {"id": 10, "amount": 100.0, "payment_date": date(2024, 1, 1)})
    books.pay(inv.id, {"id": 11, "amount": 150.0, "payment_date": date(2024, 2, 1)})
    books.reverse(a, id=12, payment_date=date(2024, 3, 1))
    session.commit()
    out = tc.invoice_payment_item_allocations_many(session, [inv.id])
    item1, item2 = sorted(i.id for i in session.exec(tc.select(m.InvoiceItem)).all())
    row = lambda item, tpi, doctor, desc, amount: dict(zip(ROW_KEYS, [inv.id, item, tpi, doctor, desc, amount]))
    # replay order A, R, B: R takes back what A placed, B then fills both items
    assert out == {
        10: [row(item1, 0, 4, "Crown", 100.0)],
        12: [row(item1, 0, 4, "Crown", -100.0)],
        11: [row(item1, 0, 4, "Crown", 100.0), row(item2, 8, 6, "", 50.0)],
    }
    assert all(list(x) == ROW_KEYS for rows in out.values() for x in rows)


def test_entries_without_rows(tc, books, session):
    cancelled = books.invoice(status=" Cancelled ", items=[(1, 10.0)], pays=[5.0])
    no_items = books.invoice(pays=[7.0])
    full = books.invoice(items=[(1, 10.0)], pays=[{"amount": 10.0, "payment_date": date(2024, 1, 1)},
                                                  {"amount": 4.0, "payment_date": date(2024, 1, 2)}])
    dead = books.reverse(books.pay(full.id, {"amount": 3.0, "payment_date": date(2023, 1, 1)}))
    books.reverse(dead)
    session.commit()
    out = tc.invoice_payment_item_allocations_many(session, [cancelled.id, str(no_items.id), full.id, full.id])
    pays = {p.id: p for p in session.exec(tc.select(tc.Payment)).all()}
    assert dead.id not in out
    assert set(out) == {pid for pid, p in pays.items() if pid != dead.id}
    for pid, rows in out.items():
        if pays[pid].invoice_id in (cancelled.id, no_items.id):
            assert rows == []
    # full: the reversed 3.0 (2023) goes first, then 7.0 of the 10.0 fits; the 4.0 and the
    # reversal row of the dead reversal (+3.0) find the invoice full
    placed = [(pays[pid].amount, [r["amount"] for r in rows]) for pid, rows in out.items()
              if pays[pid].invoice_id == full.id]
    assert sorted(placed) == [(3.0, []), (3.0, [3.0]), (4.0, []), (10.0, [7.0])]


def test_item_values_and_doctor_fallback(tc, books, session, m):
    session.add_all([m.TreatmentPlanItem(id=1, doctor_user_id=None), m.TreatmentPlanItem(id=2, doctor_user_id=9)])
    inv = books.invoice(discount=10.0, items=[
        {"qty": -1, "unit_price": 40.0, "treatment_plan_item_id": 2},    # negative: value 0
        {"qty": 1, "unit_price": 60.0, "treatment_plan_item_id": 1},
        {"qty": 1, "unit_price": 40.0, "treatment_plan_item_id": 2, "doctor_user_id": 5},
        {"qty": 1, "unit_price": 0.004},
    ], pays=[{"amount": 1000.0, "payment_date": date(2024, 1, 1)}])
    session.commit()
    (rows,) = tc.invoice_payment_item_allocations_many(session, [inv.id]).values()
    assert [(r["treatment_plan_item_id"], r["doctor_user_id"], r["amount"]) for r in rows] == [
        (1, 0, 54.0), (2, 5, 36.0),
    ]


def test_allocation_costs_a_fixed_number_of_queries(tc, books, session, engine, m):
    session.add(m.TreatmentPlanItem(id=3, doctor_user_id=2))
    ids = [books.invoice(items=[(1, 10.0, 3), {"qty": 1, "unit_price": 5.0, "doctor_user_id": 1}],
                         pays=[4.0, 6.0]).id for _ in range(30)]
    session.commit()
    with statements(engine) as seen:
        out = tc.invoice_payment_item_allocations_many(session, ids)
    assert len(seen) == 4 and len(out) == 60
    own_doctor = books.invoice(items=[{"qty": 1, "unit_price": 1.0, "doctor_user_id": 1}], pays=[1.0]).id
    session.commit()
    with statements(engine) as seen:
        tc.invoice_payment_item_allocations_many(session, [own_doctor])
    assert len(seen) == 3


def test_undated_payment_replays_at_its_creation_date(tc, books, session):
    inv = books.invoice(items=[(1, 100.0)])
    undated = books.pay(inv.id, {"amount": 80.0, "created_at": datetime(2024, 1, 1, 23, 30)})
    dated = books.pay(inv.id, {"amount": 70.0, "payment_date": date(2023, 6, 1),
                               "created_at": datetime(2025, 1, 1)})
    session.commit()
    out = tc.invoice_payment_item_allocations_many(session, [inv.id])
    assert [r["amount"] for r in out[dated.id]] == [70.0]
    assert [r["amount"] for r in out[undated.id]] == [30.0]
