"""A branch whose identity main never heard: a machine replaced from its copy
before its first event reached main, a code revoked and added again for an
install made over the same data. Main takes the events of the earlier
install its branch's authenticated contact vouches for, holds every other
identity's events as conflicts naming their records (never refused for good
in silence), and keeps naming the records a restored branch lost across a
re-add."""

from __future__ import annotations

import copy
import json
from datetime import datetime

import pytest
from sqlmodel import select

from app.models import Invoice, InvoiceItem, Payment, SyncConflict, SyncOutbox

from .identities import authenticated_contact, forget_at_branch, readd, settled
from .moneyservers import money_flags_kept, money_server_setup  # noqa: F401 (fixtures)
from .test_branch_figures import agree, applied, change, invoice, own_figures, patients, seen_at_main


def void(pair, invoice_id):
    change(pair.branch, Invoice, invoice_id, status="Cancelled", voided_at=datetime(2025, 1, 2, 3, 4))


def held_uids(pair):
    """Global uids named by open split-brain conflicts at main."""
    named = set()
    for c in pair.main.rows(SyncConflict):
        if c.status == "open" and c.conflict_kind == "split_brain_risk":
            named.add(json.loads(c.remote_payload)["global_uid"])
    return named


def branch_uids(pair, invoice_id):
    with pair.branch.session() as s:
        return {s.get(Invoice, invoice_id).global_uid} | {
            r.global_uid for model in (InvoiceItem, Payment)
            for r in s.exec(select(model).where(model.invoice_id == invoice_id)).all()}


def forged(pair, uid):
    """Every outbox event of the branch as another machine under the branch's code sends it."""
    return [dict(copy.deepcopy(e), event_uid=f"outsider-{n}",
                 epochs=dict(e["epochs"], node_instance_uid=uid, node_epoch=1, event_uid=f"outsider-{n}"))
            for n, e in enumerate(pair.outbox_events(pair.branch))]


def replaced_before_first_contact(pair):
    """Offline from the day it joins; the machine replaced from the copy holding invoice A."""
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 230.0)], paid=[12.36])
    assert authenticated_contact(pair, new_identity=True)["reason"] == "first_contact"
    invoice(pair.branch, pid, items=[(1, 10.0)])
    settled(pair, {"P-1": (240.0, 12.36, 227.64)})


def readded_before_first_contact(pair):
    """Invoice A billed offline; the code revoked, added again, the branch reinstalled over
    the same database; A voided on the new install."""
    (pid,) = patients(pair.branch, "P-1")
    a = invoice(pair.branch, pid, items=[(1, 139.97)], paid=[50.0])
    readd(pair)
    void(pair, a)
    assert authenticated_contact(pair, new_identity=False)["reason"] == "first_contact"
    settled(pair, {"P-1": (0.0, 0.0, 0.0)})


def readded_old_install_first(pair):
    """The same, the old install's pending events reaching main before the new install's
    authenticated contact: main has no identity of the code to judge them by, so they wait,
    held and named, and the contact, vouching for them, lets them through."""
    (pid,) = patients(pair.branch, "P-1")
    a = invoice(pair.branch, pid, items=[(1, 139.97)], paid=[50.0])
    readd(pair)
    assert {d.outcome for d in pair.carry(pair.branch, pair.main)} == {"conflict"}
    assert held_uids(pair) == branch_uids(pair, a)
    assert seen_at_main(pair, "P-1") is None
    void(pair, a)
    assert authenticated_contact(pair, new_identity=False)["reason"] == "first_contact"
    for _ in range(2):
        applied(pair.carry(pair.branch, pair.main))
    agree(pair, {"P-1": (0.0, 0.0, 0.0)})
    assert {c.status for c in pair.main.rows(SyncConflict)} == {"resolved"}
    assert held_uids(pair) == set()


