"""Deleting a treatment-linked expense undoes the billing of its item."""

import threading
from datetime import date, datetime

import pytest
from sqlalchemy import text
from sqlmodel import Session, select

from app import constants as C
from app.models import Expense, Invoice, InvoiceItem, Payment, TreatmentPlanItem
from app.services import outlaywatch as ow
from app.services import tillcore

from ..lockwaits import wait_for_waiter
from ..statements import sent_statements
from tests.parents import with_parents

ACTOR = 5
MARKER = "[Linked expense reversal]"
REFUSAL = "لا يمكن عكس مصروف مرتبط ببند داخل فاتورة مشتركة تضم خدمات أخرى"


def add(session, *rows):
    session.add_all(with_parents(session, *rows))
    session.flush()
    return rows if len(rows) > 1 else rows[0]


def pay(session, inv, amount, method="Card", **kw):
    kw.setdefault("payment_date", date(2024, 3, 1))
    return add(session, Payment(invoice_id=inv.id, amount=amount, method=method, **kw))


def linked_expense(session, item_id, amount=30.0, **kw):
    return add(session, Expense(amount=amount, related_treatment_plan_item_id=item_id, related_patient_id=1,
                                date="2024-01-10", **kw))


class World:
    """A done item billed on two invoices (A twice, B once) with assorted
    payments, one expense to delete and one more linked to the item."""

    def __init__(self, session, notes=None):
        s = session
        self.item = add(s, TreatmentPlanItem(patient_id=1, status="Done", date="2024-01-10",
                                             executed_final_price=150.0))
        self.a = add(s, Invoice(patient_id=1, status="Paid", notes=notes))
        self.b = add(s, Invoice(patient_id=1, status="Paid"))
        add(s, InvoiceItem(invoice_id=self.b.id, treatment_plan_item_id=self.item.id, qty=1, unit_price=50.0),
            InvoiceItem(invoice_id=self.a.id, treatment_plan_item_id=self.item.id, qty=1, unit_price=60.0),
            InvoiceItem(invoice_id=self.a.id, treatment_plan_item_id=self.item.id, qty=1, unit_price=40.0),
            InvoiceItem(invoice_id=None, treatment_plan_item_id=self.item.id, qty=1, unit_price=1.0))
        self.a100 = pay(s, self.a, 100.0)
        pay(s, self.a, 0.0)
        pay(s, self.a, -5.0)
        self.b50 = pay(s, self.b, 50.0, method="")
        old = pay(s, self.b, 70.0, is_reversed=True)
        pay(s, self.b, -70.0, is_reversal=True, original_payment_id=old.id)
        self.expense = linked_expense(s, self.item.id)
        self.other = linked_expense(s, self.item.id, amount=10.0, include_in_clinic_total=True)
        self.other.date = "2024-03-01"
        s.commit()


def payments(session):
    return session.exec(select(Payment).order_by(Payment.id)).all()


@pytest.mark.parametrize("reason", ["", "تلف التركيبة"])
def test_cascade_reversal(session, reason):
    w = World(session)
    before = {p.id for p in payments(session)}

    out = ow.reverse_linked_expense_delete(session, w.expense, ACTOR, reason=reason)

    assert list(out) == ["ok", "mode", "reversal_ids", "treatment_item_id"]
    assert out["ok"] is True and out["mode"] == "cascade-linked-treatment-reversal"
    assert out["treatment_item_id"] == w.item.id and type(out["treatment_item_id"]) is int

    with Session(session.get_bind()) as fresh:
        rows = {p.id: p for p in payments(fresh)}
        created = [rows[i] for i in out["reversal_ids"]]
        assert set(rows) - before == set(out["reversal_ids"])
        # Invoice A first (ascending ids), each invoice once.
        assert [(r.original_payment_id, r.amount, r.method, r.invoice_id) for r in created] == [
            (w.a100.id, -100.0, "Card", w.a.id), (w.b50.id, -50.0, "Cash", w.b.id)]
        suffix = f" — {reason}" if reason else ""
        assert [r.note for r in created] == [f"Refund for linked expense reversal #{w.a100.id}{suffix}",
                                             f"Refund for linked expense reversal #{w.b50.id}{suffix}"]
        assert all(r.is_reversal and r.received_by_user_id == ACTOR for r in created)
        for orig in (rows[w.a100.id], rows[w.b50.id]):
            assert orig.is_reversed and orig.reversed_by_user_id == ACTOR
            assert orig.reversed_reason == (reason or "Linked expense reversal")
            assert isinstance(orig.reversed_at, datetime)
        assert sorted(p.amount for p in rows.values() if p.id in before and p.is_reversed) == [50.0, 70.0, 100.0]

        assert fresh.exec(select(InvoiceItem)).all() == []
        for inv in fresh.exec(select(Invoice)):
            assert (inv.status, inv.notes) == ("Cancelled", MARKER)
        item = fresh.get(TreatmentPlanItem, w.item.id)
        assert (item.status, item.executed_final_price) == ("Planned", None)
        assert [e.id for e in fresh.exec(select(Expense))] == [w.other.id]
        # The expense still linked was decided again: the item is no longer done.
        other = fresh.get(Expense, w.other.id)
        assert (other.include_in_clinic_total, other.date) == (False, "2024-01-10")


