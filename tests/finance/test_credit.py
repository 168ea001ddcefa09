"""Patient credit: measurement, the credit lock, and its use on open invoices."""
import threading

import pytest
from sqlalchemy import text
from sqlmodel import select

from ..lockwaits import wait_for_waiter

EXAM = "Auto exam fee: visit"


@pytest.fixture
def holder(clinic, C):
    def make(patient, *amounts, **kw):
        inv = clinic.invoice(patient, notes=C.PATIENT_CREDIT_NOTES, status="Paid", **kw)
        for a in amounts:
            clinic.pay(inv, a)
        return inv
    return make


def _pays(session, m, invoice_id):
    return session.exec(select(m.Payment).where(m.Payment.invoice_id == invoice_id).order_by(m.Payment.id)).all()


@pytest.mark.parametrize("held, credit", [
    ((), 0.0),
    (((70.25,), (-30.0,)), 70.25),
    (((70.25,), (29.75,)), 100.0),
    (((0.1, 0.2),), 0.3),
])
def test_credit_measurement(L, clinic, holder, session, held, credit):
    p = clinic.patient()
    for amounts in held:
        holder(p, *amounts)
    clinic.invoice(p, items=[(1, 500)], pays=[200])  # money on an ordinary invoice is no credit
    assert L._get_patient_credit_amount(session, p.id) == credit


def test_lock_statement(L, session, sql_log):
    with sql_log() as seen:
        L._lock_patient_credit_for_update(session, 0)
        L._lock_patient_credit_for_update(session, None)
    assert seen == []
    with sql_log() as seen:
        L._lock_patient_credit_for_update(session, "7")
    pg = session.get_bind().dialect.name == "postgresql"
    assert [s for s in seen if "pg_advisory_xact_lock" in s] == (
        ["SELECT pg_advisory_xact_lock(%(namespace)s, %(entity_id)s)"] if pg else [])
    with pytest.raises(ValueError):
        L._lock_patient_credit_for_update(session, "seven")


def test_nothing_to_apply_writes_nothing(L, clinic, holder, session, m):
    p = clinic.patient()
    holder(p, -10)
    inv = clinic.invoice(p, items=[(1, 100)])
    before = len(session.exec(select(m.Payment)).all())
    assert L._apply_credit_to_open_invoices(session, p.id, 1) == {"ok": True, "applied": 0.0, "remaining_credit": 0.0}
    assert len(session.exec(select(m.Payment)).all()) == before and inv.status == "Open"


def test_worked_example_exam_fees_first(L, C, clinic, holder, session, m):
    p = clinic.patient()
    h = holder(p, 150, id=1)
    debts = {3: (100, ""), 12: (50, EXAM), 15: (30, EXAM), 20: (40, "")}
    for inv_id, (debt, notes) in debts.items():
        clinic.invoice(p, items=[(1, debt)], id=inv_id, notes=notes)
    stale = clinic.invoice(p, items=[(1, 10)], pays=[10], id=30)  # "Open" but nothing owed
    result = L._apply_credit_to_open_invoices(session, p.id, 5)
    assert result == {"ok": True, "applied": 150.0, "remaining_credit": 0.0}
    session.expire_all()
    statuses = {i: session.get(m.Invoice, i).status for i in (3, 12, 15, 20, 30)}
    assert statuses == {3: "Partially Paid", 12: "Paid", 15: "Paid", 20: "Open", 30: "Open"}
    applied = [pay for pay in session.exec(select(m.Payment).where(m.Payment.note == C.PATIENT_CREDIT_APPLIED_NOTE)
                                           .order_by(m.Payment.id))]
    assert [(a.invoice_id, a.amount, a.method, a.received_by_user_id) for a in applied] == [
        (15, 30.0, C.INTERNAL_CREDIT_PAYMENT_METHOD, 5), (12, 50.0, C.INTERNAL_CREDIT_PAYMENT_METHOD, 5),
        (3, 70.0, C.INTERNAL_CREDIT_PAYMENT_METHOD, 5)]
    used = _pays(session, m, h.id)[1:]
    assert [(u.amount, u.is_reversal, u.note) for u in used] == [
        (-30.0, True, f"{C.PATIENT_CREDIT_USED_NOTE_PREFIX}15 payment #{applied[0].id}"),
        (-50.0, True, f"{C.PATIENT_CREDIT_USED_NOTE_PREFIX}12 payment #{applied[1].id}"),
        (-70.0, True, f"{C.PATIENT_CREDIT_USED_NOTE_PREFIX}3 payment #{applied[2].id}")]
    assert L._get_patient_credit_amount(session, p.id) == 0.0
    assert stale.status == "Open"