def readded_new_install_first(pair):
    """The new install's events and then the old install's reach main before the pairing:
    both wait, held and named (main cannot tell one install from the other), until the new
    install's authenticated contact takes the code and vouches for the old install's."""
    import app.services.switchyard as switchyard

    (pid,) = patients(pair.branch, "P-1")
    a = invoice(pair.branch, pid, items=[(1, 139.97)], paid=[50.0])
    readd(pair)
    void(pair, a)
    invoice(pair.branch, pid, items=[(1, 10.0)])
    own = epochs_of(pair)
    events = pair.outbox_events(pair.branch)
    mine = [e for e in events if e["epochs"]["node_instance_uid"] == own]
    old = [e for e in events if e["epochs"]["node_instance_uid"] != own]
    assert {d.outcome for d in pair.carry(pair.branch, pair.main, events=mine)} == {"conflict"}
    assert {d.outcome for d in pair.carry(pair.branch, pair.main, events=old)} == {"conflict"}
    assert held_uids(pair) == {uid for model in (Invoice, InvoiceItem, Payment) for uid in
                               (r.global_uid for r in pair.branch.rows(model))}
    assert authenticated_contact(pair, new_identity=False)["reason"] == "first_contact"
    applied(pair.carry(pair.branch, pair.main))
    agree(pair, {"P-1": (10.0, 0.0, 10.0)})
    # taken now: no conflict stays open for them
    assert [c.status for c in pair.main.rows(SyncConflict)] == ["resolved"] * len(events)
    assert held_uids(pair) == set()
    with pair.main.session() as s:
        assert switchyard.records_unconfirmed_after_restore(s) == []


def epochs_of(pair):
    import app.services.switchyard as switchyard

    with pair.branch.session():
        return switchyard.event_epoch_fields()["node_instance_uid"]


def readded_without_contact(pair):
    """No contact vouches for either install: nothing is taken, each record held and named,
    on every delivery."""
    (pid,) = patients(pair.branch, "P-1")
    a = invoice(pair.branch, pid, items=[(1, 139.97)], paid=[50.0])
    readd(pair)
    void(pair, a)
    for _ in range(2):
        done = pair.carry(pair.branch, pair.main)
        assert {d.outcome for d in done} == {"conflict"}, done
    assert own_figures(pair.branch, "P-1") == (0.0, 0.0, 0.0)
    assert seen_at_main(pair, "P-1") is None
    assert held_uids(pair) == branch_uids(pair, a)


def outsider_stays_out(pair):
    """A machine nothing vouched for, under the branch's code: held and named, nothing taken."""
    (pid,) = patients(pair.branch, "P-1")
    a = invoice(pair.branch, pid, items=[(1, 230.0)], paid=[12.36])
    authenticated_contact(pair, new_identity=True)
    applied(pair.carry(pair.branch, pair.main))
    change(pair.branch, InvoiceItem, pair.branch.rows(InvoiceItem)[0].id, unit_price=999.0)
    events = [e for e in forged(pair, "f" * 32) if e["entity"] == "financial_invoice_item"]
    for _ in range(2):
        done = pair.carry(pair.branch, pair.main, events=events)
        assert {(d.outcome, d.error) for d in done} == {("conflict", "")}
    assert seen_at_main(pair, "P-1") == (230.0, 12.36, 217.64)
    assert held_uids(pair) == {pair.branch.rows(InvoiceItem)[0].global_uid}
    assert len([c for c in pair.main.rows(SyncConflict)]) == len(events)
    # an outsider's own list of earlier identities, without the authentication, vouches for nothing
    import app.services.switchyard as switchyard

    with pair.main.session() as s:
        with pytest.raises(ValueError, match="^clone_or_repair_requires_authentication$"):
            switchyard.accept_inbound_epoch(
                s, source_branch_code="BR1", event=dict(events[0]["epochs"], node_instance_uid="e" * 32,
                                                        node_epoch=9, earlier_identities=[]))
    assert branch_uids(pair, a)


SCENARIOS = [replaced_before_first_contact, readded_before_first_contact, readded_old_install_first,
             readded_new_install_first, readded_without_contact, outsider_stays_out]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda f: f.__name__)
def test_identity_main_never_heard(pair, scenario):
    scenario(pair)