def test_second_reversal_offsets_nothing_twice(session):
    w = World(session)
    assert ow._reverse_invoice_payments(session, w.b.id, ACTOR) == [
        r.id for r in payments(session) if r.original_payment_id == w.b50.id]
    assert ow._reverse_invoice_payments(session, w.b.id, ACTOR, reason="again") == []
    assert session.get(Invoice, w.b.id).status != "Paid"  # recomputed from the totals


def test_live_reversals_of_an_invoice_are_read_once(session, engine):
    """One read answers whether each payment is already offset, whatever the
    number of payments; the answers are those of a read per payment."""
    w = World(session)
    extra = [pay(session, w.b, 10.0 + n) for n in range(3)]
    offset = pay(session, w.b, 9.0)
    pay(session, w.b, -9.0, is_reversal=True, original_payment_id=offset.id)
    with sent_statements(engine) as seen:
        created = ow._reverse_invoice_payments(session, w.b.id, ACTOR)
    assert len([q for q in seen if "original_payment_id IN" in q]) == 1
    offset_ids = {r.original_payment_id for r in payments(session) if r.id in created}
    assert offset_ids == {w.b50.id, *(p.id for p in extra)}


@pytest.mark.parametrize(
    "notes, expected",
    [(None, MARKER), ("", MARKER), ("  old note \n", f"old note {MARKER}"),
     (f"  seen {MARKER} before ", f"  seen {MARKER} before ")],
)
def test_cancelled_invoice_notes(session, notes, expected):
    w = World(session, notes=notes)
    ow.reverse_linked_expense_delete(session, w.expense, ACTOR)
    assert session.get(Invoice, w.a.id).notes == expected


@pytest.mark.parametrize("link, mode", [(None, "direct"), (0, "direct"), (-3, "direct"), (9999, "orphan-expense")])
def test_expense_alone_is_deleted(session, link, mode):
    w = World(session)
    lone = linked_expense(session, link)
    session.commit()
    out = ow.reverse_linked_expense_delete(session, lone, ACTOR, reason="x")
    assert out == {"ok": True, "mode": mode, "reversal_ids": []}
    with Session(session.get_bind()) as fresh:
        assert fresh.get(Expense, lone.id) is None
        assert len(payments(fresh)) == 6 and fresh.get(TreatmentPlanItem, w.item.id).status == "Done"


def test_item_without_invoice_lines(session):
    item = add(session, TreatmentPlanItem(patient_id=1, status="Done", executed_final_price=80.0))
    exp = linked_expense(session, item.id)
    session.commit()
    out = ow.reverse_linked_expense_delete(session, exp, ACTOR)
    assert out == {"ok": True, "mode": "cascade-linked-treatment-reversal", "reversal_ids": [],
                   "treatment_item_id": item.id}
    session.expire_all()
    assert (item.status, item.executed_final_price) == ("Planned", None)
    assert session.get(Expense, exp.id) is None


def snapshot(session):
    session.expire_all()
    return ([(p.id, p.amount, p.is_reversed) for p in payments(session)],
            len(session.exec(select(InvoiceItem)).all()),
            [(i.status, i.notes) for i in session.exec(select(Invoice).order_by(Invoice.id))],
            [t.status for t in session.exec(select(TreatmentPlanItem))],
            len(session.exec(select(Expense)).all()))


@pytest.mark.parametrize("other_link", [77, None])
@pytest.mark.parametrize("commit", [True, False])
def test_shared_invoice_refused_before_any_change(session, other_link, commit):
    w = World(session)
    # Invoice B, the later one, also bills something else.
    add(session, InvoiceItem(invoice_id=w.b.id, treatment_plan_item_id=other_link, qty=1, unit_price=9.0))
    session.commit()
    before = snapshot(session)
    w.item.title = "pending change of the caller"

    with pytest.raises(ValueError) as err:
        ow.reverse_linked_expense_delete(session, w.expense, ACTOR, commit=commit)
    assert str(err.value) == REFUSAL
    assert (w.item.title == "pending change of the caller") is not commit  # rolled back only with commit
    assert snapshot(session) == before  # nothing flushed either


