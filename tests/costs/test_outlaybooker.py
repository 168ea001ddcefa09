"""Posting of treatment-linked expenses into the clinic total."""

from datetime import date, datetime
from types import SimpleNamespace

import pytest
from sqlalchemy import event
from sqlmodel import Session, select

from app.models import Expense, Invoice, InvoiceItem, Payment, TreatmentPlanItem
from app.services import outlaybooker as ob

from ..statements import sent_statements
from tests.parents import with_parents

ITEM_DATE = "2024-01-10"
OWN_DATE = "2023-12-31"
STAMP = datetime(2020, 1, 1)


class NoDatabase:
    """A session that fails on any use: proves nothing was read."""

    def __getattr__(self, name):
        raise AssertionError(f"session.{name} used")


def add(session, *rows):
    session.add_all(with_parents(session, *rows))
    session.flush()
    return rows if len(rows) > 1 else rows[0]


def treatment(session, status="Done", price=100.0, item_date=ITEM_DATE, pays=()):
    """An item billed by one invoice line, with the given payments on its invoice."""
    item = add(session, TreatmentPlanItem(patient_id=1, status=status, date=item_date))
    inv = add(session, Invoice(patient_id=1, status="Open"))
    add(session, InvoiceItem(invoice_id=inv.id, treatment_plan_item_id=item.id, qty=1, unit_price=price))
    for amount, day in pays:
        add(session, Payment(invoice_id=inv.id, amount=amount, payment_date=day))
    return item, inv


def expense(session, item_id, amount=100.0, **kw):
    kw.setdefault("date", OWN_DATE)
    kw.setdefault("include_in_clinic_total", True)
    kw.setdefault("updated_at", STAMP)
    kw.setdefault("related_patient_id", 1)
    return add(session, Expense(amount=amount, related_treatment_plan_item_id=item_id, **kw))


def commits(session):
    seen = []
    event.listen(session, "after_commit", lambda s: seen.append(1))
    return seen


@pytest.mark.parametrize(
    "status, amount, paid, posts",
    [
        ("Done", 100.0, 100.0, True),
        ("  Done ", 100.0, 100.0, True),
        ("done", 100.0, 100.0, False),
        ("Planned", 100.0, 100.0, False),
        ("Done", 100.0, 99.9999995, True),   # within the tolerance
        ("Done", 100.0, 99.99999, False),
        ("Done", 0.0, 500.0, False),
        ("Done", 1e-06, 500.0, False),
        ("Done", 2e-06, 1e-06, True),
        ("Done", 5.0, -20.0, False),        # negative paid counts as nothing
        ("Done", 5.0, None, False),
    ],
)
def test_posting_rule(session, monkeypatch, status, amount, paid, posts):
    item, _ = treatment(session, status=status, pays=[(100.0, date(2024, 3, 1))])
    exp = expense(session, item.id, amount=amount, include_in_clinic_total=not posts)
    monkeypatch.setattr(ob, "treatment_billing_totals_many",
                        lambda s, ids: {i: {"billing_paid": paid} for i in ids})

    assert ob.recompute_linked_expense_posting(session) is True
    session.expire_all()
    exp = session.get(Expense, exp.id)
    assert exp.include_in_clinic_total is posts
    assert exp.date == ("2024-03-01" if posts else ITEM_DATE)
    assert exp.updated_at > STAMP


def test_missing_billing_entry_and_missing_item(session, monkeypatch):
    item, _ = treatment(session)
    kept = expense(session, item.id)
    orphan = expense(session, 9999)
    skipped = expense(session, 0)
    monkeypatch.setattr(ob, "treatment_billing_totals_many", lambda s, ids: {})

    assert ob.recompute_linked_expense_posting(session) is True
    assert (kept.include_in_clinic_total, kept.date) == (False, ITEM_DATE)
    assert (orphan.include_in_clinic_total, orphan.date) == (False, OWN_DATE)
    assert (skipped.include_in_clinic_total, skipped.updated_at) == (True, STAMP)