def test_records_a_restored_branch_lost_stay_named_across_a_readd(pair):
    """A restore loses invoice B (107.5 billed, 50 paid); the code is revoked and added again:
    main still names B's records until the branch holds them, and stops naming a record the
    new install sends again."""
    import app.services.switchyard as switchyard

    (pid,) = patients(pair.branch, "P-1")
    kept = invoice(pair.branch, pid, items=[(1, 100.0)])
    lost = invoice(pair.branch, pid, items=[(1, 107.5)], paid=[50.0])
    applied(pair.exchange())
    kept_uids = branch_uids(pair, kept)
    lost_uids = forget_at_branch(pair, lost)
    with pair.branch.session():
        switchyard.bump_restore_epoch(reason="database_restore")
    invoice(pair.branch, pid, items=[(1, 5.0)])
    applied(pair.carry(pair.branch, pair.main))

    def listed():
        with pair.main.session() as s:
            return {r["global_uid"] for r in switchyard.records_unconfirmed_after_restore(s, branch_code="BR1")}

    assert lost_uids <= listed()
    readd(pair)
    assert lost_uids <= listed()
    authenticated_contact(pair, new_identity=False)
    for _ in range(2):
        applied(pair.carry(pair.branch, pair.main))
    assert seen_at_main(pair, "P-1") == (212.5, 50.0, 162.5)
    assert own_figures(pair.branch, "P-1") == (105.0, 0.0, 105.0)
    assert lost_uids <= listed()
    # the new install sends the kept invoice again: its records are confirmed, the lost ones stay named
    with pair.branch.session() as s:
        item = s.exec(select(InvoiceItem).where(InvoiceItem.invoice_id == kept)).one().id
    change(pair.branch, InvoiceItem, item, unit_price=90.0)
    change(pair.branch, Invoice, kept, notes="seen again")
    applied(pair.carry(pair.branch, pair.main))
    assert listed() & kept_uids == set()
    assert lost_uids <= listed()


def restored_without(pair, invoice_id):
    """The branch restored from a copy taken before the invoice: its rows and their events gone,
    the restore epoch raised and the restore's notice written, as the restore engine ends."""
    import app.services.switchyard as switchyard

    forget_at_branch(pair, invoice_id)
    with pair.branch.session() as s:
        switchyard.bump_restore_epoch(reason="database_restore")
        assert switchyard.record_restore_notice(s) is not None
        s.commit()


def test_a_restore_followed_by_no_work_names_what_the_branch_lost(pair):
    """A restore loses invoice B and nothing is billed after it: the restore's own notice tells
    main, which names B's records and no record the branch still holds; the notice again, or
    the branch's older events again, change nothing."""
    import app.services.switchyard as switchyard

    (pid,) = patients(pair.branch, "P-1")
    kept = invoice(pair.branch, pid, items=[(1, 100.0)])
    lost = invoice(pair.branch, pid, items=[(1, 107.5)], paid=[50.0])
    applied(pair.exchange())
    lost_uids = branch_uids(pair, lost)
    restored_without(pair, lost)
    for _ in range(2):
        applied(pair.carry(pair.branch, pair.main))
        with pair.main.session() as s:
            listed = {r["global_uid"] for r in switchyard.records_unconfirmed_after_restore(s, branch_code="BR1")}
        assert listed == lost_uids
    assert own_figures(pair.branch, "P-1") == (100.0, 0.0, 100.0)
    assert seen_at_main(pair, "P-1") == (207.5, 50.0, 157.5)
    assert branch_uids(pair, kept).isdisjoint(named_at_main(pair))


OLD = "0f0e0d0c-0b0a-4909-8807-060504030201"


