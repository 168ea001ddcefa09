"""Main takes each branch event once, from a branch that sends: a uid names
one event whatever the form of its payload, and the sender's registry status
is the one standing when the event arrives."""

from __future__ import annotations

import copy

import pytest
import sqlalchemy as sa
from sqlmodel import select

from app.models import BranchRegistry, FinancialLedgerEntry, FinancialRecordReplica, SyncConflict, SyncInbox

from .conftest import APPLIERS
from .test_money_exchange import branch_books
from .moneyservers import money_flags_kept, money_server_setup  # noqa: F401 (fixtures)


def main_state(pair):
    replicas = {(r.entity_type, r.global_uid): (r.revision, r.state, r.payload_hash)
                for r in pair.main.rows(FinancialRecordReplica)}
    return replicas, len(pair.main.rows(FinancialLedgerEntry))


def kinds(pair):
    return [c.conflict_kind for c in pair.main.rows(SyncConflict)]


def item_event(pair):
    """The event of the x-ray line (qty 1.0, unit price 50.0)."""
    return next(e for e in pair.outbox_events(pair.branch)
                if e["payload"]["entity_type"] == "invoice_item" and e["payload"]["record"]["qty"] == 1)


def _number_form(record):  # 1.0 -> 1, 50.0 -> 50: equal values to ==, another JSON text
    return {k: int(v) if isinstance(v, float) else v for k, v in record.items()}


def _key_order(record):
    return dict(reversed(list(record.items())))


@pytest.mark.parametrize("change, outcome", [
    (_number_form, "event_uid_reused"),
    (lambda r: dict(r, unit_price=r["unit_price"] + 0.0000001), "event_uid_reused"),
    (lambda r: dict(r, qty=True), "event_uid_reused"),  # True == 1.0, another text
    (_key_order, None),  # the same event: a repeat
    (lambda r: r, None),
])
def test_a_taken_uid_names_its_first_event_by_canonical_text(pair, change, outcome):
    branch_books(pair)
    assert {d.outcome for d in pair.carry(pair.branch, pair.main)} == {"applied"}
    before = main_state(pair)
    envelope = copy.deepcopy(item_event(pair))
    envelope["payload"]["record"] = change(envelope["payload"]["record"])
    d = pair.deliver(pair.main, envelope)
    assert (d.outcome, kinds(pair)) == (("conflict", [outcome]) if outcome else ("applied", []))
    assert main_state(pair) == before  # replica, its state and the ledger untouched
    [inbox] = pair.main.rows(SyncInbox, SyncInbox.event_uid == envelope["event_uid"])
    assert inbox.status == "applied"


@pytest.mark.parametrize("status, outcome, kind", [
    ("active", "applied", None), ("detaching", "applied", None),
    ("detached", "conflict", "unknown_sender"), ("revoked", "conflict", "revoked_sender"),
    ("", "conflict", "unknown_sender"), ("retired", "conflict", "unknown_sender"),
    ("Active", "conflict", "unknown_sender"), ("active ", "conflict", "unknown_sender"),
])
def test_main_takes_events_of_branches_that_send_only(pair, status, outcome, kind):
    branch_books(pair)
    with pair.main.session() as s:
        row = s.exec(select(BranchRegistry).where(BranchRegistry.branch_code == "BR1")).one()
        row.status = status
        s.commit()
    deliveries = pair.carry(pair.branch, pair.main)
    assert {d.outcome for d in deliveries} == {outcome}
    if kind:
        assert set(kinds(pair)) == {kind} and main_state(pair) == ({}, 0)


@pytest.mark.parametrize("change", ["core", "other_session"])
def test_a_status_changed_while_a_carrier_holds_its_session_is_seen_at_once(pair, change):
    """One carrier session over a batch: a revocation committed with core SQL (or by another
    session) stops the sender's next events, though the sender's reading is kept across events."""
    from app.services import sync_service

    branch_books(pair)
    events = pair.outbox_events(pair.branch)
    with pair.main.session() as carrier:
        first = sync_service.deliver_envelope(carrier, events[0], APPLIERS)
        revoke = sa.text("UPDATE branch_registry SET status = 'revoked' WHERE branch_code = 'BR1'")
        if change == "core":
            carrier.execute(revoke)
            carrier.commit()
        else:
            with pair.main.engine.begin() as conn:
                conn.execute(revoke)
        rest = [sync_service.deliver_envelope(carrier, e, APPLIERS) for e in events[1:]]
    assert first == ("applied", "") and {r for r in rest} == {("conflict", "")}
    assert set(kinds(pair)) == {"revoked_sender"} and len(main_state(pair)[0]) == 1
