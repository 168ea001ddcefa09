"""Ordinary clinic events carried from a branch to main: after every
exchange main's balances for the branch equal the branch's own, checked
against a hand count; where main may not follow (a restored sender, a
revoked one, a uid main owns) staff see a conflict instead."""

from __future__ import annotations

import copy
import json

import pytest

from ..relayfixture import branch_row
from sqlmodel import select

from app.models import (Appointment, BranchRegistry, FinancialRecordReplica, Invoice, InvoiceItem, Patient, Payment,
                        SyncConflict)

from .moneyservers import money_flags_kept, money_server_setup  # noqa: F401 (fixtures)

QUIET = {"quorvel_sync_v15_apply": True, "quorvel_sync_v16_apply": True}
KEYS = ("invoice_total", "payment_total", "balance")


def patients(server, *uids):
    with server.session() as s:
        rows = [Patient(name=f"Patient {uid}", patient_uid=uid) for uid in uids]
        s.add_all(rows)
        s.commit()
        return [p.id for p in rows]


def invoice(server, patient_id, *, items=(), paid=(), **fields):
    """An invoice with items (qty, unit price) and payments; its id."""
    with server.session() as s:
        inv = Invoice(patient_id=patient_id, status=fields.pop("status", "Open"), **fields)
        s.add(inv)
        s.flush()
        s.add_all([InvoiceItem(invoice_id=inv.id, qty=q, unit_price=p) for q, p in items])
        s.add_all([Payment(invoice_id=inv.id, amount=a) for a in paid])
        s.commit()
        return inv.id


def change(server, model, row_id, info=None, **values):
    with server.session(info=info or {}) as s:
        row = s.get(model, row_id)
        for key, value in values.items():
            setattr(row, key, value)
        s.add(row)
        s.commit()


def own_figures(server, uid, code="BR1"):
    import app.services.coinrelay as coinrelay

    with server.session() as s:
        patient = s.exec(select(Patient).where(Patient.patient_uid == uid)).one()
        row = coinrelay._local_branch_patient_balance(s, patient, code)
    return tuple(row[k] for k in KEYS)


def seen_at_main(pair, uid, code="BR1"):
    """Main's figures for the branch's side of a patient, None when main holds none."""
    import app.services.coinrelay as coinrelay

    with pair.main.session() as s:
        rows = {r["branch_code"]: r for r in coinrelay._foreign_branch_patient_balances(s, uid)}
    return tuple(rows[code][k] for k in KEYS) if code in rows else None


def agree(pair, hand):
    """Branch and main both match the hand count {patient uid: figures}."""
    for uid, figures in hand.items():
        assert own_figures(pair.branch, uid) == figures, uid
        assert seen_at_main(pair, uid) == figures, uid


def kinds_at_main(pair):
    return sorted(c.conflict_kind for c in pair.main.rows(SyncConflict))


def applied(deliveries):
    assert {d.outcome for d in deliveries} <= {"applied"}, [d for d in deliveries if d.outcome != "applied"]


def moved_invoice(pair):
    first, second = patients(pair.branch, "P-1", "P-2")
    inv = invoice(pair.branch, first, items=[(1, 100.0)], paid=[40.0])
    applied(pair.exchange())
    agree(pair, {"P-1": (100.0, 40.0, 60.0)})
    change(pair.branch, Invoice, inv, patient_id=second)
    applied(pair.exchange())
    # the items and payments keep their events' patient; they follow the invoice
    agree(pair, {"P-1": (0.0, 0.0, 0.0), "P-2": (100.0, 40.0, 60.0)})


def exam_fee_reassigned(pair):
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, status="Cancelled", notes="Auto exam fee: first visit", items=[(1, 50.0)], paid=[50.0])
    invoice(pair.branch, pid, notes="Auto exam fee: second visit", items=[(1, 50.0)])
    invoice(pair.branch, pid, notes="Auto exam fee: older", status="Open", items=[(1, 20.0)])
    applied(pair.exchange())
    # the 50 paid on the cancelled stand-alone invoice counts on the newest live one
    agree(pair, {"P-1": (70.0, 50.0, 20.0)})


