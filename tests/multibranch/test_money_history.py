"""Generated histories of a patient's money at a branch (invoices, exam fees,
items, payments, reversals, voids, cancellations, replacements), carried to
main after every step: after each one the accounting core, the branch's
balance row, main's row rebuilt from the replicas, both dashboards' collected
figures and the debtor side (the debtors report the portable dashboard lists,
the balance summary of the dashboard) agree with a hand count to the cent, and
every figure is finite and bounded."""

from __future__ import annotations

import math
import uuid
from datetime import datetime, timedelta

import pytest
from hypothesis import strategies as S
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule, run_state_machine_as_test
from sqlmodel import select

from app.models import Invoice, InvoiceItem, Patient, Payment, TreatmentPlanItem

from ..stateful import budget
from .moneyservers import money_flags_kept, money_server_setup  # noqa: F401 (fixtures)

BOUND = 10 ** 12
VOIDED = datetime(2025, 1, 2, 3, 4)
CENTS = S.integers(min_value=1, max_value=500_000)  # 0.01 to 5000.00


class Book:
    """The hand count of one invoice: lines and payments in cents."""

    def __init__(self, row_id, exam):
        self.id, self.exam = row_id, exam
        self.cancelled = self.voided = False
        self.lines = []  # [cents, linked, voided]
        self.payments = []  # [row id, cents, is_reversal, is_reversed, voided]

    @property
    def counted(self):
        return not self.cancelled and not self.voided

    def total(self):
        return sum(qty * cents for qty, cents, _, voided in self.lines if not voided)

    def paid(self):
        return sum(c for _, c, rev, revd, voided in self.payments if not voided and not (rev and revd))

    def carried(self):
        """What a cancelled exam fee that bills no treatment carries to the live one."""
        if not (self.exam and self.cancelled and not self.voided and self.lines):
            return 0
        if any(linked and not voided for _, _, linked, voided in self.lines):
            return 0
        return sum(c for _, c, rev, revd, voided in self.payments if c > 0 and not (voided or rev or revd))


