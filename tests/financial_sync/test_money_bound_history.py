"""Generated histories of a clinic's money through every write path at once:
the ORM (a line added or edited, its qty or price, payments, discounts,
deleted and moved rows, insert and update statements, Query.update, upserts,
the bulk forms), SQL text in a session, given to the driver and on a bare
connection in the spellings a reader of statement text misses, statements
that write no money, another database with tables of the same names, the
clinic's own export restored, and inbound events. Each write is taken exactly
when every value it stores is within 10^12 (a sum of bounded rows is never
judged), a refused write names its table and field and leaves nothing; after
every step every stored value is bounded, tillcore's figures equal a hand
count and the dashboard is served as strict JSON."""

from __future__ import annotations

import copy
import json
import math
import uuid
from decimal import Decimal

import pytest
from hypothesis import strategies as S
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition, rule,
                                 run_state_machine_as_test)
from sqlalchemy import insert, text, update
from sqlmodel import select

import app.models as M
from app.services import carryglance, tillcore

from ..relayfixture import branch_row
from ..stateful import shards
from .moneybound import BOUND, REFUSAL
from .test_money_bound_database import SPELLINGS, _literal, _run_text


# every value is exact in a double, and so are the sums and products below
# 2^53, so the hand count and the store agree to the last bit
SMALL_AMOUNTS = [12.5, 40.25, 250.0, -30.0, 0.0]
LARGE = [2.5e11, 4e11, 5e11, 6e11, float(BOUND), -float(BOUND), -5e11, Decimal("250000000000.25")]
BAD = [1e12 + 0.5, 1e13, -1e13, 1e300, float("inf"), float("-inf"), float("nan"), Decimal("NaN"), Decimal("1E+13")]
# large amounts most often: sums near the bound are where writes are judged
AMOUNT = S.one_of(S.sampled_from(LARGE), S.sampled_from(LARGE), S.sampled_from(SMALL_AMOUNTS), S.sampled_from(BAD))
QTY = S.sampled_from([1, 2, 3, 4, 0.5, 1e10, float("nan")])
SMALL = S.sampled_from([1, 2, 3])


def bounded(value):
    try:
        number = float(value)
    except (TypeError, ValueError):
        return False
    return math.isfinite(number) and abs(number) <= BOUND


def figures(state):
    """{invoice id: (subtotal, discount, total, paid)} of a stored or projected state."""
    out = {}
    for inv, discount in state["invoices"].items():
        subtotal = sum(float(q) * float(p) for i, q, p in state["lines"].values() if i == inv)
        paid = sum(float(a) for i, a in state["payments"].values() if i == inv)
        out[inv] = (subtotal, float(discount), max(subtotal - float(discount), 0.0), paid)
    return out


def acceptable(state):
    """Whether a state may be stored: every amount, discount, qty, unit price
    and line product bounded (their sums are whatever they come to)."""
    values = [d for d in state["invoices"].values()] + [a for _, a in state["payments"].values()]
    for _, q, p in state["lines"].values():
        values += [q, p]
        if bounded(q) and bounded(p):
            values.append(float(q) * float(p))
    return all(bounded(v) for v in values)


def hand_count(state):
    """{invoice id: (subtotal, discount, total, paid)} as tillcore rounds them."""
    out = {}
    for inv, discount in state["invoices"].items():
        subtotal = round(math.fsum(float(q) * float(p) for i, q, p in state["lines"].values() if i == inv), 2)
        paid = round(round(math.fsum(float(a) for i, a in state["payments"].values() if i == inv), 2), 2)
        discount = round(float(discount), 2)
        out[inv] = (subtotal, discount, round(max(subtotal - discount, 0.0), 2), paid)
    return out