def three_decimal_discount(pair):
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 1.97)], discount=0.985)
    applied(pair.exchange())
    agree(pair, {"P-1": (0.99, 0.0, 0.99)})  # 1.97 less the discount rounded first (0.98)


def non_finite_texts(pair):
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(2, 50.0)])
    applied(pair.exchange())
    [item] = [e for e in pair.outbox_events(pair.branch) if e["entity"] == "financial_invoice_item"]
    forged = []
    for n, (key, text) in enumerate([("qty", "nan"), ("unit_price", "-Infinity"), ("qty", "INF")]):
        envelope = copy.deepcopy(item)
        envelope["event_uid"] = f"forged-{n}"
        envelope["payload"]["revision"] += 1
        envelope["payload"]["record"][key] = text
        forged.append(envelope)
    done = pair.carry(pair.branch, pair.main, events=forged)
    assert [(d.outcome, d.error) for d in done] == [("failed", "ValueError: invalid_financial_amount")] * 3
    agree(pair, {"P-1": (100.0, 0.0, 100.0)})


def revoked_sender(pair):
    with pair.main.session() as s:
        branch_row(s, "BR1", branch_name="Branch one", status="revoked")
        s.commit()
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 100.0)], paid=[25.0])
    with pair.branch.session() as s:
        s.add(Appointment(patient_id=pid, status="Scheduled", notes="booked"))
        s.commit()
    for _ in range(2):  # carried twice: still one conflict row per event
        done = pair.carry(pair.branch, pair.main)
        assert {d.outcome for d in done} == {"conflict"}
    assert {d.entity.split("_")[0] for d in done} == {"clinical", "financial"}
    conflicts = pair.main.rows(SyncConflict)
    assert sorted(c.event_uid for c in conflicts) == sorted(d.event_uid for d in done)
    assert {c.conflict_kind for c in conflicts} == {"revoked_sender"}
    assert pair.main.rows(FinancialRecordReplica) == [] and seen_at_main(pair, "P-1") is None
    assert own_figures(pair.branch, "P-1") == (100.0, 25.0, 75.0)


def uid_owned_at_main(pair):
    (main_pid,) = patients(pair.main, "P-1")
    (branch_pid,) = patients(pair.branch, "P-2")
    invoice(pair.main, main_pid, items=[(1, 100.0)])
    invoice(pair.branch, branch_pid, items=[(1, 30.0)])
    epochs = pair.outbox_events(pair.branch)[0]["epochs"]
    replayed = []
    for e in pair.outbox_events(pair.main):
        e = copy.deepcopy(e)
        e["branch_code"], e["event_uid"] = "BR1", "replayed-" + e["event_uid"]
        e["payload"].update(owner_branch_code="BR1", origin_branch_code="BR1")
        e["epochs"] = dict(epochs, event_uid=e["event_uid"])
        replayed.append(e)
    done = pair.carry(pair.branch, pair.main, events=replayed)
    assert {d.outcome for d in done} == {"conflict"}
    assert set(kinds_at_main(pair)) == {"uid_owned_here"} and len(kinds_at_main(pair)) == len(replayed)
    applied(pair.carry(pair.branch, pair.main))
    assert own_figures(pair.main, "P-1", "MAIN") == (100.0, 0.0, 100.0)
    assert seen_at_main(pair, "P-1") is None  # counted once, as main's own
    agree(pair, {"P-2": (30.0, 0.0, 30.0)})


def item_priced_twice_at_main(pair):
    """P-1's one invoice item, priced 100 then 120 then 130 at the branch and
    carried to main; its id."""
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 100.0)])
    applied(pair.exchange())
    with pair.branch.session() as s:
        item_id = s.exec(select(InvoiceItem)).one().id
    for price in (120.0, 130.0):
        change(pair.branch, InvoiceItem, item_id, unit_price=price)
    applied(pair.carry(pair.branch, pair.main))
    return item_id