def test_real_billing_dates_and_moving_back(session):
    item, inv = treatment(session, pays=[(60.0, date(2024, 2, 15)), (40.0, date(2024, 3, 1))])
    # A cancelled invoice of the item still dates the expense; a reversal row
    # that was itself reversed does not count.
    dead = add(session, Invoice(patient_id=1, status="Cancelled"))
    add(session, InvoiceItem(invoice_id=dead.id, treatment_plan_item_id=item.id, qty=1, unit_price=5.0),
        Payment(invoice_id=dead.id, amount=5.0, payment_date=date(2024, 4, 1)),
        Payment(invoice_id=inv.id, amount=-1.0, payment_date=date(2024, 5, 1), is_reversal=True, is_reversed=True))
    exp = expense(session, item.id, amount=100.0, include_in_clinic_total=False)
    too_big = expense(session, item.id, amount=100.5)
    session.commit()

    assert ob.recompute_linked_expense_posting(session, item_id=item.id) is True
    with Session(session.get_bind()) as other:
        got = {e.id: (e.include_in_clinic_total, e.date) for e in other.exec(select(Expense))}
    assert got == {exp.id: (True, "2024-04-01"), too_big.id: (False, ITEM_DATE)}

    # Nothing to change: no write, no commit.
    stamp = exp.updated_at
    seen = commits(session)
    assert ob.recompute_linked_expense_posting(session) is False
    assert seen == [] and exp.updated_at == stamp

    item.status = "Planned"
    session.commit()
    assert ob.recompute_linked_expense_posting(session, patient_id=1) is True
    assert (exp.include_in_clinic_total, exp.date) == (False, ITEM_DATE)


def test_payment_without_date_takes_local_day_of_creation(session):
    item, inv = treatment(session)
    add(session, Payment(invoice_id=inv.id, amount=100.0, payment_date=None,
                         created_at=datetime(2024, 3, 1, 23, 30)))
    exp = expense(session, item.id)
    assert ob.recompute_linked_expense_posting(session) is True
    assert exp.date == "2024-03-02"  # Africa/Cairo, UTC+2 in March


def test_filters(session, monkeypatch):
    monkeypatch.setattr(ob, "treatment_billing_totals_many", lambda s, ids: {i: {"billing_paid": 1e9} for i in ids})
    a, _ = treatment(session)
    b, _ = treatment(session)
    ea = expense(session, a.id, include_in_clinic_total=False)
    eb = expense(session, b.id, include_in_clinic_total=False, related_patient_id=2)

    assert ob.recompute_linked_expense_posting(session, patient_id=3, commit=False) is False
    assert ob.recompute_linked_expense_posting(session, item_id=str(b.id), commit=False) is True
    assert (ea.include_in_clinic_total, eb.include_in_clinic_total) == (False, True)
    assert ob.recompute_linked_expense_posting(session, patient_id=0, item_id=0, commit=False) is True
    assert ea.include_in_clinic_total is True


def test_commit_flag(session):
    item, _ = treatment(session, pays=[(100.0, date(2024, 3, 1))])
    exp = expense(session, item.id, include_in_clinic_total=False)
    session.commit()
    seen = commits(session)

    assert ob.recompute_linked_expense_posting(session, commit=False) is True
    assert seen == []
    assert session.execute(select(Expense.date).where(Expense.id == exp.id)).scalar_one() == "2024-03-01"
    session.rollback()
    assert (exp.include_in_clinic_total, exp.date) == (False, OWN_DATE)

    assert ob.recompute_linked_expense_posting(session) is True
    assert seen == [1]


@pytest.mark.parametrize("kw", [{"patient_id": "x"}, {"item_id": "1.5"}, {"item_id": object()}])
def test_bad_filter_raises_before_any_query(kw):
    with pytest.raises((ValueError, TypeError)):
        ob.recompute_linked_expense_posting(NoDatabase(), **kw)


def test_nothing_linked(session):
    expense(session, None)
    expense(session, -4)
    seen = commits(session)
    assert ob.recompute_linked_expense_posting(session) is False
    assert seen == []


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([], None),
        ([{"payment_date": "2024-02-15"}, {"payment_date": " 2024-03-01 "}, {"payment_date": "2024-01-01"}],
         "2024-03-01"),
        ([{"payment_date": "2024-03-01T10:00"}, {"payment_date": "2024-03-01"}], "2024-03-01"),
        ([{}, {"payment_date": None, "created_at": None}], None),
        ([{"created_at": datetime(2024, 6, 30, 22, 30)}, {"payment_date": "2024-06-30"}], "2024-07-01"),
    ],
)
def test_latest_from_rows(rows, expected):
    assert ob._latest_payment_date_from_rows([SimpleNamespace(**r) for r in rows]) == expected