@pytest.mark.parametrize("credit, status, debt, paid_before, expected_status, remaining", [
    (40, "Open", 100, 0, "Partially Paid", 0.0),
    (100, "Partially Paid", 100, 40, "Paid", 40.0),
])
def test_single_invoice(L, clinic, holder, session, credit, status, debt, paid_before, expected_status, remaining):
    p = clinic.patient()
    holder(p, credit)
    inv = clinic.invoice(p, items=[(1, debt)], pays=[paid_before] if paid_before else [], status=status)
    out = L._apply_credit_to_open_invoices(session, p.id, 1)
    assert out["applied"] == min(credit, debt - paid_before) and out["remaining_credit"] == remaining
    assert inv.status == expected_status


def test_uses_come_from_holders_that_hold_credit(L, C, clinic, holder, session, m):
    p = clinic.patient()
    spent = holder(p, 50, -80)      # oldest holder, already driven below zero
    small = holder(p, 30)
    big = holder(p, 100)
    inv = clinic.invoice(p, items=[(1, 120)])
    assert L._get_patient_credit_amount(session, p.id) == 130.0
    out = L._apply_credit_to_open_invoices(session, p.id, 1)
    assert out == {"ok": True, "applied": 120.0, "remaining_credit": 10.0}
    applied = [x for x in _pays(session, m, inv.id) if x.note == C.PATIENT_CREDIT_APPLIED_NOTE]
    assert [x.amount for x in applied] == [120.0]
    note = f"{C.PATIENT_CREDIT_USED_NOTE_PREFIX}{inv.id} payment #{applied[0].id}"
    assert [(x.amount, x.note) for x in _pays(session, m, small.id)[1:]] == [(-30.0, note)]
    assert [(x.amount, x.note) for x in _pays(session, m, big.id)[1:]] == [(-90.0, note)]
    assert len(_pays(session, m, spent.id)) == 2
    # what is left is what is measured: no credit is spent twice
    assert L._get_patient_credit_amount(session, p.id) == 10.0
    again = clinic.invoice(p, items=[(1, 50)])
    assert L._apply_credit_to_open_invoices(session, p.id, 1)["applied"] == 10.0
    assert L._get_patient_credit_amount(session, p.id) == 0.0 and again.status == "Partially Paid"


@pytest.mark.parametrize("deposits, debts, applied, statuses", [
    ((0.1, 0.2), (0.1, 0.1, 0.1, 0.05), 0.3, ["Paid", "Paid", "Paid", "Open"]),
    ((1.1,), (0.1, 1.0, 5.0), 1.1, ["Paid", "Paid", "Open"]),   # 1.1 - 0.1 - 1.0 leaves 2e-16
])
def test_amounts_are_whole_cents(L, clinic, holder, session, m, C, deposits, debts, applied, statuses):
    p = clinic.patient()
    holder(p, *deposits)
    invs = [clinic.invoice(p, items=[(1, d)]) for d in debts]
    out = L._apply_credit_to_open_invoices(session, p.id, 1)
    assert out == {"ok": True, "applied": applied, "remaining_credit": 0.0}
    written = session.exec(select(m.Payment).where(m.Payment.method == C.INTERNAL_CREDIT_PAYMENT_METHOD)).all()
    assert all(abs(w.amount) >= 0.005 and round(w.amount, 2) == w.amount for w in written)
    assert [i.status for i in invs] == statuses