def restored_then_edited(pair):
    import app.services.switchyard as switchyard

    item_id = item_priced_twice_at_main(pair)
    agree(pair, {"P-1": (130.0, 0.0, 130.0)})
    resent = [e for e in pair.outbox_events(pair.branch)
              if e["entity"] == "financial_invoice_item" and e["payload"]["revision"] == 2]

    # the branch restores the copy taken at revision 1, then staff edit the item again
    with pair.branch.session():
        switchyard.bump_restore_epoch(reason="database_restore")
    change(pair.branch, InvoiceItem, item_id, info=QUIET, unit_price=100.0, revision=1)
    change(pair.branch, InvoiceItem, item_id, unit_price=110.0)
    done = pair.carry(pair.branch, pair.main)
    # the events from before the restore are repeats; the edit after it is news
    assert {d.outcome for d in done[:-1]} == {"applied"} and done[-1].outcome == "conflict"
    assert kinds_at_main(pair) == ["stale_after_restore"]
    assert own_figures(pair.branch, "P-1") == (110.0, 0.0, 110.0)
    assert seen_at_main(pair, "P-1") == (130.0, 0.0, 130.0)  # unchanged, and staff are told

    # a copy main already took, sent again under the new epoch, stays quiet
    latest = pair.outbox_events(pair.branch)[-1]["epochs"]
    again = [dict(copy.deepcopy(e), epochs=dict(latest, event_uid=e["event_uid"])) for e in resent]
    assert [d.outcome for d in pair.carry(pair.branch, pair.main, events=again)] == ["applied"]
    assert kinds_at_main(pair) == ["stale_after_restore"]


def replica_of_another_branch(pair):
    second = pair.spawn("branch2", "BRANCH", "BR2")
    (first_pid,) = patients(pair.branch, "P-1")
    (second_pid,) = patients(second, "P-2")
    invoice(pair.branch, first_pid, items=[(1, 100.0)])
    invoice(second, second_pid, items=[(1, 100.0)])
    with pair.branch.session() as s:
        s.add(Appointment(patient_id=first_pid, status="Scheduled", notes="booked"))
        s.commit()
    applied(pair.carry(pair.branch, pair.main) + pair.carry(second, pair.main))
    agree(pair, {"P-1": (100.0, 0.0, 100.0)})
    theirs = {e["entity"]: e for e in pair.outbox_events(pair.branch)}
    mine = {e["entity"]: e for e in pair.outbox_events(second)}
    forged = []
    # BR2, as itself with valid epochs, names BR1's records as its own, at any revision
    for entity, record in [("financial_invoice_item", {"unit_price": 0.0}), ("clinical_appointment", {"notes": "x"})]:
        for step in (1, 0, -1):
            e = copy.deepcopy(mine.get(entity) or mine["financial_invoice_item"])
            target = theirs[entity]["payload"]
            e["entity"], e["event_uid"] = entity, f"forged-{entity}-{step}"
            e["payload"] = dict(copy.deepcopy(target), owner_branch_code="BR2", origin_branch_code="BR2",
                                revision=target["revision"] + step)
            e["payload"]["record"].update(record)
            e["epochs"] = dict(e["epochs"], event_uid=e["event_uid"])
            forged.append(e)
    for _ in range(2):  # redelivered: still one conflict per event
        assert {d.outcome for d in pair.carry(second, pair.main, events=forged)} == {"conflict"}
    assert kinds_at_main(pair) == ["owner_mismatch"] * len(forged)
    owners = {r.owner_branch_code for r in pair.main.rows(FinancialRecordReplica) if r.patient_uid == "P-1"}
    assert owners == {"BR1"}
    agree(pair, {"P-1": (100.0, 0.0, 100.0)})


def refunded_exam_fee(pair):
    (pid,) = patients(pair.branch, "P-1")
    first = invoice(pair.branch, pid, notes="Auto exam fee: first", items=[(1, 50.0)], paid=[50.0])
    applied(pair.exchange())
    with pair.branch.session() as s:
        pay = s.exec(select(Payment).where(Payment.invoice_id == first)).one()
        pay.is_reversed = True
        s.add(pay)
        s.add(Payment(invoice_id=first, amount=-50.0, is_reversal=True))
        s.commit()
    change(pair.branch, Invoice, first, status="Cancelled")
    invoice(pair.branch, pid, notes="Auto exam fee: second", items=[(1, 50.0)])
    applied(pair.exchange())
    agree(pair, {"P-1": (50.0, 0.0, 50.0)})  # the refunded 50 is carried nowhere