@pytest.mark.parametrize("earlier, authenticated, taken", [
    ([{"node_instance_uid": OLD, "node_epoch": 2, "event_uids": ["old-1"]}], True, True),
    # blanks around, a later epoch
    ([{"node_instance_uid": " " + OLD + " ", "node_epoch": 3, "event_uids": ["x", "old-1"]}], True, True),
    # never past the node epoch vouched for
    ([{"node_instance_uid": OLD, "node_epoch": 1, "event_uids": ["old-1"]}], True, False),
    # only the events the contact's outbox held of the identity: what it made since is not vouched for
    ([{"node_instance_uid": OLD, "node_epoch": 2, "event_uids": ["old-0"]}], True, False),
    ([{"node_instance_uid": OLD, "node_epoch": 2}], True, False),  # no events named
    ([{"node_instance_uid": OLD, "node_epoch": 2, "event_uids": "old-1"}], True, False),
    ([{"node_instance_uid": OLD, "node_epoch": 2, "event_uids": ["old-1", 7]}], True, False),
    ([{"node_instance_uid": OLD, "node_epoch": "2", "event_uids": ["old-1"]}], True, False),  # no integer epoch
    ([{"node_instance_uid": OLD, "node_epoch": 2.0, "event_uids": ["old-1"]}], True, False),
    ([[OLD, 2]], True, False),
    ({"node_instance_uid": OLD, "node_epoch": 2, "event_uids": ["old-1"]}, True, False),  # not a list
    # not authenticated: vouches for nothing
    ([{"node_instance_uid": OLD, "node_epoch": 2, "event_uids": ["old-1"]}], False, False),
])
def test_what_a_contact_vouches_for(pair, earlier, authenticated, taken):
    """Only an authenticated contact's list, in its one form, makes another identity's events
    the branch's older history; anything else leaves them held."""
    import app.services.switchyard as switchyard

    contact = {"engine_version": 19, "node_instance_uid": "n" * 32, "node_epoch": 3, "restore_epoch": 1,
               "authority_epoch": 1, "earlier_identities": earlier}
    with pair.main.session() as s:
        if not authenticated:
            switchyard.accept_inbound_epoch(s, source_branch_code="BR1", event=dict(contact, node_epoch=1))
        got = switchyard.accept_inbound_epoch(s, source_branch_code="BR1", event=contact,
                                              allow_repair=authenticated)
        assert got["accepted"]
        s.commit()
        old = {"engine_version": 19, "node_instance_uid": OLD, "node_epoch": 2, "restore_epoch": 5,
               "authority_epoch": 1}
        got = switchyard.accept_inbound_epoch(s, source_branch_code="BR1", event=old, event_uid="old-1")
        assert (got["reason"], bool(got.get("stale")), bool(got.get("held"))) == \
            (("stale_node_epoch", True, False) if taken else ("split_brain_risk", False, True))


def named_at_main(pair):
    """Global uids main names for BR1: open split-brain conflicts and the unconfirmed list."""
    import app.services.switchyard as switchyard

    with pair.main.session() as s:
        listed = {r["global_uid"] for r in switchyard.records_unconfirmed_after_restore(s, branch_code="BR1")}
    return held_uids(pair) | listed


def as_new_records(events, tag):
    """The old machine's events again as records it made since: every global uid and event
    uid respelt, the identity it stamped kept."""
    text = json.dumps(events)
    uids = {e["payload"]["global_uid"] for e in events}
    for n, uid in enumerate(sorted(uids)):
        text = text.replace(uid, f"{tag}{n:04d}-0000-4000-8000-000000000000")
    out = json.loads(text)
    for n, e in enumerate(out):
        e["event_uid"] = e["epochs"]["event_uid"] = f"{tag}-event-{n}"
    return out


def readd_and_contact(pair, a):
    readd(pair)
    void(pair, a)
    assert authenticated_contact(pair, new_identity=False)["reason"] == "first_contact"


def repair_and_contact(pair, a):
    assert authenticated_contact(pair, new_identity=True)["reason"] == "first_contact"
    void(pair, a)