def test_latest_for_item_without_invoices(session):
    item = add(session, TreatmentPlanItem(patient_id=1, status="Done"))
    add(session, InvoiceItem(invoice_id=None, treatment_plan_item_id=item.id))
    assert ob._latest_payment_date_for_item(session, item.id) is None


def test_reads_once_per_set_of_items(session, engine, monkeypatch):
    calls = []
    monkeypatch.setattr(ob, "treatment_billing_totals_many",
                        lambda s, ids: calls.append(list(ids)) or {i: {"billing_paid": 100.0} for i in ids})
    items = [treatment(session, pays=[(100.0, date(2024, 3, d))])[0] for d in (1, 2, 3)]
    for item in items:
        expense(session, item.id, include_in_clinic_total=False)
        expense(session, item.id, amount=50.0, include_in_clinic_total=False)
    with sent_statements(engine) as sent:
        assert ob.recompute_linked_expense_posting(session, commit=False) is True
    seen = [s.split()[0] for s in sent]
    assert calls == [sorted(i.id for i in items)]
    # expenses, items, then the lines and the payments of all items at once; one flush of the changes,
    # which reads the restores' record of handed-over tables once (the save check of edited patient rows)
    assert seen[:4] == ["SELECT"] * 4
    reads = [s for s in sent[4:] if not s.startswith("UPDATE")]
    assert "UPDATE" in seen[4:] and len(reads) == 1 and "FROM systemsetting" in reads[0], sent[4:]
    assert [e.date for e in session.exec(select(Expense).order_by(Expense.id))] == [
        "2024-03-01", "2024-03-01", "2024-03-02", "2024-03-02", "2024-03-03", "2024-03-03"]


def test_batched_dates_match_the_per_item_rule(session, monkeypatch):
    """The dates read for all items at once equal _latest_payment_date_for_item
    of each: shared invoices, lines without an invoice, reversed payments and
    the created_at fallback."""
    monkeypatch.setattr(ob, "treatment_billing_totals_many", lambda s, ids: {i: {"billing_paid": 1e9} for i in ids})
    plain, _ = treatment(session, pays=[(30.0, date(2024, 3, 5)), (30.0, date(2024, 3, 9))])
    shared, shared_inv = treatment(session, pays=[(30.0, date(2024, 4, 1))])
    other = add(session, TreatmentPlanItem(patient_id=1, status="Done", date=ITEM_DATE))
    add(session, InvoiceItem(invoice_id=shared_inv.id, treatment_plan_item_id=other.id, qty=1, unit_price=1.0),
        InvoiceItem(invoice_id=None, treatment_plan_item_id=other.id, qty=1, unit_price=1.0))
    reversed_only, inv = treatment(session)
    add(session, Payment(invoice_id=inv.id, amount=30.0, payment_date=date(2025, 1, 1), is_reversed=True),
        Payment(invoice_id=inv.id, amount=30.0, payment_date=None, created_at=datetime(2024, 6, 7, 8, 0)))
    unpaid, _ = treatment(session)
    no_line = add(session, TreatmentPlanItem(patient_id=1, status="Done", date=ITEM_DATE))
    items = [plain, shared, other, reversed_only, unpaid, no_line]
    for item in items:
        expense(session, item.id, amount=1.0)
    expected = {i.id: ob._latest_payment_date_for_item(session, i.id) for i in items}
    assert expected[plain.id] == "2024-03-09" and expected[other.id] == "2024-04-01"
    assert expected[unpaid.id] is None and expected[no_line.id] is None

    ob.recompute_linked_expense_posting(session, commit=False)
    dates = {e.related_treatment_plan_item_id: e.date for e in session.exec(select(Expense))}
    assert dates == {i: expected[i] or ITEM_DATE for i in expected}


def test_a_replaced_per_item_date_is_used(session, monkeypatch):
    monkeypatch.setattr(ob, "treatment_billing_totals_many", lambda s, ids: {i: {"billing_paid": 1e9} for i in ids})
    asked = []
    monkeypatch.setattr(ob, "_latest_payment_date_for_item", lambda s, i: asked.append(i) or "2030-01-01")
    items = [treatment(session)[0] for _ in range(2)]
    for item in items:
        expense(session, item.id, amount=1.0)
    ob.recompute_linked_expense_posting(session, commit=False)
    assert asked == sorted(i.id for i in items)
    assert {e.date for e in session.exec(select(Expense))} == {"2030-01-01"}
