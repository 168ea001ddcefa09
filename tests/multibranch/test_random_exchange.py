"""Main and two branches through a few hundred seeded clinic operations,
exchanged in order, reversed, shuffled, doubled and partly, with one branch
restored from a copy of itself mid-way: after every round main's figures for
each branch, the branch's own and a hand count agree to the cent."""

from __future__ import annotations

import json
import math
import random
import shutil
from dataclasses import dataclass, field
from datetime import datetime

import pytest
from sqlmodel import select

from app.models import Invoice, InvoiceItem, Payment, SyncConflict

from .moneyservers import money_flags_kept, money_server_setup  # noqa: F401 (fixtures)
from .test_branch_figures import change, invoice, own_figures, patients, seen_at_main

ROUNDS = 8
OPERATIONS_PER_ROUND = 14  # per branch
PRICES = [333.33, 1.97, 0.01, 49.99, 120.0, 0.07, 19.995]
QUANTITIES = [0.5, 1, 1, 2, 3]
AMOUNTS = [10.0, 25.5, 33.33, 0.01, 50.0, 10.004, 0.003]
DISCOUNTS = [0.0, 0.0, 0.985, 5.0]


def r2(x):
    return round(x, 2)


@dataclass
class Inv:
    id: int
    patient: str
    exam: bool
    discount: float
    items: dict = field(default_factory=dict)  # item id -> [qty, price]
    payments: dict = field(default_factory=dict)  # payment id -> [amount, is_reversal, is_reversed]
    voided_items: set = field(default_factory=set)  # voided item ids and payment ids (count nowhere)
    voided_payments: set = field(default_factory=set)
    cancelled: bool = False
    voided: bool = False


@dataclass
class Books:
    """The hand count of one branch: what its staff entered."""
    code: str
    invoices: dict = field(default_factory=dict)

    def figures(self, uid):
        mine = sorted((i for i in self.invoices.values() if i.patient == uid), key=lambda i: i.id)
        live = [i for i in mine if not i.cancelled and not i.voided]
        receiving = max((i.id for i in live if i.exam), default=None)
        carried = [a for i in mine if i.exam and i.cancelled and not i.voided and i.items
                   for pid, (a, rev, reversed_) in i.payments.items()
                   if a > 0 and not rev and not reversed_ and pid not in i.voided_payments]
        totals, paid = [], []
        for i in live:
            subtotal = r2(math.fsum(q * p for iid, (q, p) in i.items.items() if iid not in i.voided_items))
            totals.append(r2(max(subtotal - r2(i.discount), 0.0)))
            counted = [a for pid, (a, rev, reversed_) in i.payments.items()
                       if not (rev and reversed_) and pid not in i.voided_payments]
            paid.append(r2(math.fsum(counted + ([math.fsum(carried)] if i.id == receiving else []))))
        total, pay = r2(math.fsum(totals)), r2(math.fsum(paid))
        return total, pay, r2(total - pay)