@pytest.mark.parametrize("replace", [readd_and_contact, repair_and_contact], ids=["readded", "repaired"])
def test_the_old_machine_still_at_work_is_not_taken(pair, replace):
    """The install a contact vouched for keeps running beside the new one (a machine not
    wiped, a stolen one, a copy): what it makes after the contact is no history of the
    branch, so main never counts it without naming it."""
    (pid,) = patients(pair.branch, "P-1")
    a = invoice(pair.branch, pid, items=[(1, 139.97)], paid=[50.0])
    old = pair.outbox_events(pair.branch)
    replace(pair, a)
    for _ in range(2):
        applied(pair.carry(pair.branch, pair.main))
    agree(pair, {"P-1": (0.0, 0.0, 0.0)})
    later = as_new_records(old, "c0ffee00")
    pair.carry(pair.branch, pair.main, events=later)
    pair.carry(pair.branch, pair.main, events=later)
    assert own_figures(pair.branch, "P-1") == (0.0, 0.0, 0.0)
    if seen_at_main(pair, "P-1") != (0.0, 0.0, 0.0):
        made = {e["payload"]["global_uid"] for e in later}
        assert made <= named_at_main(pair)


def test_the_revoked_install_at_work_before_any_contact(pair):
    """Main heard the old install; the code is revoked and added again, and the new install
    sends no authenticated contact yet: what the revoked machine makes meanwhile is held, each
    record named, while what main took from it before stays taken."""
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 20.0)])
    applied(pair.exchange())
    old = [e for e in pair.outbox_events(pair.branch) if e["entity"].startswith("financial_")]
    readd(pair)
    later = as_new_records(old, "deadbeef")
    pair.carry(pair.branch, pair.main, events=later)
    applied(pair.carry(pair.branch, pair.main))
    assert own_figures(pair.branch, "P-1") == (20.0, 0.0, 20.0)
    if seen_at_main(pair, "P-1") != (20.0, 0.0, 20.0):
        assert {e["payload"]["global_uid"] for e in later} <= named_at_main(pair)


@pytest.mark.parametrize("new_install", [False, True], ids=["same install", "new install"])
def test_an_ordinary_readd_ends_without_conflict(pair, new_install):
    """Main heard the install; the code is revoked and added again, and work billed before
    and after it reaches main ahead of the pairing: held and named until the pairing vouches
    for it (the same install's own events, or the earlier identity the new install names),
    then taken, and no conflict stays open."""
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 20.0)])
    applied(pair.exchange())
    before = invoice(pair.branch, pid, items=[(1, 30.0)], paid=[10.0])
    readd(pair, new_install=new_install)
    after = invoice(pair.branch, pid, items=[(1, 5.0)])
    pair.carry(pair.branch, pair.main)
    waiting = branch_uids(pair, before) | (set() if new_install else branch_uids(pair, after))
    assert held_uids(pair) == waiting
    assert seen_at_main(pair, "P-1") == ((25.0, 0.0, 25.0) if new_install else (20.0, 0.0, 20.0))
    authenticated_contact(pair, new_identity=False)
    for _ in range(2):
        applied(pair.carry(pair.branch, pair.main))
    agree(pair, {"P-1": (55.0, 10.0, 45.0)})
    assert held_uids(pair) == set()
    assert {c.status for c in pair.main.rows(SyncConflict)} == {"resolved"}


def test_a_repeat_of_what_main_took_is_no_conflict(pair):
    """Main took invoice A from the old install; the machine is replaced from a copy whose
    outbox no longer holds A's events, and the contact names the rest: A's events, delivered
    again late, are repeats of what main holds, not an outsider's."""
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 25.0)], paid=[5.0])
    sent = pair.outbox_events(pair.branch)
    applied(pair.carry(pair.branch, pair.main, events=sent))
    with pair.branch.session() as s:
        for row in s.exec(select(SyncOutbox)).all():
            s.delete(row)
        s.commit()
    invoice(pair.branch, pid, items=[(1, 4.0)])
    assert authenticated_contact(pair, new_identity=True)["accepted"]
    applied(pair.carry(pair.branch, pair.main))
    applied(pair.carry(pair.branch, pair.main, events=sent))
    agree(pair, {"P-1": (29.0, 5.0, 24.0)})
    assert held_uids(pair) == set()