def voided_cancelled_exam_fee(pair):
    from datetime import datetime

    (pid,) = patients(pair.branch, "P-1")
    first = invoice(pair.branch, pid, notes="Auto exam fee: first", items=[(1, 50.0)], paid=[50.0])
    change(pair.branch, Invoice, first, status="Cancelled", voided_at=datetime(2025, 1, 2, 3, 4))
    invoice(pair.branch, pid, notes="Auto exam fee: second", items=[(1, 50.0)])
    applied(pair.exchange())
    agree(pair, {"P-1": (50.0, 0.0, 50.0)})  # a voided invoice's payments count nowhere


def cents_in_any_order(pair):
    (pid,) = patients(pair.branch, "P-1")
    lines = [(0.5, 333.33), (1, 333.33), (3, 1.97)]
    for order in ([0, 1, 2], [0, 2, 1], [2, 0, 1]):
        invoice(pair.branch, pid, items=[lines[i] for i in order])
    applied(pair.exchange())
    agree(pair, {"P-1": (1517.7, 0.0, 1517.7)})  # 505.905 a time, exactly; 505.9 each


def infinite_money(pair):
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(2, 50.0)], paid=[10.0])
    applied(pair.exchange())
    # at the branch: a write whose amount overflows is refused, nothing written
    for items, paid in [([(1e200, 1e200)], ()), ([(1, float("inf"))], ()), ((), [float("nan")])]:
        with pytest.raises(ValueError, match=r"^invalid_financial_amount: (payment|invoiceitem)\.\S+"):
            invoice(pair.branch, pid, items=items, paid=paid)
    assert len(pair.branch.rows(Invoice)) == 1
    # at main: events whose numbers or amounts are not finite
    events = {e["entity"]: e for e in pair.outbox_events(pair.branch)}
    forged = []
    for n, (entity, change_) in enumerate([
            ("financial_invoice_item", {"record": {"qty": 1e200, "unit_price": 1e200}}),
            ("financial_invoice_item", {"record": {"qty": "1e200", "unit_price": "1e200"}}),
            ("financial_invoice_item", {"amount": float("inf")}),
            ("financial_payment", {"record": {"amount": "1e999"}}),
            ("financial_payment", {"amount": 10 ** 400}),
            ("financial_payment", {"amount": "-Infinity"})]):
        e = copy.deepcopy(events[entity])
        e["event_uid"] = f"forged-{n}"
        e["payload"]["revision"] += 1
        e["payload"]["record"].update(change_.get("record", {}))
        if "amount" in change_:
            e["payload"]["amount"] = change_["amount"]
        forged.append(e)
    done = pair.carry(pair.branch, pair.main, events=forged)
    # an integer past 64 bits cannot be stored at all: refused as unstorable before the money test
    expected = ["invalid_financial_amount"] * len(forged)
    expected[4] = "sync_event_unstorable"
    assert [(d.outcome, d.error) for d in done] == [("failed", f"ValueError: {code}") for code in expected]
    agree(pair, {"P-1": (100.0, 10.0, 90.0)})





# ---- every event a branch made reaches main, from a known sender, once per uid


def restored_with_pending_outbox(pair):
    import app.services.switchyard as switchyard

    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 130.0)])
    applied(pair.exchange())
    # offline: invoice B waits in the outbox, the nightly copy holds it; the branch is restored from that copy
    invoice(pair.branch, pid, items=[(1, 200.0)], paid=[50.0])
    before = {e["event_uid"] for e in pair.outbox_events(pair.branch)}
    with pair.branch.session():
        switchyard.bump_restore_epoch(reason="database_restore")
    invoice(pair.branch, pid, items=[(1, 50.0)])
    # C (after the restore) reaches main first, then B's events, stamped with the older restore epoch
    after = [e for e in pair.outbox_events(pair.branch) if e["event_uid"] not in before]
    applied(pair.carry(pair.branch, pair.main, events=after))
    applied(pair.carry(pair.branch, pair.main))
    agree(pair, {"P-1": (380.0, 50.0, 330.0)})
    assert kinds_at_main(pair) == []