def operate(rng, server, books, uids):
    """One random clinic operation at a branch, entered in its books too."""
    live = [i for i in books.invoices.values() if not i.cancelled and not i.voided]
    kind = rng.choice(["invoice", "invoice", "exam", "exam", "exam", "pay", "pay", "reverse", "reverse", "cancel",
                       "cancel", "price", "void"])
    if kind in ("invoice", "exam") or not live:
        uid = rng.choice(list(uids))
        exam = kind == "exam"
        lines = [(1, rng.choice(PRICES))] if exam else [(rng.choice(QUANTITIES), rng.choice(PRICES))
                                                        for _ in range(rng.randint(1, 3))]
        discount = 0.0 if exam else rng.choice(DISCOUNTS)
        paid = [rng.choice(AMOUNTS)] if rng.random() < 0.6 else []
        inv_id = invoice(server, uids[uid], items=lines, paid=paid, discount=discount,
                         notes=f"Auto exam fee: visit {len(books.invoices)}" if exam else None)
        inv = books.invoices[inv_id] = Inv(inv_id, uid, exam, discount)
        with server.session() as s:
            for item in s.exec(select(InvoiceItem).where(InvoiceItem.invoice_id == inv_id)).all():
                inv.items[item.id] = [item.qty, item.unit_price]
            for pay in s.exec(select(Payment).where(Payment.invoice_id == inv_id)).all():
                inv.payments[pay.id] = [pay.amount, False, False]
        return
    inv = rng.choice(live)
    if kind == "pay":
        amount = rng.choice(AMOUNTS)
        with server.session() as s:
            pay = Payment(invoice_id=inv.id, amount=amount)
            s.add(pay)
            s.commit()
            inv.payments[pay.id] = [amount, False, False]
    elif kind == "reverse":
        # exam-fee invoices keep their refunded payments too: the pattern main once counted
        candidates = [(i, pid) for i in books.invoices.values() if not i.voided
                      for pid, (a, rev, reversed_) in i.payments.items()
                      if a > 0 and not rev and not reversed_ and pid not in i.voided_payments]
        if not candidates:
            return
        target, pid = rng.choice(candidates)
        with server.session() as s:
            pay = s.get(Payment, pid)
            pay.is_reversed = True
            s.add(pay)
            back = Payment(invoice_id=target.id, amount=-pay.amount, is_reversal=True)
            s.add(back)
            s.commit()
            target.payments[pid][2] = True
            target.payments[back.id] = [-pay.amount, True, False]
    elif kind == "cancel":
        change(server, Invoice, inv.id, status="Cancelled")
        inv.cancelled = True
    elif kind == "void":
        change(server, Invoice, inv.id, voided_at=datetime(2025, 1, 2, 3, 4), status=rng.choice(["Open", "Cancelled"]))
        inv.voided = True
    elif kind in ("void_item", "void_payment"):
        model, lines, voided = ((InvoiceItem, inv.items, inv.voided_items) if kind == "void_item" else
                                (Payment, inv.payments, inv.voided_payments))
        # a voided payment is a plain one (a refund and its reversal row stay as they are)
        open_lines = [k for k in lines if k not in voided and (lines is inv.items or lines[k][0] > 0
                                                                        and not any(lines[k][1:]))]
        if open_lines:
            line = rng.choice(open_lines)
            change(server, model, line, voided_at=datetime(2025, 1, 3))
            voided.add(line)
    elif kind == "price" and inv.items:
        item_id = rng.choice(list(inv.items))
        price = rng.choice(PRICES)
        change(server, InvoiceItem, item_id, unit_price=price)
        inv.items[item_id][1] = price


def forged_events(rng, pair, server, round_no):
    """Events main must refuse whole: empty, blank, unregistered and foreign sender codes, and a
    taken event uid with another payload. Each is a conflict and changes nothing."""
    import copy

    taken = [e for e in pair.outbox_events(server) if e["entity"] == "financial_invoice_item"]
    if not taken:
        return
    out = []
    for n, code in enumerate(["", " ", None, "BR9", "MAIN"]):
        e = copy.deepcopy(rng.choice(taken))
        e["branch_code"], e["event_uid"] = code, f"forged-{server.code}-{round_no}-{n}"
        e["payload"]["revision"] += 1
        e["payload"]["record"]["unit_price"] = 1.0
        out.append(e)
    reused = copy.deepcopy(rng.choice(taken))
    reused["payload"]["record"]["unit_price"] = 7.0
    reused["payload"]["revision"] += 1
    out.append(reused)
    done = pair.carry(server, pair.main, events=out)
    assert {d.outcome for d in done} == {"conflict"}, done


