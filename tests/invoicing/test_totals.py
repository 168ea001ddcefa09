import random
from datetime import date, datetime

import pytest

import app.constants as C

from .conftest import EXAM, statements

KEYS = ["subtotal", "discount", "total", "paid", "balance", "debt", "credit"]


def doc(*values):
    return dict(zip(KEYS, values))


# items (qty, unit price), discount, counted payments -> document
CASES = [
    ([], 0.0, [], doc(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)),
    ([(2, 10.0), (1, 5.5)], 5.0, [10.0, 7.25], doc(25.5, 5.0, 20.5, 17.25, 3.25, 3.25, 0.0)),
    ([(2, 10.0), (1, 5.5)], 5.0, [30.0], doc(25.5, 5.0, 20.5, 30.0, -9.5, 0.0, 9.5)),
    ([(1, 20.0)], 50.0, [12.0], doc(20.0, 50.0, 0.0, 12.0, -12.0, 0.0, 12.0)),
    ([(1, 0.125)], 0.0, [], doc(0.12, 0.0, 0.12, 0.0, 0.12, 0.12, 0.0)),
    ([(1, 0.015)], 0.0, [], doc(0.01, 0.0, 0.01, 0.0, 0.01, 0.01, 0.0)),
    ([(1, 2.675)], 0.0, [2.675], doc(2.67, 0.0, 2.67, 2.67, 0.0, 0.0, 0.0)),
    ([(None, 10.0), (3, None), (-1, 5.0)], -2.0, [-4.0, None], doc(-5.0, -2.0, 0.0, -4.0, 4.0, 4.0, 0.0)),
    ([(3, 0.1)], 0.0, [0.1, 0.1, 0.1], doc(0.3, 0.0, 0.3, 0.3, 0.0, 0.0, 0.0)),
]


@pytest.mark.parametrize("items,discount,pays,expected", CASES)
def test_totals(tc, books, session, items, discount, pays, expected):
    inv = books.invoice(items=items, discount=discount, pays=pays)
    # payments that do not count change nothing
    books.pay(inv.id, {"amount": 99.0, "is_reversal": True, "is_reversed": True})
    session.commit()
    one = tc.invoice_totals(session, inv.id)
    assert list(one) == KEYS and one == expected
    assert all(type(v) is float for v in one.values())
    assert tc.invoice_totals_many(session, [inv.id]) == {inv.id: expected}


def test_every_kind_of_invoice_gets_a_full_document(tc, books, session):
    ids = [books.invoice(items=[(1, 10.0)], pays=[4.0], status=status, notes=notes).id
           for status, notes in [("Cancelled", None), ("Paid", C.PATIENT_CREDIT_NOTES), ("Open", "Auto exam fee")]]
    many = tc.invoice_totals_many(session, ids)
    for i in ids:
        assert tc.invoice_totals(session, i) == many[i] == doc(10.0, 0.0, 10.0, 4.0, 6.0, 6.0, 0.0)