def unknown_senders(pair):
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 100.0)])
    applied(pair.exchange())
    with pair.main.session() as s:
        branch_row(s, "BR2")
        s.commit()
    [item] = [e for e in pair.outbox_events(pair.branch) if e["entity"] == "financial_invoice_item"]
    [appointment_less] = [e for e in pair.outbox_events(pair.branch) if e["entity"] == "financial_invoice"]
    forged = []
    for n, code in enumerate(["", " ", None, "BR9", "MAIN", "BR2"]):
        for source in (item, appointment_less):
            e = copy.deepcopy(source)
            e["branch_code"], e["event_uid"] = code, f"forged-{n}-{source['entity']}"
            e["payload"]["revision"] += 1
            e["payload"]["record"].update(unit_price=1.0, status="Paid")
            e["epochs"] = dict(e["epochs"], event_uid=e["event_uid"])
            forged.append(e)
    done = pair.carry(pair.branch, pair.main, events=forged)
    assert [d.outcome for d in done] == ["conflict"] * len(forged), done
    assert kinds_at_main(pair) == sorted(["unknown_sender"] * 10 + ["sender_not_owner"] * 2)
    agree(pair, {"P-1": (100.0, 0.0, 100.0)})
    # no peer row speaks for an unknown sender at main
    from app.models import SyncPeerEpoch

    assert {p.peer_branch_code for p in pair.main.rows(SyncPeerEpoch)} == {"BR1", "BR2"}


def reused_event_uid(pair):
    from app.models import SyncInbox

    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 100.0)])
    applied(pair.exchange())
    [item] = [e for e in pair.outbox_events(pair.branch) if e["entity"] == "financial_invoice_item"]
    inbox_before = {r.event_uid: (r.status, r.payload) for r in pair.main.rows(SyncInbox)}
    second = copy.deepcopy(item)
    second["payload"]["revision"] += 1
    second["payload"]["record"]["unit_price"] = 1.0
    # the same uid from another (registered) branch, for a record of its own
    with pair.main.session() as s:
        branch_row(s, "BR2")
        s.commit()
    other = copy.deepcopy(item)
    other["branch_code"] = "BR2"
    other["payload"].update(owner_branch_code="BR2", origin_branch_code="BR2", global_uid="G-other")
    for _ in range(2):
        done = pair.carry(pair.branch, pair.main, events=[second, other])
        assert [d.outcome for d in done] == ["conflict", "conflict"], done
    assert kinds_at_main(pair) == ["event_uid_reused"]  # one open conflict per event uid
    # the ledger, the inbox and the replica still name the first event
    assert {r.event_uid: (r.status, r.payload) for r in pair.main.rows(SyncInbox)} == inbox_before
    assert [r.global_uid for r in pair.main.rows(FinancialRecordReplica) if r.global_uid == "G-other"] == []
    agree(pair, {"P-1": (100.0, 0.0, 100.0)})
    assert [d.outcome for d in pair.carry(pair.branch, pair.main, events=[item])] == ["applied"]


def repaired_node_from_old_backup(pair):
    import app.services.switchyard as switchyard

    item_id = item_priced_twice_at_main(pair)
    # the node is repaired (a new node epoch, authenticated at main) from a copy at revision 1
    with pair.branch.session():
        switchyard.bump_node_epoch(reason="repair_or_clone")
    change(pair.branch, InvoiceItem, item_id, info=QUIET, unit_price=100.0, revision=1)
    change(pair.branch, InvoiceItem, item_id, unit_price=105.0)
    [edit] = [e for e in pair.outbox_events(pair.branch) if e["payload"]["revision"] == 2
              and e["epochs"]["node_epoch"] == 2]
    with pair.main.session() as s:
        switchyard.accept_inbound_epoch(s, source_branch_code="BR1", event=edit["epochs"], allow_repair=True)
        s.commit()
    done = pair.carry(pair.branch, pair.main, events=[edit])
    assert [d.outcome for d in done] == ["conflict"]
    assert kinds_at_main(pair) == ["stale_after_restore"]
    assert seen_at_main(pair, "P-1") == (130.0, 0.0, 130.0)


