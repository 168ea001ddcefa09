"""Histories around a machine replaced from its copy: the replaced machine
still alive and sending, repairs one after another, a repair and a re-added
code. Main and the branch agree, or main names every record that differs
(an open conflict, or its list of records the branch has not sent again)."""

from __future__ import annotations

import copy
import json

import pytest
from sqlmodel import select

from app.models import InvoiceItem, SyncConflict, SyncOutbox

from .identities import authenticated_contact, forget_at_branch, readd, repair, settled
from .moneyservers import money_flags_kept, money_server_setup  # noqa: F401 (fixtures)
from .test_branch_figures import (QUIET, agree, applied, change, invoice, kinds_at_main, own_figures, patients,
                                  seen_at_main)


def epochs_now(server):
    import app.services.switchyard as switchyard

    with server.session():
        return dict(switchyard.event_epoch_fields())


def stamped(envelopes, epochs):
    """The envelopes as a machine holding `epochs` sends them."""
    return [dict(copy.deepcopy(e), epochs=dict(e["epochs"], **{k: epochs[k] for k in
                                                                ("node_instance_uid", "node_epoch",
                                                                 "restore_epoch", "authority_epoch")}))
            for e in envelopes]


def named_at_main(pair):
    """Global uids main names: open conflicts and records not sent again after a restore."""
    import app.services.switchyard as switchyard

    with pair.main.session() as s:
        listed = {r["global_uid"] for r in switchyard.records_unconfirmed_after_restore(s)}
    conflicts = [c for c in pair.main.rows(SyncConflict) if c.status == "open"]
    return listed, conflicts


def replaced_machine_still_sending(pair):
    """The replaced machine was never switched off: an invoice it makes after the repair
    reaches main under its old identity; the branch never holds it."""
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 100.0)])
    applied(pair.exchange())
    old = epochs_now(pair.branch)
    repair(pair)
    ghost = invoice(pair.branch, pid, items=[(1, 70.0)], paid=[30.0])
    ghost_events = stamped(pair.outbox_events(pair.branch), old)
    ghost_uids = forget_at_branch(pair, ghost)
    applied(pair.carry(pair.branch, pair.main))
    pair.carry(pair.branch, pair.main, events=ghost_events)
    # main holds what the branch never will: every such record is listed as not sent again
    assert own_figures(pair.branch, "P-1") == (100.0, 0.0, 100.0)
    assert seen_at_main(pair, "P-1") == (170.0, 30.0, 140.0)
    listed, _ = named_at_main(pair)
    assert ghost_uids <= listed


def replaced_machine_edits_after_the_new_one(pair):
    """Both machines edit one item after the repair, the new one's edit first: the
    old identity's later revision must not take the item over silently."""
    (pid,) = patients(pair.branch, "P-1")
    inv = invoice(pair.branch, pid, items=[(1, 100.0)])
    applied(pair.exchange())
    with pair.branch.session() as s:
        item = s.exec(select(InvoiceItem).where(InvoiceItem.invoice_id == inv)).one().id
    old = epochs_now(pair.branch)
    repair(pair)
    change(pair.branch, InvoiceItem, item, unit_price=120.0)
    applied(pair.carry(pair.branch, pair.main))
    agree(pair, {"P-1": (120.0, 0.0, 120.0)})
    # the old machine's edit of the item, under its identity; the branch never made it
    change(pair.branch, InvoiceItem, item, unit_price=5.0)
    ghost_events = stamped([e for e in pair.outbox_events(pair.branch) if e["entity"] == "financial_invoice_item"
                            and e["payload"].get("amount") == 5.0], old)
    assert ghost_events
    with pair.branch.session() as s:
        for row in s.exec(select(SyncOutbox).where(SyncOutbox.entity == "financial_invoice_item")).all():
            if json.loads(row.payload).get("amount") == 5.0:
                s.delete(row)
        s.commit()
    change(pair.branch, InvoiceItem, item, info=QUIET, unit_price=120.0, revision=2)
    pair.carry(pair.branch, pair.main, events=ghost_events)
    # main keeps the copy the branch holds, and staff are told of the other machine's edit
    agree(pair, {"P-1": (120.0, 0.0, 120.0)})
    _, conflicts = named_at_main(pair)
    assert [(c.conflict_kind, c.entity) for c in conflicts] == [("stale_after_restore", "financial_invoice_item")]
    # sent again: still one conflict naming the item
    pair.carry(pair.branch, pair.main, events=ghost_events)
    assert kinds_at_main(pair) == ["stale_after_restore"]


def repaired_twice_with_pending_outboxes(pair):
    """Two repairs in a row, each machine's copy holding events it never sent."""
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 100.0)])
    applied(pair.exchange())
    invoice(pair.branch, pid, items=[(1, 40.0)], paid=[10.0])
    repair(pair)
    invoice(pair.branch, pid, items=[(1, 7.0)])
    repair(pair)
    invoice(pair.branch, pid, items=[(1, 3.0)])
    settled(pair, {"P-1": (150.0, 10.0, 140.0)})


def repaired_then_readded(pair):
    """A repair, then the code revoked and added again for a new install over the same
    data: what both earlier machines left unsent is taken from the new install once its
    pairing vouches for them."""
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 100.0)])
    applied(pair.exchange())
    invoice(pair.branch, pid, items=[(1, 40.0)], paid=[10.0])
    repair(pair)
    invoice(pair.branch, pid, items=[(1, 7.0)])
    readd(pair)
    authenticated_contact(pair, new_identity=False)
    invoice(pair.branch, pid, items=[(1, 3.0)])
    settled(pair, {"P-1": (150.0, 10.0, 140.0)})


SCENARIOS = [replaced_machine_still_sending, replaced_machine_edits_after_the_new_one,
             repaired_twice_with_pending_outboxes, repaired_then_readded]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda f: f.__name__)
def test_replaced_identity(pair, scenario):
    scenario(pair)


def _fullwidth(text):
    return "".join(chr(ord(c) + 0xFEE0) if c.isdigit() else c for c in text)


@pytest.mark.parametrize("respell", [  # the payment's uids by value, its amount as text
    lambda p: dict(p, global_uid=p["global_uid"].upper()),
    lambda p: dict(p, global_uid="{" + p["global_uid"] + "}"),
    lambda p: dict(p, global_uid=p["global_uid"].replace("-", "")),
    lambda p: dict(p, global_uid=_fullwidth(p["global_uid"])),
    lambda p: dict(p, global_uid=p["global_uid"] + "\x00"),
    lambda p: dict(p, invoice_uid=p["invoice_uid"].upper()),
    lambda p: dict(p, amount=str(p["amount"])),
])
def test_a_payment_sent_again_in_another_spelling(pair, respell):
    """One record, one ledger entry per revision, whatever the spelling of the event it came in."""
    from app.models import FinancialLedgerEntry

    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 100.0)], paid=[40.0])
    applied(pair.exchange())
    [pay] = [e for e in pair.outbox_events(pair.branch) if e["entity"] == "financial_payment"]
    again = dict(copy.deepcopy(pay), event_uid=pay["event_uid"] + "-again", payload=respell(pay["payload"]))
    again["epochs"] = dict(pay["epochs"], event_uid=again["event_uid"])
    pair.carry(pair.branch, pair.main, events=[again])
    entries = [r for r in pair.main.rows(FinancialLedgerEntry) if r.entity_type == "payment"]
    assert seen_at_main(pair, "P-1") == (100.0, 40.0, 60.0)
    assert len(entries) == 1, [(r.event_uid, r.global_uid) for r in entries]
    assert kinds_at_main(pair) == []