class BoundHistory(RuleBasedStateMachine):
    session = None  # set by the test
    relay = None

    def __init__(self):
        super().__init__()
        self.added = 0
        self.patient_uid = f"P-{uuid.uuid4().hex[:8]}"
        patient = M.Patient(full_name="Generated", patient_uid=self.patient_uid)
        self.session.add(patient)
        self.session.commit()
        self.pid = patient.id
        self.invoice_uids = [f"INV-{uuid.uuid4().hex[:8]}" for _ in range(2)]

    # ---- the store and the hand count

    def stored(self):
        s = self.session
        s.expire_all()
        invoices = {i.id: i.discount or 0.0 for i in s.exec(select(M.Invoice).where(M.Invoice.patient_id == self.pid))}
        lines = {r.id: [r.invoice_id, r.qty, r.unit_price]
                 for r in s.exec(select(M.InvoiceItem).where(M.InvoiceItem.invoice_id.in_(list(invoices))))}
        payments = {r.id: [r.invoice_id, r.amount]
                    for r in s.exec(select(M.Payment).where(M.Payment.invoice_id.in_(list(invoices))))}
        return {"invoices": invoices, "lines": lines, "payments": payments}

    def write(self, change, project):
        """Run `change` and check it against the projected state `project(state)`."""
        before = self.stored()
        projected = copy.deepcopy(before)
        project(projected)
        taken = acceptable(projected)
        try:
            change(self.session)
            self.session.commit()
        except ValueError as exc:
            self.session.rollback()
            assert REFUSAL.match(str(exc)), str(exc)
            assert not taken, f"a bounded write was refused: {figures(projected)}"
            assert figures(self.stored()) == figures(before)
            return
        assert taken, f"stored past the bound: {figures(projected)}"
        assert figures(self.stored()) == figures(projected)

    def new_key(self):
        self.added += 1
        return ("new", self.added)

    def some(self, data, kind):
        rows = sorted(self.stored()[kind])
        return data.draw(S.sampled_from(rows)) if rows else None

    # ---- invoices, lines and payments through the session

    @initialize()
    def first_invoice(self):
        self.new_invoice(0.0)

    @precondition(lambda self: len(self.stored()["invoices"]) < 3)
    @rule(discount=S.sampled_from([0.0, 10.0, 5e11]))
    def new_invoice(self, discount):
        inv = M.Invoice(patient_id=self.pid, status="Open", discount=discount,
                        global_uid=self.invoice_uids[len(self.stored()["invoices"]) % 2])
        self.session.add(inv)
        self.session.commit()

    @rule(data=S.data(), qty=QTY, price=AMOUNT)
    def add_line(self, data, qty, price):
        inv = self.some(data, "invoices")
        self.write(lambda s: s.add(M.InvoiceItem(invoice_id=inv, qty=qty, unit_price=price)),
                   lambda st: st["lines"].__setitem__(self.new_key(), [inv, qty, price]))

    @rule(data=S.data(), field=S.sampled_from(["qty", "unit_price"]), value=S.one_of(QTY, AMOUNT))
    def edit_line(self, data, field, value):
        line = self.some(data, "lines")
        if line is None:
            return
        column = 1 if field == "qty" else 2
        self.write(lambda s: setattr(s.get(M.InvoiceItem, line), field, value),
                   lambda st: st["lines"][line].__setitem__(column, value))

    @rule(data=S.data())
    def move_line(self, data):
        line, inv = self.some(data, "lines"), self.some(data, "invoices")
        if line is None:
            return
        self.write(lambda s: setattr(s.get(M.InvoiceItem, line), "invoice_id", inv),
                   lambda st: st["lines"][line].__setitem__(0, inv))

    @rule(data=S.data(), kind=S.sampled_from(["lines", "payments"]))
    def delete_row(self, data, kind):
        row = self.some(data, kind)
        if row is None:
            return
        model = M.InvoiceItem if kind == "lines" else M.Payment
        self.write(lambda s: s.delete(s.get(model, row)), lambda st: st[kind].pop(row))

    @rule(data=S.data(), amount=AMOUNT)
    def pay(self, data, amount):
        inv = self.some(data, "invoices")
        self.write(lambda s: s.add(M.Payment(invoice_id=inv, patient_id=self.pid, amount=amount)),
                   lambda st: st["payments"].__setitem__(self.new_key(), [inv, amount]))

    @rule(data=S.data(), amount=AMOUNT)
    def edit_payment(self, data, amount):
        pay = self.some(data, "payments")
        if pay is None:
            return
        self.write(lambda s: setattr(s.get(M.Payment, pay), "amount", amount),
                   lambda st: st["payments"][pay].__setitem__(1, amount))

    @rule(data=S.data(), discount=AMOUNT)
    def edit_discount(self, data, discount):
        inv = self.some(data, "invoices")
        self.write(lambda s: setattr(s.get(M.Invoice, inv), "discount", discount),
                   lambda st: st["invoices"].__setitem__(inv, discount))

    # ---- statements and the bulk forms

    @rule(data=S.data(), count=SMALL, amount=AMOUNT, many=S.booleans())
    def insert_payments(self, data, count, amount, many):
        inv = self.some(data, "invoices")
        rows = [{"invoice_id": inv, "patient_id": self.pid, "amount": amount} for _ in range(count)]

        def change(s):
            if many:
                s.execute(insert(M.Payment), rows)
            else:
                for row in rows:
                    s.execute(insert(M.Payment).values(**row))

        self.write(change, lambda st: [st["payments"].__setitem__(self.new_key(), [inv, amount]) for _ in rows])

    @rule(data=S.data(), field=S.sampled_from(["amount", "unit_price", "qty", "discount"]), value=S.one_of(AMOUNT, QTY),
          whole_invoice=S.booleans())
    def update_statement(self, data, field, value, whole_invoice):
        kind, model, column = {"amount": ("payments", M.Payment, 1), "unit_price": ("lines", M.InvoiceItem, 2),
                               "qty": ("lines", M.InvoiceItem, 1), "discount": ("invoices", M.Invoice, None)}[field]
        if kind == "invoices":
            inv = self.some(data, "invoices")
            self.write(lambda s: s.execute(update(M.Invoice).where(M.Invoice.id == inv).values({field: value})),
                       lambda st: st["invoices"].__setitem__(inv, value))
            return
        row = self.some(data, kind)
        if row is None:
            return
        inv = self.stored()[kind][row][0]
        where = model.invoice_id == inv if whole_invoice else model.id == row

        def project(st):
            for key, doc in st[kind].items():
                if (doc[0] == inv) if whole_invoice else key == row:
                    doc[column] = value

        self.write(lambda s: s.execute(update(model).where(where).values({field: value}).execution_options(
            synchronize_session=False)), project)

    @rule(data=S.data(), amount=S.one_of(S.sampled_from([a for a in LARGE + SMALL_AMOUNTS if isinstance(a, float)]),
                                         S.sampled_from([1e12 + 0.5, 1e13, float("inf"), float("-inf")])),
          form=S.sampled_from(["text", "core", "upsert"]))
    def rewrite_payment(self, data, amount, form):
        """A payment's amount rewritten as SQL text, a Core statement on the table, or an upsert."""
        pay = self.some(data, "payments")
        if pay is None:
            return
        inv = self.stored()["payments"][pay][0]
        table = M.Payment.__table__

        def change(s):
            if form == "text":
                s.execute(text("UPDATE payment SET amount = :a WHERE id = :id"), {"a": amount, "id": pay})
            elif form == "core":
                s.execute(update(table).where(table.c.id == pay).values(amount=amount))
            else:
                from sqlalchemy.dialects import postgresql, sqlite
                dialect_insert = postgresql.insert if s.get_bind().dialect.name == "postgresql" else sqlite.insert
                stmt = dialect_insert(table).values(id=pay, invoice_id=inv, patient_id=self.pid, amount=0.0)
                s.execute(stmt.on_conflict_do_update(index_elements=["id"], set_={table.c.amount: amount}))

        self.write(change, lambda st: st["payments"][pay].__setitem__(1, amount))

    @rule(data=S.data(), count=SMALL, qty=QTY, price=AMOUNT, objects=S.booleans())
    def bulk_lines(self, data, count, qty, price, objects):
        inv = self.some(data, "invoices")
        rows = [{"invoice_id": inv, "qty": qty, "unit_price": price} for _ in range(count)]

        def change(s):
            if objects:
                s.bulk_save_objects([M.InvoiceItem(**row) for row in rows])
            else:
                s.bulk_insert_mappings(M.InvoiceItem, rows)

        self.write(change, lambda st: [st["lines"].__setitem__(self.new_key(), [inv, qty, price]) for _ in rows])

    @rule(data=S.data(), amount=AMOUNT)
    def bulk_update_payment(self, data, amount):
        pay = self.some(data, "payments")
        if pay is None:
            return
        self.write(lambda s: s.bulk_update_mappings(M.Payment, [{"id": pay, "amount": amount}]),
                   lambda st: st["payments"][pay].__setitem__(1, amount))

    @rule(data=S.data(), price=AMOUNT)
    def bulk_update_price(self, data, price):
        line = self.some(data, "lines")
        if line is None:
            return
        self.write(lambda s: s.bulk_update_mappings(M.InvoiceItem, [{"id": line, "unit_price": price}]),
                   lambda st: st["lines"][line].__setitem__(2, price))

    @rule(data=S.data(), field=S.sampled_from(["qty", "unit_price"]), value=S.one_of(QTY, AMOUNT))
    def query_update(self, data, field, value):
        line = self.some(data, "lines")
        if line is None:
            return
        column = 1 if field == "qty" else 2
        self.write(lambda s: s.query(M.InvoiceItem).filter(M.InvoiceItem.id == line).update(
            {field: value}, synchronize_session=False), lambda st: st["lines"][line].__setitem__(column, value))

    @rule(data=S.data(), spelling=S.sampled_from(sorted(SPELLINGS)),
          how=S.sampled_from(["session", "driver", "bare", "bare_driver"]),
          amount=S.sampled_from([40.25, 6e11, -float(BOUND), 1e12 + 0.5, 1e13, float("inf"), float("-inf"), float("nan")]))
    def text_rewrite(self, data, spelling, how, amount):
        """A payment rewritten as SQL text in a spelling no reader of its words sees."""
        pay = self.some(data, "payments")
        if pay is None:
            return
        dialect = self.session.get_bind().dialect.name
        sql = SPELLINGS[spelling](dialect).format(v=_literal(amount, dialect), id=pay)
        self.write(lambda s: _run_text(s, how, sql), lambda st: st["payments"][pay].__setitem__(1, amount))

    @rule(data=S.data(), statement=S.sampled_from([
        ("session", "UPDATE invoice SET note = '' WHERE id = {inv}"),
        ("bare", "UPDATE payment SET method = 'cash' WHERE invoice_id = {inv}"),
        ("session", "SELECT 'insert into payment values (1e999)'"),
        ("bare", "UPDATE invoice SET notes = 'update invoice set discount = 1e999' WHERE id = {inv}"),
        ("session", "UPDATE payment SET amount = amount WHERE invoice_id = {inv} -- into payment"),
    ]))
    def ordinary_statement(self, data, statement):
        """Host SQL that writes no money past the bound runs, whatever it says."""
        inv = self.some(data, "invoices")
        how, sql = statement
        before = hand_count(self.stored())
        _run_text(self.session, how, sql.format(inv=inv))
        assert hand_count(self.stored()) == before

    @rule(amount=S.sampled_from([1e300, float("inf"), 5.0]))
    def other_database(self, amount):
        """Another database of the process, with a patient, invoice and payment table of its own."""
        with self.other.begin() as conn:
            for table in self.other_tables:
                conn.execute(insert(table).values(amount=amount, name="x"))
                conn.execute(update(table).values(amount=amount, name="y"))

    @rule()
    def restore_own_export(self):
        """The clinic's own JSON export restores, its money as it stood."""
        import app.gatekit as gk
        import app.services.strongroom as sr

        before = hand_count(self.stored())
        document = json.loads(json.dumps(sr.build_json_backup_payload(self.session), default=str))
        gk._restore_json_backup(self.session, document)
        self.session.expire_all()
        assert hand_count(self.stored()) == before

    # ---- money arriving from another branch

    @rule(entity=S.sampled_from(["invoice_item", "payment"]), invoice=S.sampled_from([0, 1]), amount=AMOUNT,
          count=SMALL)
    def inbound(self, entity, invoice, amount, count):
        for _ in range(count):
            self.receive(entity, self.invoice_uids[invoice], amount)

    def receive(self, entity, invoice_uid, amount):
        uid = f"R-{uuid.uuid4().hex[:10]}"
        record = {"id": 1, "global_uid": uid, "qty": 1, "unit_price": amount} if entity == "invoice_item" else {
            "id": 1, "global_uid": uid, "amount": amount}
        doc = {"entity_type": entity, "operation": "insert", "global_uid": uid, "patient_uid": self.patient_uid,
               "invoice_uid": invoice_uid, "owner_branch_code": "B2", "origin_branch_code": "B2",
               "revision": 1, "occurred_at_utc": "2026-01-02T10:00:00", "source_record_id": 1,
               "source_doctor_ref": "", "source_doctor_name": "", "source_actor_ref": "", "source_actor_name": "",
               "amount": amount, "record": record}
        held = self.replica_sum(entity, invoice_uid)
        taken = bounded(amount) and bounded(held + float(amount))
        self.session.info["quorvel_sync_v16_apply"] = True
        try:
            outcome = self.relay.fr.apply_financial_event(self.session, event_uid=f"e-{uid}", source_branch_code="B2",
                                                          payload=doc)
            self.session.commit()
        except ValueError as exc:
            self.session.rollback()
            assert str(exc) == "invalid_financial_amount" and not taken  # the inbound apply's own code
        else:
            assert taken and outcome == "applied", (held, amount, outcome)
        finally:
            self.session.info.pop("quorvel_sync_v16_apply", None)

    def replica_sum(self, entity, invoice_uid):
        rows = self.session.exec(select(M.FinancialRecordReplica).where(
            M.FinancialRecordReplica.entity_type == entity, M.FinancialRecordReplica.invoice_uid == invoice_uid))
        return sum(r.amount or 0.0 for r in rows)

    # ---- after every step

    @invariant()
    def every_value_is_bounded_and_every_figure_counted(self):
        state = self.stored()
        assert acceptable(state), figures(state)
        stored = [v for t in ("payment", "invoiceitem", "invoice") for v in self.session.execute(text(
            {"payment": "SELECT amount FROM payment", "invoiceitem": "SELECT qty, unit_price, amount FROM invoiceitem",
             "invoice": "SELECT discount FROM invoice"}[t])).all()]
        assert all(v is None or bounded(v) for row in stored for v in row), stored
        totals = tillcore.invoice_totals_many(self.session, list(state["invoices"]))
        counted = hand_count(state)
        for inv, doc in totals.items():
            assert (doc["subtotal"], doc["discount"], doc["total"], doc["paid"]) == counted[inv], (doc, counted[inv])
        for entity in ("invoice_item", "payment"):
            for uid in self.invoice_uids:
                assert bounded(self.replica_sum(entity, uid))
        json.dumps(carryglance.build_portable_dashboard_summary(self.session), allow_nan=False, default=str)


@pytest.mark.parametrize("role, code, sync_on", [("", "", False), ("BRANCH", "B1", True), ("MAIN", "HQ", True)],
                         ids=["single_clinic", "branch_capturing", "main"])
@shards(2)
def test_money_writes_stay_bounded(relay, session, role, code, sync_on, tmp_path, shard):
    import app.db
    from sqlalchemy import Column, Float, Integer, MetaData, String, Table

    relay.role(role, code)
    relay.flags(financial_sync_enabled=sync_on)
    if role:
        branch_row(session, "B2")
        session.commit()
    other = app.db.create_engine_for_url(f"sqlite:///{tmp_path / 'other.db'}")
    meta = MetaData()
    BoundHistory.other_tables = [Table(name, meta, Column("id", Integer, primary_key=True), Column("amount", Float),
                                       Column("name", String)) for name in ("patient", "invoice", "payment")]
    meta.create_all(other)
    BoundHistory.session, BoundHistory.relay, BoundHistory.other = session, relay, other
    try:
        run_state_machine_as_test(shard.seeded(BoundHistory), settings=shard.budget(ci=20, local=600, steps=30))
    finally:
        other.dispose()
