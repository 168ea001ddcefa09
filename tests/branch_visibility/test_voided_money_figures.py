"""What a branch shows of its money to linked servers (the finance summary,
the live snapshot's summary, the income trend) counts no voided record: a
voided payment, the payments of a voided invoice and a voided invoice's debt
stay out, as they stay out of the dashboards and the balances."""

from __future__ import annotations

from datetime import date, datetime

import pytest
from hypothesis import HealthCheck, given, settings, strategies as S

from ..stateful import budget

VOIDED = datetime(2026, 2, 27, 9, 0)
# 22:30 UTC on 28 February is 00:30 on 1 March in Cairo.
FROZEN = datetime(2026, 2, 28, 22, 30, 0)
TODAY = date(2026, 3, 1)


@pytest.fixture
def voided_books(scope, session, monkeypatch):
    """Today: 100 kept on an open invoice of 300, a voided payment of 25 on
    it, 60 on an invoice voided afterwards, and an open invoice of 80 that was
    voided unpaid."""
    from app.models import Invoice, InvoiceItem, Payment

    class Frozen(date):
        @classmethod
        def today(cls):
            return TODAY

    scope.freeze(FROZEN)
    monkeypatch.setattr(scope.pl, "date", Frozen)
    live, gone, unpaid = (Invoice(status="Open"), Invoice(status="Partially Paid"), Invoice(status="Open"))
    session.add_all([live, gone, unpaid])
    session.flush()
    for inv, price in ((live, 300.0), (gone, 90.0), (unpaid, 80.0)):
        session.add(InvoiceItem(invoice_id=inv.id, qty=1, unit_price=price, amount=price))
    session.add_all([
        Payment(invoice_id=live.id, amount=100.0, payment_date=TODAY),
        Payment(invoice_id=live.id, amount=25.0, payment_date=TODAY, voided_at=VOIDED),
        Payment(invoice_id=gone.id, amount=60.0, payment_date=TODAY),
    ])
    session.commit()
    gone.voided_at = unpaid.voided_at = VOIDED
    session.commit()
    return live


def test_the_finance_summary_counts_no_voided_record(scope, session, voided_books):
    summary = scope.ts.compute_local_finance_summary(session)
    assert (summary["today_collected"], summary["month_collected"]) == (100.0, 100.0)
    assert (summary["open_invoices"], summary["outstanding"]) == (1, 200.0)
    assert scope.ts.compute_local_finance_live_snapshot(session)["summary"]["today_collected"] == 100.0
    assert [p.amount for p in scope.ts._valid_payments(session)] == [100.0]


def test_the_income_trend_counts_no_voided_payment(scope, session, voided_books):
    days = scope.pl._income_trend(session)["days"]
    assert days[-1] == {"date": TODAY.isoformat(), "label": "01/03", "total": 100.0}
    assert sum(d["total"] for d in days) == 100.0


FLAG = S.sampled_from([None, False, True])
PAYMENT = S.tuples(S.sampled_from([-5.0, 0.0, 0.01, 12.5]), FLAG, FLAG, S.booleans(), S.sampled_from(["none", "live", "voided"]))


@given(S.lists(PAYMENT, max_size=8))
@settings(budget(ci=30, local=600), suppress_health_check=[HealthCheck.function_scoped_fixture], deadline=None)
def test_valid_payments_are_the_kept_collections_that_were_collected(scope, session, voided_books, payments):
    """Every form of a payment row: the finance summary and the income trend
    take exactly the collections neither reversed nor voided, on an invoice
    not voided (or on none)."""
    from app.models import Invoice, Payment

    live = Invoice(status="Open")
    gone = Invoice(status="Open", voided_at=VOIDED)
    session.add_all([live, gone])
    session.flush()
    before = {p.id for p in scope.ts._valid_payments(session)}
    trend_before = scope.pl._income_trend(session)["days"][-1]["total"]
    rows, wanted = [], 0.0
    for amount, rev, revd, voided, invoice in payments:
        pay = Payment(amount=amount, payment_date=TODAY, voided_at=VOIDED if voided else None,
                      invoice_id={"none": None, "live": live.id, "voided": gone.id}[invoice])
        pay.is_reversal, pay.is_reversed = rev, revd
        session.add(pay)
        rows.append((pay, amount > 0 and not rev and not revd and not voided and invoice != "voided"))
    session.commit()
    assert {p.id for p in scope.ts._valid_payments(session)} - before == {p.id for p, kept in rows if kept}
    wanted = sum(p.amount for p, kept in rows if kept)
    assert round(scope.pl._income_trend(session)["days"][-1]["total"] - trend_before, 2) == round(wanted, 2)