def unreadable_epochs_and_senders(pair):
    from app.models import SyncInbox

    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 100.0)])
    [first, *rest] = pair.outbox_events(pair.branch)
    nested = []
    for _ in range(200):
        nested = [nested]
    bad = []
    for n, (key, value) in enumerate([("node_epoch", float("inf")), ("restore_epoch", 10 ** 30),
                                      ("node_epoch", [1]), ("restore_epoch", nested), ("node_epoch", "\udc80"),
                                      ("authority_epoch", "two"), ("node_instance_uid", "a\x00b"),
                                      ("restore_epoch", -3)]):
        e = copy.deepcopy(first)
        e["event_uid"] = f"bad-epoch-{n}"
        e["epochs"] = dict(e["epochs"], event_uid=e["event_uid"], **{key: value})
        bad.append(e)
    for n, code in enumerate(["BR\udc801", "B\x00R1"]):
        e = copy.deepcopy(first)
        e["event_uid"], e["branch_code"] = f"bad-sender-{n}", code
        bad.append(e)
    done = pair.carry(pair.branch, pair.main, events=bad + [first] + rest)
    assert [d.outcome for d in done[:len(bad)]] == ["rejected"] * len(bad), done
    applied(done[len(bad):])
    assert {r.event_uid: r.status for r in pair.main.rows(SyncInbox) if r.event_uid.startswith("bad-")} == {
        e["event_uid"]: "rejected" for e in bad}
    agree(pair, {"P-1": (100.0, 0.0, 100.0)})


def voided_items_and_payments(pair):
    from datetime import datetime

    (pid,) = patients(pair.branch, "P-1")
    inv = invoice(pair.branch, pid, items=[(1, 100.0), (1, 30.0)], paid=[50.0, 40.0])
    applied(pair.exchange())
    agree(pair, {"P-1": (130.0, 90.0, 40.0)})
    with pair.branch.session() as s:
        item = s.exec(select(InvoiceItem).where(InvoiceItem.invoice_id == inv, InvoiceItem.unit_price == 30.0)).one()
        pay = s.exec(select(Payment).where(Payment.invoice_id == inv, Payment.amount == 40.0)).one()
        item.voided_at = pay.voided_at = datetime(2025, 1, 2, 3, 4)
        s.add_all([item, pay])
        s.commit()
    applied(pair.exchange())
    agree(pair, {"P-1": (100.0, 50.0, 50.0)})  # a voided item or payment counts nowhere


def exam_fee_receiver_never_updated(pair):
    from datetime import datetime

    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, status="Cancelled", notes="Auto exam fee: first", items=[(1, 50.0)], paid=[10.004])
    # the lower id is the later one created: neither is updated, so main never learns their ids
    invoice(pair.branch, pid, notes="Auto exam fee: later", items=[(1, 50.0)], created_at=datetime(2025, 1, 2))
    invoice(pair.branch, pid, notes="Auto exam fee: earlier", items=[(1, 50.0)], paid=[0.003],
            created_at=datetime(2025, 1, 1))
    applied(pair.exchange())
    # 10.004 is carried to the invoice created last (10.00), 0.003 stays where it is (0.00); on the
    # other one they would make 10.01
    agree(pair, {"P-1": (100.0, 10.0, 90.0)})


