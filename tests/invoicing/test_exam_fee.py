from types import SimpleNamespace

import pytest

from .conftest import EXAM, statements


@pytest.mark.parametrize("notes,expected", [
    ("Auto exam fee:", True),
    ("Auto exam fee: 2024-03-01 visit", True),
    ("Auto exam fee:x", True),
    ("Auto exam fee", False),
    ("Auto exam fee :", False),
    (" Auto exam fee:", False),
    ("auto exam fee:", False),
    ("AUTO EXAM FEE:", False),
    ("", False),
    (None, False),
])
def test_exam_fee_notes(tc, m, notes, expected):
    assert tc._invoice_is_exam_fee(m.Invoice(notes=notes)) is expected
    assert tc._invoice_is_exam_fee(SimpleNamespace(notes=notes)) is expected


def test_exam_fee_of_nothing(tc):
    assert tc._invoice_is_exam_fee(None) is False
    assert tc._invoice_is_exam_fee(SimpleNamespace()) is False


@pytest.mark.parametrize("links,expected", [
    ([], False),
    ([None], True),
    ([0, None, 0], True),
    ([None, 5], False),
    ([-1], False),
])
def test_standalone_without_treatment(tc, books, session, links, expected):
    inv = books.invoice(items=[(1, 10.0, t) for t in links])
    assert tc._invoice_is_standalone_without_treatment(session, inv.id) is expected


@pytest.fixture
def patient_exam_fees(books):
    """Patient 7: two cancelled standalone exam-fee invoices with payments, an
    older and a newer live exam-fee invoice."""
    a = books.invoice(patient_id=7, status="Cancelled", notes=EXAM, items=[(1, 50.0)],
                      pays=[50.0, 0.0, -5.0])
    b = books.invoice(patient_id=7, status="Cancelled", notes="Auto exam fee: again", items=[(1, 30.0, 0)],
                      pays=[20.0, 10.0])
    older = books.invoice(patient_id=7, notes=EXAM, items=[(1, 50.0)])
    newest = books.invoice(patient_id=7, notes=EXAM, items=[(1, 50.0)], status="Partially Paid")
    return SimpleNamespace(a=a, b=b, older=older, newest=newest)


def amounts(pays):
    return sorted(p.amount for p in pays)


def test_newest_live_exam_fee_invoice_receives(tc, session, patient_exam_fees):
    f = patient_exam_fees
    assert amounts(tc._active_reassigned_exam_fee_payments(session, f.newest)) == [10.0, 20.0, 50.0]
    assert tc._active_reassigned_exam_fee_payments(session, f.older) == []
    assert tc._active_reassigned_exam_fee_payments(session, f.a) == []
    assert all(p.invoice_id in (f.a.id, f.b.id) for p in tc._active_reassigned_exam_fee_payments(session, f.newest))


def test_sources_that_do_not_qualify(tc, books, session, m):
    live = books.invoice(patient_id=3, notes=EXAM, items=[(1, 50.0)])
    # bills a treatment on one line
    books.invoice(patient_id=3, status="Cancelled", notes=EXAM, items=[(1, 50.0), (1, 5.0, 9)], pays=[50.0])
    # no lines at all
    books.invoice(patient_id=3, status="Cancelled", notes=EXAM, pays=[40.0])
    # not exam-fee notes, or only in another letter case
    books.invoice(patient_id=3, status="Cancelled", notes="Manual exam", items=[(1, 5.0)], pays=[5.0])
    books.invoice(patient_id=3, status="Cancelled", notes="auto exam fee: x", items=[(1, 5.0)], pays=[6.0])
    books.invoice(patient_id=3, status="cancelled", notes=EXAM, items=[(1, 5.0)], pays=[7.0])
    # another patient's
    books.invoice(patient_id=4, status="Cancelled", notes=EXAM, items=[(1, 5.0)], pays=[8.0])
    assert tc._active_reassigned_exam_fee_payments(session, live) == []
    assert tc.invoice_totals(session, live.id)["paid"] == 0.0
    assert tc.invoice_totals_many(session, [live.id])[live.id]["paid"] == 0.0


def test_letter_case_of_a_newer_invoice_does_not_make_it_receiving(tc, books, session):
    live = books.invoice(patient_id=3, notes=EXAM, items=[(1, 50.0)])
    books.invoice(patient_id=3, notes="AUTO EXAM FEE: newer", items=[(1, 50.0)])
    books.invoice(patient_id=3, status="Cancelled", notes=EXAM, items=[(1, 50.0)], pays=[25.0])
    assert amounts(tc._active_reassigned_exam_fee_payments(session, live)) == [25.0]


@pytest.mark.parametrize("inv", [
    None,
    SimpleNamespace(id=1, patient_id=7, notes="Other", status="Open"),
    SimpleNamespace(id=1, patient_id=7, notes=EXAM, status="Cancelled"),
    SimpleNamespace(id=1, patient_id=0, notes=EXAM, status="Open"),
    SimpleNamespace(id=1, patient_id=None, notes=EXAM, status="Open"),
])
def test_no_query_for_an_invoice_that_cannot_receive(tc, session, engine, inv):
    with statements(engine) as seen:
        assert tc._active_reassigned_exam_fee_payments(session, inv) == []
    assert seen == []


def test_reversals_and_refunded_payments_stay_behind(tc, books, session):
    live = books.invoice(patient_id=5, notes=EXAM, items=[(1, 100.0)], pays=[10.0])
    src = books.invoice(patient_id=5, status="Cancelled", notes=EXAM, items=[(1, 100.0)])
    kept = books.pay(src.id, 40.0)
    refunded = books.pay(src.id, 60.0)
    books.reverse(refunded)
    cancelled_reversal = books.reverse(books.pay(src.id, 15.0))
    books.reverse(cancelled_reversal)  # its reversal row (+15) is a reversal row too
    session.commit()
    carried = tc._active_reassigned_exam_fee_payments(session, live)
    assert [p.id for p in carried] == [kept.id]
    one = tc.invoice_totals(session, live.id)
    many = tc.invoice_totals_many(session, [live.id, src.id])
    assert one == many[live.id]
    assert one["paid"] == 50.0 and one["balance"] == 50.0
    # the source's own paid: 40 + 60 - 60 + 15 + 15 (the reversed reversal -15 does not count)
    assert many[src.id]["paid"] == tc.invoice_totals(session, src.id)["paid"] == 70.0


def test_carried_money_is_rounded_after_own_payments_singly_and_once_in_a_batch(tc, books, session):
    # 0.004 of own payments rounds to 0.0 before the carried 0.004 is added
    # singly; the batch adds both unrounded (0.008) and rounds once.
    books.invoice(patient_id=9, status="Cancelled", notes=EXAM, items=[(1, 5.0)], pays=[0.004])
    live = books.invoice(patient_id=9, notes=EXAM, items=[(1, 5.0)], pays=[0.004])
    assert tc.invoice_totals(session, live.id)["paid"] == 0.0
    assert tc.invoice_totals_many(session, [live.id])[live.id]["paid"] == 0.01