@pytest.mark.parametrize("commit", [True, False])
def test_failure_after_changes(session, monkeypatch, commit):
    w = World(session)
    before = snapshot(session)
    boom = RuntimeError("posting failed")

    def failing(*args, **kwargs):
        raise boom

    monkeypatch.setattr(ow, "recompute_linked_expense_posting", failing)
    with pytest.raises(RuntimeError) as err:
        ow.reverse_linked_expense_delete(session, w.expense, ACTOR, commit=commit)
    assert err.value is boom
    # Without commit the flushed work stays in the caller's transaction.
    reversals = session.exec(select(Payment).where(Payment.is_reversal == True, Payment.amount == -100.0)).all()  # noqa: E712
    assert len(reversals) == (0 if commit else 1)
    session.rollback()
    assert snapshot(session) == before


def test_bad_item_link_fails_before_any_work(session):
    w = World(session)
    w.item.title = "pending"

    class Odd:
        related_treatment_plan_item_id = "abc"

    with pytest.raises(ValueError):
        ow.reverse_linked_expense_delete(session, Odd(), ACTOR)
    assert w.item.title == "pending"


def test_arguments_are_checked():
    with pytest.raises(TypeError):
        ow.reverse_linked_expense_delete(None, None, ACTOR, "reason")
    with pytest.raises(TypeError):
        ow.reverse_linked_expense_delete(None, None)


@pytest.mark.parametrize("lines, expected", [([], False), ([5, 5], False), ([5, 6], True), ([5, None], True)])
def test_shared_invoice_item_exists(session, lines, expected):
    inv = add(session, Invoice(patient_id=1))
    for link in lines:
        add(session, InvoiceItem(invoice_id=inv.id, treatment_plan_item_id=link))
    assert ow._shared_invoice_item_exists(session, inv.id, "5") is expected


# ---- the billing lock (PostgreSQL) ------------------------------------------------------

HELD = """
    SELECT classid::bigint, objid::bigint FROM pg_locks
     WHERE locktype = 'advisory' AND granted AND pid = :pid
       AND database = (SELECT oid FROM pg_database WHERE datname = current_database())
"""


def backend_pid(session):
    return session.execute(text("SELECT pg_backend_pid()")).scalar_one()


@pytest.mark.parametrize("link, locked", [("item", True), (9999, True), (None, False)])
def test_lock_held_by_caller_without_commit(pg_engine, make_session, link, locked):
    s, watch = make_session(), make_session()
    w = World(s)
    link = w.item.id if link == "item" else link
    exp = linked_expense(s, link)
    s.commit()
    pid = backend_pid(s)
    ow.reverse_linked_expense_delete(s, exp, ACTOR, commit=False)
    held = [tuple(r) for r in watch.execute(text(HELD), {"pid": pid})]
    assert held == ([(C.TREATMENT_BILLING_LOCK_NAMESPACE, link)] if locked else [])
    s.rollback()
    assert watch.execute(text(HELD), {"pid": pid}).all() == []


def test_reversal_waits_for_the_billing_lock(pg_engine, make_session):
    setup, first, second, watch = make_session(), make_session(), make_session(), make_session()
    w = World(setup)
    item_id, expense_id, invoice_id = w.item.id, w.expense.id, w.a.id

    # The first transaction bills one more payment of the item under its lock.
    tillcore.lock_treatment_billing_item(first, item_id)
    late = Payment(invoice_id=invoice_id, amount=25.0, method="Card")
    first.add(late)
    first.flush()

    exp = second.get(Expense, expense_id)
    pid = backend_pid(second)
    outcome = {}

    def run():
        try:
            outcome["result"] = ow.reverse_linked_expense_delete(second, exp, ACTOR)
        except BaseException as exc:  # reported below
            outcome["error"] = exc

    worker = threading.Thread(target=run)
    worker.start()
    try:
        wait_for_waiter(pg_engine, advisory=True, pid=pid, timeout=60)
        first.commit()
    finally:
        worker.join(60)
    assert not worker.is_alive() and "error" not in outcome
    # The payment committed under the lock was seen and offset too.
    originals = [watch.get(Payment, i).original_payment_id for i in outcome["result"]["reversal_ids"]]
    assert originals == [w.a100.id, late.id, w.b50.id]


def test_line_reads_keep_their_comparison_for_any_value(session):
    """The reads kept with a bound value answer as the comparison built per
    call: a null link matches the lines without one (IS NULL), a repeated
    call sees rows added since, and each id gets only its own lines."""
    w = World(session)
    loose = add(session, InvoiceItem(invoice_id=w.b.id, treatment_plan_item_id=None, qty=1, unit_price=2.0))
    assert [li.id for li in ow._linked_invoice_items(session, None)] == [loose.id]
    assert ow._shared_invoice_item_exists(session, w.b.id, w.item.id)
    assert not ow._shared_invoice_item_exists(session, w.a.id, w.item.id)
    assert len(ow._linked_invoice_items(session, w.item.id)) == 4
    add(session, InvoiceItem(invoice_id=w.a.id, treatment_plan_item_id=w.item.id, qty=1, unit_price=3.0))
    assert len(ow._linked_invoice_items(session, w.item.id)) == 5
    assert ow._linked_invoice_items(session, w.item.id + 1000) == []