def repaired_with_pending_outbox(pair):
    import app.services.switchyard as switchyard

    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 130.0)])
    applied(pair.exchange())
    # offline: invoice B waits in the outbox; the machine is replaced from the nightly copy that holds it
    invoice(pair.branch, pid, items=[(1, 250.0)], paid=[50.0])
    with pair.branch.session():
        switchyard.bump_node_epoch(reason="repair_or_clone")
        hello = dict(switchyard.event_epoch_fields(), event_uid="repair-hello")
    with pair.main.session() as s:
        assert switchyard.accept_inbound_epoch(s, source_branch_code="BR1", event=hello,
                                               allow_repair=True)["reason"] == "node_repair_accepted"
        s.commit()
    # the restored outbox still carries the old identity: judged by the repaired node's history
    for _ in range(2):
        applied(pair.carry(pair.branch, pair.main))
    agree(pair, {"P-1": (380.0, 50.0, 330.0)})
    assert kinds_at_main(pair) == []
    # an identity main never repaired from is never taken: each event held, its record named
    forged = [dict(e, event_uid=f"clone-{n}", epochs=dict(e["epochs"], node_instance_uid="f" * 32,
                                                          event_uid=f"clone-{n}"))
              for n, e in enumerate(pair.outbox_events(pair.branch))]
    done = pair.carry(pair.branch, pair.main, events=forged)
    assert {(d.outcome, d.error) for d in done} == {("conflict", "")}
    assert kinds_at_main(pair) == ["split_brain_risk"] * len(forged)
    agree(pair, {"P-1": (380.0, 50.0, 330.0)})


def readded_code_new_install(pair):
    import app.services.outpostdesk as outpostdesk
    import app.services.switchyard as switchyard

    from .identities import readd

    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 100.0)])
    applied(pair.exchange())
    # the new install: a fresh node identity at epoch 1 over the same clinic data
    readd(pair)
    invoice(pair.branch, pid, items=[(1, 40.0)], paid=[40.0])
    for _ in range(2):
        applied(pair.carry(pair.branch, pair.main))
    agree(pair, {"P-1": (140.0, 40.0, 100.0)})
    # the authenticated repair of a re-added code is taken too
    with pair.main.session() as s:
        branch_row(s, "BR1", status="revoked")
        s.commit()
        outpostdesk.add_branch(s, branch_code="BR1")
        s.commit()
    with pair.branch.session():
        switchyard.bump_node_epoch(reason="repair_or_clone")
        hello = dict(switchyard.event_epoch_fields(), event_uid="repair-hello")
    with pair.main.session() as s:
        assert switchyard.accept_inbound_epoch(s, source_branch_code="BR1", event=hello, allow_repair=True)["accepted"]
        s.commit()


def respelt_event_uid(pair):
    from app.models import FinancialLedgerEntry

    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 100.0)], paid=[40.0])
    applied(pair.exchange())
    [pay] = [e for e in pair.outbox_events(pair.branch) if e["entity"] == "financial_payment"]
    respelt = []
    for n, uid in enumerate([pay["event_uid"].upper(), " " + pay["event_uid"], pay["event_uid"] + " ",
                             "\u200b" + pay["event_uid"]]):
        respelt.append(dict(copy.deepcopy(pay), event_uid=uid, epochs=dict(pay["epochs"], event_uid=uid)))
    done = pair.carry(pair.branch, pair.main, events=respelt)
    assert {d.outcome for d in done} <= {"applied", "conflict", "rejected", "failed"}
    entries = [r for r in pair.main.rows(FinancialLedgerEntry) if r.entity_type == "payment"]
    assert len(entries) == 1, [(r.event_uid, r.revision) for r in entries]
    agree(pair, {"P-1": (100.0, 40.0, 60.0)})


def restored_branch_lost_records(pair):
    import app.services.switchyard as switchyard

    item_id = item_priced_twice_at_main(pair)
    # the branch restores the copy taken at revision 1; its outbox sends that copy again once main
    # knows of the restore
    with pair.branch.session():
        switchyard.bump_restore_epoch(reason="database_restore")
    change(pair.branch, InvoiceItem, item_id, info=QUIET, unit_price=100.0, revision=1)
    (other,) = patients(pair.branch, "P-2")
    invoice(pair.branch, other, items=[(1, 10.0)])
    old = [e for e in pair.outbox_events(pair.branch) if e["epochs"]["restore_epoch"] == 1]
    new = [e for e in pair.outbox_events(pair.branch) if e["epochs"]["restore_epoch"] == 2]
    applied(pair.carry(pair.branch, pair.main, events=new))
    pair.carry(pair.branch, pair.main, events=old)
    assert kinds_at_main(pair) == ["stale_after_restore"]
    (conflict,) = pair.main.rows(SyncConflict)
    assert conflict.entity == "financial_invoice_item"
    assert own_figures(pair.branch, "P-1") == (100.0, 0.0, 100.0)
    assert seen_at_main(pair, "P-1") == (130.0, 0.0, 130.0)  # differs, and staff are told
    # carried again: still one conflict naming the record
    pair.carry(pair.branch, pair.main)
    assert kinds_at_main(pair) == ["stale_after_restore"]