def deliver(rng, pair, server, before_restore=frozenset()):
    """The branch's outbox carried to main in one of the ways a network delivers.
    Events stamped before the sender's restore, sent again once main knows of
    the restore, are judged per record: an older copy than main holds is a
    "stale_after_restore" conflict naming the record (the sender may have lost
    the newer one), once per record."""
    envelopes = pair.outbox_events(server)
    mode = rng.choice(["in order", "reversed", "shuffled", "doubled", "partly"])
    # a revision that arrives before the one it follows is a gap (a conflict), so
    # a reordered delivery is followed by the sender's retry in order
    if mode == "reversed":
        batches = [envelopes[::-1], envelopes]
    elif mode == "shuffled":
        batches = [rng.sample(envelopes, len(envelopes)), envelopes]
    elif mode == "doubled":
        batches = [envelopes, envelopes]
    elif mode == "partly":
        batches = [rng.sample(envelopes, len(envelopes) // 2), envelopes]
    else:
        batches = [envelopes]
    for n, batch in enumerate(batches):
        done = pair.carry(server, pair.main, events=batch)
        kinds = {c.event_uid: c.conflict_kind for c in pair.main.rows(SyncConflict)}
        gaps = {uid for uid, kind in kinds.items() if kind == "financial_revision_gap"}
        stale = {uid for uid, kind in kinds.items() if kind == "stale_after_restore"}
        # main keeps one conflict per event uid: where a forged event under a taken uid
        # holds it ("event_uid_reused"), the genuine event's own gap (in a reordered batch
        # before the retry in order) or stale copy (sent again after the restore) has no
        # row of its kind
        reused = {uid for uid, kind in kinds.items() if kind == "event_uid_reused"}
        reordered = n < len(batches) - 1 and mode != "doubled"
        odd = [d for d in done if d.outcome != "applied" and not (d.outcome == "conflict" and d.event_uid in gaps) and
               not (d.event_uid in before_restore and (d.outcome == "conflict" and d.event_uid in stale or
                                                       (d.outcome, d.error) == ("rejected", "stale_restore_epoch"))) and
               not (d.outcome == "conflict" and d.event_uid in reused and (reordered or d.event_uid in before_restore))]
        assert not odd, (mode, odd[:3])


# one long exchange (40-50 s on an idle machine): the suite's 300 s bound is too near it on a
# machine loaded four times its cores
@pytest.mark.timeout(900)
@pytest.mark.parametrize("seed", [72])
def test_random_exchange_agrees_to_the_cent(pair, tmp_path, seed):
    import app.services.switchyard as switchyard

    rng = random.Random(seed)
    second = pair.spawn("branch2", "BRANCH", "BR2")
    branches = [(pair.branch, Books("BR1")), (second, Books("BR2"))]
    uids = {}
    for server, books in branches:
        names = [f"{books.code}-P{n}" for n in range(2)]
        uids[books.code] = dict(zip(names, patients(server, *names)))
    copy_taken, before_restore = None, frozenset()
    for round_no in range(ROUNDS):
        for server, books in branches:
            restoring = server is second and round_no in (ROUNDS // 2, ROUNDS // 2 + 1)
            if restoring and round_no == ROUNDS // 2 + 1:
                # restored from the copy taken a round ago (nothing entered since), under a new epoch
                server.engine.dispose()
                shutil.copyfile(copy_taken, tmp_path / "branch2.db")
                with server.session():
                    switchyard.bump_restore_epoch(reason="database_restore")
                before_restore = frozenset(e["event_uid"] for e in pair.outbox_events(server))
            if not restoring:
                for _ in range(OPERATIONS_PER_ROUND):
                    operate(rng, server, books, uids[books.code])
            deliver(rng, pair, server, before_restore if server is second else frozenset())
            forged_events(rng, pair, server, round_no)
            if server is second and round_no == ROUNDS // 2 - 1:
                server.engine.dispose()
                copy_taken = tmp_path / "branch2-copy.db"
                shutil.copyfile(tmp_path / "branch2.db", copy_taken)
        for server, books in branches:
            for uid in uids[books.code]:
                hand = books.figures(uid)
                assert own_figures(server, uid, books.code) == hand, (round_no, books.code, uid)
                # main holds no row of a patient with no money records yet
                assert (seen_at_main(pair, uid, books.code) or (0.0, 0.0, 0.0)) == hand, (round_no, books.code, uid)
        # every money record a branch holds is at main, or named in a conflict
        from app.models import FinancialRecordReplica

        held = {r.global_uid for r in pair.main.rows(FinancialRecordReplica)}
        named = {r.entity_uid for r in pair.main.rows(SyncConflict)} | {
            json.loads(r.remote_payload or "{}").get("global_uid") for r in pair.main.rows(SyncConflict)}
        for server, _ in branches:
            for model in (Invoice, InvoiceItem, Payment):
                missing = [r.global_uid for r in server.rows(model) if r.global_uid not in held | named]
                assert not missing, (round_no, server.code, model.__name__, missing[:3])
    assert sum(len(b.invoices) for _, b in branches) > 40