class MoneyHistory(RuleBasedStateMachine):
    pair = None  # set by the test

    def __init__(self):
        super().__init__()
        self.books = []
        self.sent = {e["event_uid"] for e in self.pair.outbox_events(self.pair.branch)}
        self.clock = datetime(2026, 1, 1) + timedelta(days=len(self.sent))
        self.uid = f"H-{uuid.uuid4().hex[:10]}"
        with self.pair.branch.session() as s:
            patient = Patient(name="Generated", patient_uid=self.uid)
            s.add(patient)
            s.flush()
            plan = TreatmentPlanItem(patient_id=patient.id, name="filling", status="Planned")
            s.add(plan)
            s.commit()
            self.pid, self.plan = patient.id, plan.id
        self.collected_before = self.collected()
        self.carry()

    # ---- the branch's steps

    def carry(self):
        events = [e for e in self.pair.outbox_events(self.pair.branch) if e["event_uid"] not in self.sent]
        done = self.pair.carry(self.pair.branch, self.pair.main, events=events)
        assert {d.outcome for d in done} <= {"applied"}, done
        self.sent |= {e["event_uid"] for e in events}

    def created(self):
        self.clock += timedelta(minutes=1)
        return self.clock

    def open_invoice(self, exam, cents, qty=1):
        with self.pair.branch.session() as s:
            inv = Invoice(patient_id=self.pid, status="Open", notes="Auto exam fee: visit" if exam else "treatment",
                          created_at=self.created())
            s.add(inv)
            s.flush()
            s.add(InvoiceItem(invoice_id=inv.id, qty=qty, unit_price=cents / 100))
            s.commit()
            book = Book(inv.id, exam)
        book.lines.append([qty, cents, False, False])
        self.books.append(book)
        self.carry()

    def live(self):
        return [b for b in self.books if not b.voided]

    @rule(exam=S.booleans(), cents=CENTS, qty=S.integers(1, 3))
    def new_invoice(self, exam, cents, qty):
        self.open_invoice(exam, cents, qty)

    @precondition(lambda self: self.live())
    @rule(data=S.data(), cents=S.integers(0, 500_000), linked=S.booleans())
    def add_line(self, data, cents, linked):
        book = data.draw(S.sampled_from(self.live()))
        with self.pair.branch.session() as s:
            s.add(InvoiceItem(invoice_id=book.id, qty=1, unit_price=cents / 100,
                              treatment_plan_item_id=self.plan if linked else None))
            s.commit()
        book.lines.append([1, cents, linked, False])
        self.carry()

    @precondition(lambda self: self.live())
    @rule(data=S.data(), cents=CENTS)
    def pay(self, data, cents):
        self.pay_into(data.draw(S.sampled_from(self.live())), cents)

    def pay_into(self, book, cents):
        with self.pair.branch.session() as s:
            pay = Payment(invoice_id=book.id, patient_id=self.pid, amount=cents / 100, method="Cash",
                          payment_date=self.today())
            s.add(pay)
            s.commit()
            book.payments.append([pay.id, cents, False, False, False])
        self.carry()

    def payments(self, *, reversible=False):
        return [(b, p) for b in self.live() for p in b.payments
                if not p[4] and (not reversible or (not p[2] and not p[3]))]

    @precondition(lambda self: self.payments(reversible=True))
    @rule(data=S.data())
    def reverse(self, data):
        book, p = data.draw(S.sampled_from(self.payments(reversible=True)))
        with self.pair.branch.session() as s:
            original = s.get(Payment, p[0])
            original.is_reversed = True
            rev = Payment(invoice_id=book.id, patient_id=self.pid, amount=-p[1] / 100, is_reversal=True,
                          original_payment_id=p[0], method="Cash", payment_date=self.today())
            s.add_all([original, rev])
            s.commit()
            book.payments.append([rev.id, -p[1], True, False, False])
        p[3] = True
        self.carry()

    @precondition(lambda self: self.payments())
    @rule(data=S.data())
    def void_payment(self, data):
        _, p = data.draw(S.sampled_from(self.payments()))
        with self.pair.branch.session() as s:
            s.get(Payment, p[0]).voided_at = VOIDED
            s.commit()
        p[4] = True
        self.carry()

    @precondition(lambda self: any(not line[3] for b in self.live() for line in b.lines))
    @rule(data=S.data())
    def void_line(self, data):
        book, n = data.draw(S.sampled_from([(b, n) for b in self.live() for n, line in enumerate(b.lines) if not line[3]]))
        with self.pair.branch.session() as s:
            rows = s.exec(select(InvoiceItem).where(InvoiceItem.invoice_id == book.id).order_by(InvoiceItem.id)).all()
            rows[n].voided_at = VOIDED
            s.commit()
        book.lines[n][3] = True
        self.carry()

    @precondition(lambda self: self.live())
    @rule(data=S.data())
    def void_invoice(self, data):
        book = data.draw(S.sampled_from(self.live()))
        with self.pair.branch.session() as s:
            s.get(Invoice, book.id).voided_at = VOIDED
            s.commit()
        book.voided = True
        self.carry()

    def cancel(self, book):
        with self.pair.branch.session() as s:
            s.get(Invoice, book.id).status = "Cancelled"
            s.commit()
        book.cancelled = True
        self.carry()

    @precondition(lambda self: [b for b in self.live() if not b.cancelled])
    @rule(data=S.data())
    def cancel_invoice(self, data):
        self.cancel(data.draw(S.sampled_from([b for b in self.live() if not b.cancelled])))

    @precondition(lambda self: [b for b in self.live() if b.exam and not b.cancelled])
    @rule(data=S.data(), cents=CENTS)
    def replace_exam_fee(self, data, cents):
        self.replace(data.draw(S.sampled_from([b for b in self.live() if b.exam and not b.cancelled])), cents)

    def replace(self, book, cents):
        self.cancel(book)
        self.open_invoice(True, cents)

    @rule(field=S.sampled_from(["unit_price", "qty", "amount"]),
          value=S.sampled_from([BOUND + 0.01, 1e13, float("inf"), float("nan"), -1e300]))
    def unbounded_entry(self, field, value):
        with self.pair.branch.session() as s:
            inv = Invoice(patient_id=self.pid, status="Open", created_at=self.created())
            s.add(inv)
            s.flush()
            if field == "amount":
                s.add(Payment(invoice_id=inv.id, patient_id=self.pid, amount=value))
            else:
                s.add(InvoiceItem(invoice_id=inv.id, **{"qty": 1, "unit_price": 1.0, field: value}))
            with pytest.raises(ValueError, match=r"^invalid_financial_amount: (payment|invoiceitem)\.\S+"):
                s.commit()
            s.rollback()

    # ---- the hand count and the figures

    def today(self):
        from app.gatekit import _now_local_naive

        return _now_local_naive().date()

    def expected(self):
        counted = [b for b in self.books if b.counted]
        paid = {b.id: b.paid() for b in counted}
        exams = [b for b in counted if b.exam]
        if exams:
            paid[exams[-1].id] += sum(b.carried() for b in self.books)  # the newest live exam fee receives
        totals = {b.id: b.total() for b in counted}
        return totals, paid

    def owed(self):
        """(debt, paid) of the patient on the debtor side, in cents: the
        invoices that bill no treatment against everything paid and carried."""
        totals, paid = self.expected()
        standalone = sum(totals[b.id] for b in self.books if b.counted and any(not v for _, _, _, v in b.lines)
                         and not any(linked and not v for _, _, linked, v in b.lines))
        received = sum(paid.values())
        return max(standalone - received, 0), received

    def collected(self):
        """(collected today, this month) of each dashboard projection at the branch."""
        from app.services import carryglance, dayglance

        with self.pair.branch.session() as s:
            docs = [carryglance.build_portable_dashboard_summary(s)]
            if s.get_bind().dialect.name == "postgresql":
                docs.append(dayglance.build_postgres_dashboard_summary(s))
            return [(d["kpis"]["today_collections_total"], d["kpis"]["month_to_date_total"]) for d in docs]

    @invariant()
    def figures_agree(self):
        import app.services.coinrelay as coinrelay
        import app.services.tillcore as tillcore

        totals, paid = self.expected()
        invoiced, received = sum(totals.values()), sum(paid.values())
        hand = (invoiced / 100, received / 100, (invoiced - received) / 100)
        with self.pair.branch.session() as s:
            patient = s.get(Patient, self.pid)
            row = coinrelay._local_branch_patient_balance(s, patient, "BR1")
            many = tillcore.invoice_totals_many(s, list(totals))
            for invoice_id in totals:
                one = tillcore.invoice_totals(s, invoice_id)
                for doc in (one, many[invoice_id]):
                    assert (doc["total"], doc["paid"]) == (totals[invoice_id] / 100, paid[invoice_id] / 100), invoice_id
                    assert all(math.isfinite(v) and abs(v) <= BOUND for v in doc.values()), doc
        with self.pair.main.session() as s:
            rows = {r["branch_code"]: r for r in coinrelay._foreign_branch_patient_balances(s, self.uid)}
        # main holds no row of a patient with no money record yet
        at_main = rows.get("BR1", dict(row, source="none at main") if not self.books else None)
        assert at_main is not None
        for figures in (row, at_main):
            assert tuple(figures[k] for k in ("invoice_total", "payment_total", "balance")) == hand, figures["source"]
            assert all(math.isfinite(figures[k]) for k in ("invoice_total", "payment_total", "balance", "debt", "credit"))

        taken = sum(c for b in self.books if not b.voided for _, c, rev, revd, voided in b.payments
                    if not voided and not (rev and revd)) / 100
        for before, now in zip(self.collected_before, self.collected()):
            assert all(math.isfinite(v) for v in now)
            assert (round(now[0] - before[0], 2), round(now[1] - before[1], 2)) == (taken, taken)


    @invariant()
    def debtors_agree(self):
        from app.services import dayglance, ledgerlens

        debt, received = self.owed()
        with self.pair.branch.session() as s:
            sides = {"report_debtors": {r["patient_id"]: r for r in ledgerlens.report_debtors(session=s)}}
            if s.get_bind().dialect.name == "postgresql":
                sides["balances"] = {r["patient_id"]: r for r in dayglance._balances_summary(s)["debtors"]}
        for side, rows in sides.items():
            row = rows.get(self.pid)
            assert (row is not None) == (debt > 0), (side, row, debt)
            if row is not None:
                assert math.isfinite(row["debt"]) and math.isfinite(row["paid"])
                assert (round(row["debt"] * 100), round(row["paid"] * 100)) == (debt, received), side


def test_money_history_agrees_everywhere(pair):
    MoneyHistory.pair = pair
    try:
        run_state_machine_as_test(MoneyHistory, settings=budget(ci=8, local=50, steps=20))
    finally:
        MoneyHistory.pair = None


def test_a_paid_exam_fee_replaced_is_owed_nowhere(pair):
    """The history the debtor side once got wrong: a paid exam fee cancelled
    and replaced showed the replacing fee owed where the totals carry the
    payment to it."""
    MoneyHistory.pair = pair
    try:
        history = MoneyHistory()
        history.open_invoice(True, 5000)
        history.pay_into(history.books[0], 5000)
        history.replace(history.books[0], 5000)
        assert history.owed() == (0, 5000)
        history.figures_agree()
        history.debtors_agree()
    finally:
        MoneyHistory.pair = None