def restored_branch_lacks_an_invoice(pair):
    import app.services.switchyard as switchyard

    (pid,) = patients(pair.branch, "P-1")
    kept = invoice(pair.branch, pid, items=[(1, 100.0)])
    lost = invoice(pair.branch, pid, items=[(1, 70.0)], paid=[20.0])
    applied(pair.exchange())
    # the branch restores a copy taken before the second invoice: its rows are gone, its events too
    with pair.branch.session() as s:
        lost_uids = {r.global_uid for r in s.exec(select(Invoice).where(Invoice.id == lost))}
        for model in (Payment, InvoiceItem):
            for row in s.exec(select(model).where(model.invoice_id == lost)).all():
                lost_uids.add(row.global_uid)
                s.delete(row)
        s.delete(s.get(Invoice, lost))
        s.commit()
    from app.models import SyncOutbox

    with pair.branch.session() as s:
        for row in s.exec(select(SyncOutbox)).all():
            if json.loads(row.payload).get("invoice_uid") in lost_uids or \
                    json.loads(row.payload).get("global_uid") in lost_uids:
                s.delete(row)
        s.commit()
        switchyard.bump_restore_epoch(reason="database_restore")
    invoice(pair.branch, pid, items=[(1, 5.0)])
    for _ in range(2):
        applied(pair.carry(pair.branch, pair.main))
    assert own_figures(pair.branch, "P-1") == (105.0, 0.0, 105.0)
    assert seen_at_main(pair, "P-1") == (175.0, 20.0, 155.0)

    def listed():
        with pair.main.session() as s:
            return {r["global_uid"]: r["entity"] for r in switchyard.records_unconfirmed_after_restore(s)}

    # main names every record it holds that the restored branch has not sent under its new epochs:
    # the lost invoice's, and the kept one's until the branch sends it again (copies stamped before
    # the restore prove nothing)
    with pair.branch.session() as s:
        kept_uids = {r.global_uid for r in s.exec(select(Invoice).where(Invoice.id == kept))} | {
            r.global_uid for r in s.exec(select(InvoiceItem).where(InvoiceItem.invoice_id == kept))}
        item_id = s.exec(select(InvoiceItem).where(InvoiceItem.invoice_id == kept)).one().id
    assert set(listed()) == lost_uids | kept_uids
    assert set(listed().values()) == {"financial_invoice", "financial_invoice_item", "financial_payment"}
    change(pair.branch, InvoiceItem, item_id, unit_price=90.0)
    change(pair.branch, Invoice, kept, notes="seen again")
    applied(pair.carry(pair.branch, pair.main))
    assert set(listed()) == lost_uids


SCENARIOS = [moved_invoice, exam_fee_reassigned, three_decimal_discount, non_finite_texts, revoked_sender,
             uid_owned_at_main, restored_then_edited, replica_of_another_branch, refunded_exam_fee,
             voided_cancelled_exam_fee, cents_in_any_order, infinite_money, restored_with_pending_outbox,
             unknown_senders, reused_event_uid, repaired_node_from_old_backup, unreadable_epochs_and_senders,
             voided_items_and_payments, exam_fee_receiver_never_updated, repaired_with_pending_outbox,
             readded_code_new_install, respelt_event_uid, restored_branch_lost_records,
             restored_branch_lacks_an_invoice]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda f: f.__name__)
def test_main_follows_the_branch(pair, scenario):
    scenario(pair)