def test_without_commit_only_flushes(L, clinic, holder, session, m, make_session):
    p = clinic.patient()
    holder(p, 60)
    inv = clinic.invoice(p, items=[(1, 60)])
    session.commit()
    out = L._apply_credit_to_open_invoices(session, p.id, 1, commit=False)
    assert out == {"ok": True, "applied": 60.0, "remaining_credit": 0.0}
    assert session.get(m.Invoice, inv.id).status == "Paid"
    assert make_session().get(m.Invoice, inv.id).status == "Open"   # nothing committed
    session.rollback()
    assert session.get(m.Invoice, inv.id).status == "Open"


def test_commit_makes_the_use_visible(L, clinic, holder, session, m, make_session):
    p = clinic.patient()
    holder(p, 60)
    inv = clinic.invoice(p, items=[(1, 100)])
    session.commit()
    L._apply_credit_to_open_invoices(session, p.id, 1)
    assert make_session().get(m.Invoice, inv.id).status == "Partially Paid"


def test_two_applications_never_spend_more_than_the_credit(L, clinic, holder, session, m, make_session, pg_engine):
    p = clinic.patient()
    holder(p, 100)
    invs = [clinic.invoice(p, items=[(1, 80)]) for _ in range(2)]
    session.commit()
    first, second = make_session(), make_session()
    L._lock_patient_credit_for_update(first, p.id)  # first holds the lock
    second_pid = second.execute(text("SELECT pg_backend_pid()")).scalar_one()
    done = {}

    def other():
        done["result"] = L._apply_credit_to_open_invoices(second, p.id, 2)

    t = threading.Thread(target=other)
    t.start()
    try:
        wait_for_waiter(pg_engine, pid=second_pid, key=(L.FINANCIAL_CREDIT_LOCK_NAMESPACE, p.id))
        assert "result" not in done  # still waiting behind the first session's lock
        done["first"] = L._apply_credit_to_open_invoices(first, p.id, 1)
    finally:
        first.rollback() if "first" not in done else None
        t.join(30)
    assert not t.is_alive()
    second.commit()  # nothing was left to apply there: its lock lasts until the caller ends it
    assert done["first"]["applied"] + done["result"]["applied"] == 100.0
    check = make_session()
    assert L._get_patient_credit_amount(check, p.id) == 0.0
    applied = check.exec(select(m.Payment).where(m.Payment.amount > 0, m.Payment.invoice_id.in_([i.id for i in invs]))).all()
    assert round(sum(a.amount for a in applied), 2) == 100.0


@pytest.mark.parametrize("case, expected", [
    ("none", 0.0), ("cancelled", 0.0), ("holder", 0.0), ("empty", 0.0), ("linked", 0.0),
    ("standalone", 130.0), ("overdiscounted", 0.0),
])
def test_standalone_total(L, C, clinic, session, case, expected):
    p = clinic.patient()
    if case == "none":
        inv = None
    else:
        kw = {"cancelled": {"status": "Cancelled"}, "holder": {"notes": C.PATIENT_CREDIT_NOTES}}.get(case, {})
        items = {"empty": [], "linked": [(1, 100, 7)], "overdiscounted": [(1, 10)]}.get(case, [(1, 100), (1, 50)])
        inv = clinic.invoice(p, items=items, discount=20 if case != "overdiscounted" else 50, **kw)
    assert L._standalone_invoice_total(session, inv) == expected


def test_standalone_total_of_a_patient(L, clinic, session):
    p = clinic.patient()
    assert L._standalone_invoice_total_for_patient(session, p.id) == 0
    clinic.invoice(p, items=[(1, 100)], discount=20)
    clinic.invoice(p, items=[(2, 25)])
    clinic.invoice(p, items=[(1, 100, 3)])
    assert L._standalone_invoice_total_for_patient(session, p.id) == 130.0