def test_missing_invoice(tc, books, session, m):
    # items and payments always have their invoice (the database checks it)
    assert tc.invoice_totals(session, 1000) == doc(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    assert tc.invoice_totals_many(session, [1000]) == {}


@pytest.mark.parametrize("ids", [None, [], (), set(), [0, -1, None, "", False]])
def test_batch_without_ids_runs_no_query(tc, session, engine, ids):
    with statements(engine) as seen:
        assert tc.invoice_totals_many(session, ids) == {}
    assert seen == []


@pytest.mark.parametrize("ids", ["0", "12", b"12", ""])
def test_batch_refuses_a_text_for_its_ids(tc, session, engine, ids):
    with statements(engine) as seen, pytest.raises(TypeError, match="^invoice_ids must be a sequence of ids"):
        tc.invoice_totals_many(session, ids)
    assert seen == []


def test_batch_ids_are_normalised(tc, books, session):
    a = books.invoice(items=[(1, 10.0)]).id
    b = books.invoice(items=[(1, 20.0)]).id
    session.commit()
    out = tc.invoice_totals_many(session, [str(b), b, float(a) + 0.7, 12345, a, True and a])
    assert list(out) == [a, b]
    assert out[a]["total"] == 10.0 and out[b]["total"] == 20.0
    assert list(tc.invoice_totals_many(session, iter([b, a]))) == [a, b]
    assert list(tc.invoice_totals_many(session, {b, a})) == [a, b]


def test_unreadable_id_fails_before_any_query(tc, session, engine):
    with statements(engine) as seen:
        with pytest.raises(ValueError):
            tc.invoice_totals_many(session, [1, "one"])
        with pytest.raises(TypeError):
            tc.invoice_totals_many(session, [1, object()])
    assert seen == []


def test_batch_sees_unflushed_changes(tc, books, session):
    inv = books.invoice(items=[(1, 10.0)])
    session.commit()
    books.s.add(books.m.Payment(invoice_id=inv.id, amount=4.0))
    assert tc.invoice_totals_many(session, [inv.id])[inv.id]["paid"] == 4.0


@pytest.mark.parametrize("with_exam_fees", [False, True])
def test_batch_costs_a_fixed_number_of_queries(tc, books, session, engine, with_exam_fees):
    def grow(n):
        ids = []
        for i in range(n):
            ids.append(books.invoice(patient_id=i % 3 + 1, items=[(1, 10.0)] * 3, pays=[1.0] * 3).id)
            if with_exam_fees:
                ids.append(books.invoice(patient_id=i % 3 + 1, notes=EXAM, items=[(1, 5.0)]).id)
                books.invoice(patient_id=i % 3 + 1, notes=EXAM, status="Cancelled", items=[(1, 5.0)], pays=[5.0])
        session.commit()
        return ids

    counts = []
    for n in (1, 40):
        ids = grow(n)
        with statements(engine) as seen:
            tc.invoice_totals_many(session, ids)
        counts.append(len(seen))
    assert counts == ([6, 6] if with_exam_fees else [3, 3])


def test_batch_credits_the_newest_live_exam_fee_invoice_it_holds(tc, books, session):
    older = books.invoice(patient_id=7, notes=EXAM, items=[(1, 50.0)])
    newest = books.invoice(patient_id=7, notes=EXAM, items=[(1, 50.0)])
    books.invoice(patient_id=7, notes=EXAM, status="Cancelled", items=[(1, 50.0)], pays=[50.0])
    session.commit()
    assert tc.invoice_totals(session, older.id)["paid"] == 0.0
    assert tc.invoice_totals(session, newest.id)["paid"] == 50.0
    both = tc.invoice_totals_many(session, [older.id, newest.id])
    assert (both[older.id]["paid"], both[newest.id]["paid"]) == (0.0, 50.0)
    # documented difference: without the newest one the batch credits the older
    assert tc.invoice_totals_many(session, [older.id])[older.id]["paid"] == 50.0


def cents(rnd, low, high):
    return rnd.randint(low, high) / 100


def generate(books, rnd, patients=12, invoices=90):
    """Invoices of a few patients: plain ones, live and cancelled exam-fee
    ones (some billing a treatment), with payments, reversals, reversed
    reversals, zero and negative amounts and unflagged rows."""
    session, ids = books.s, []
    for _ in range(invoices):
        patient = rnd.randint(1, patients)
        kind = rnd.random()
        notes = EXAM if kind < 0.45 else rnd.choice([None, "", "Auto exam fee", "auto exam fee: x", C.PATIENT_CREDIT_NOTES])
        status = rnd.choice(["Cancelled", "Cancelled", "Open", "Paid", "Partially Paid", " Cancelled"])
        items = [(rnd.choice([1, 1, 2, 3, None]), cents(rnd, -500, 40000), rnd.choice([None, 0, 0, 0, 5]))
                 for _ in range(rnd.choice([0, 1, 1, 2, 3]))]
        inv = books.invoice(patient_id=rnd.choice([patient] * 9 + [None]), notes=notes, status=status, items=items,
                            discount=rnd.choice([0.0, 0.0, cents(rnd, 0, 5000), None]))
        ids.append(inv.id)
        for _ in range(rnd.choice([0, 1, 2, 3, 4])):
            pay = books.pay(inv.id, {
                "amount": rnd.choice([cents(rnd, 1, 30000), cents(rnd, 1, 30000), 0.0, -cents(rnd, 1, 900), None]),
                "is_reversal": rnd.choice([None, False, False]),
                "is_reversed": rnd.choice([None, False, False]),
                "payment_date": rnd.choice([None, date(2024, rnd.randint(1, 12), rnd.randint(1, 28))]),
                "created_at": datetime(2024, rnd.randint(1, 12), rnd.randint(1, 28), 9, 0),
            })
            r = rnd.random()
            if r < 0.25:
                rev = books.reverse(pay, payment_date=rnd.choice([None, date(2024, 12, rnd.randint(1, 28))]))
                if r < 0.08:
                    books.reverse(rev)
    session.commit()
    return ids


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_single_and_batch_forms_agree_on_a_generated_mix(tc, books, session, seed):
    rnd = random.Random(seed)
    ids = generate(books, rnd)
    wanted = ids + [max(ids) + 10, 0, -4] + rnd.sample(ids, 10)
    rnd.shuffle(wanted)
    many = tc.invoice_totals_many(session, wanted)
    assert list(many) == sorted(ids)
    for i in ids:
        assert many[i] == tc.invoice_totals(session, i), i
    # the mix did exercise the carry-over
    assert any(tc._active_reassigned_exam_fee_payments(session, session.get(books.m.Invoice, i)) for i in ids)


def test_batch_through_server_side_cursors(tc, pg_engine, books):
    from sqlmodel import Session

    ids = [books.invoice(patient_id=1, items=[(1, 10.0)], pays=[3.0], notes=n, status=s).id
           for n, s in [(None, "Open"), (EXAM, "Open"), (EXAM, "Cancelled")]]
    books.s.commit()
    with Session(pg_engine.execution_options(stream_results=True)) as streaming:
        assert tc.invoice_totals_many(streaming, ids) == tc.invoice_totals_many(books.s, ids)
        assert tc.invoice_totals(streaming, ids[1]) == tc.invoice_totals(books.s, ids[1])
