"""Histories of a branch's restore notice and of a re-added code's held events that
meet each other: the notice delivered ahead of the events it follows, or stamped by
a re-added install before its pairing. Main ends equal to the branch, or names each
record that differs, and ordinary work leaves no conflict open."""

from __future__ import annotations

import json

import pytest
from sqlmodel import select

from app.models import SyncConflict

from .moneyservers import money_flags_kept, money_server_setup  # noqa: F401 (fixtures)
from .test_branch_figures import agree, applied, invoice, patients
from .test_unheard_identity import authenticated_contact, branch_uids, named_at_main, readd


def restore_notice(pair):
    """The branch restored a copy holding everything it has (its nightly copy of a
    moment ago): the restore epoch raised and the notice written, as the restore ends."""
    import app.services.switchyard as switchyard

    with pair.branch.session() as s:
        switchyard.bump_restore_epoch(reason="database_restore")
        assert switchyard.record_restore_notice(s) is not None
        s.commit()


def open_conflicts(pair):
    return [(c.entity, c.conflict_kind) for c in pair.main.rows(SyncConflict) if c.status == "open"]


@pytest.mark.xfail(strict=True, raises=AssertionError,
                   reason="a notice confirms only the copies main holds when it arrives: a record it lists "
                          "that reaches main after it, under the older epochs, stays named as lost")
def test_a_notice_ahead_of_the_events_before_it(pair):
    """Invoice A is still in the outbox when the branch restores a copy that holds it; the
    notice reaches main first, A's events after it: the branch lost nothing, so main names
    nothing."""
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 100.0)])
    applied(pair.exchange())
    waiting = invoice(pair.branch, pid, items=[(1, 40.0)], paid=[15.0])
    restore_notice(pair)
    events = pair.outbox_events(pair.branch)
    notice = [e for e in events if e["entity"] == "epoch_restore_notice"]
    assert len(notice) == 1
    applied(pair.carry(pair.branch, pair.main, events=notice + [e for e in events if e not in notice]))
    agree(pair, {"P-1": (140.0, 15.0, 125.0)})
    assert branch_uids(pair, waiting).isdisjoint(named_at_main(pair))
    assert open_conflicts(pair) == []


def test_a_readded_install_restores_before_its_pairing(pair):
    """The code is revoked and added again for the same install, which restores its nightly
    copy before it pairs: its notice waits with the rest, and once the pairing vouches for
    the install, carrying again takes everything and leaves no conflict open."""
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 20.0)])
    applied(pair.exchange())
    readd(pair, new_install=False)
    invoice(pair.branch, pid, items=[(1, 30.0)], paid=[10.0])
    restore_notice(pair)
    pair.carry(pair.branch, pair.main)
    authenticated_contact(pair, new_identity=False)
    for _ in range(2):
        applied(pair.carry(pair.branch, pair.main))
    agree(pair, {"P-1": (50.0, 10.0, 40.0)})
    assert open_conflicts(pair) == []


def test_readded_twice_before_one_pairing(pair):
    """The code is revoked and added again twice for the same install, work billed between:
    its one pairing after both takes it all, no conflict left open."""
    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 20.0)])
    applied(pair.exchange())
    readd(pair, new_install=False)
    invoice(pair.branch, pid, items=[(1, 30.0)])
    pair.carry(pair.branch, pair.main)
    readd(pair, new_install=False)
    invoice(pair.branch, pid, items=[(1, 7.25)], paid=[7.25])
    pair.carry(pair.branch, pair.main)
    authenticated_contact(pair, new_identity=False)
    for _ in range(2):
        applied(pair.carry(pair.branch, pair.main))
    agree(pair, {"P-1": (57.25, 7.25, 50.0)})
    assert open_conflicts(pair) == []


@pytest.mark.parametrize("new_install", [False, True], ids=["same install", "new install"])
def test_a_readded_branch_restores_a_copy_that_lost_work(pair, new_install):
    """Invoices K and B reach main; the code is revoked and added again, and the branch then
    restores a copy taken before B: after its pairing main names B's records, none of K's,
    and the money agrees once B is set aside."""
    from .test_unheard_identity import restored_without

    (pid,) = patients(pair.branch, "P-1")
    kept = invoice(pair.branch, pid, items=[(1, 100.0)])
    lost = invoice(pair.branch, pid, items=[(1, 107.5)], paid=[50.0])
    applied(pair.exchange())
    lost_uids, kept_uids = branch_uids(pair, lost), branch_uids(pair, kept)
    readd(pair, new_install=new_install)
    restored_without(pair, lost)
    pair.carry(pair.branch, pair.main)
    authenticated_contact(pair, new_identity=False)
    for _ in range(2):
        applied(pair.carry(pair.branch, pair.main))
    assert lost_uids <= named_at_main(pair)
    assert kept_uids.isdisjoint(named_at_main(pair))
    assert [k for k in open_conflicts(pair) if k[0] == "epoch_restore_notice"] == []


def test_a_notice_under_an_outsiders_identity_confirms_nothing(pair):
    """A restore loses invoice B; another machine under the branch's code sends, ahead of the
    branch's own notice, a notice listing B: B stays named."""
    import copy as copying

    import app.services.switchyard as switchyard

    from .test_unheard_identity import OLD, restored_without

    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 100.0)])
    lost = invoice(pair.branch, pid, items=[(1, 107.5)], paid=[50.0])
    applied(pair.exchange())
    lost_uids = branch_uids(pair, lost)
    with pair.branch.session() as s:  # the listing of before the restore, B in it
        whole = switchyard.record_restore_notice(s)
        s.rollback()
    restored_without(pair, lost)
    events = pair.outbox_events(pair.branch)
    (own,) = [e for e in events if e["entity"] == "epoch_restore_notice"]
    forged = copying.deepcopy(own)
    forged["payload"] = json.loads(whole.payload) if isinstance(own["payload"], dict) else whole.payload
    forged["event_uid"] = forged["epochs"]["event_uid"] = "outsider-notice"
    forged["epochs"] = dict(forged["epochs"], node_instance_uid=OLD, node_epoch=own["epochs"]["node_epoch"] + 5)
    pair.carry(pair.branch, pair.main, events=[forged] + events)
    assert lost_uids <= named_at_main(pair)


def test_a_later_contact_widens_what_is_vouched(pair):
    """The new install's first pairing names only some of the revoked install's events (a
    contact sent while part of its outbox was still being restored); its next pairing names
    them all: the events held after the first are taken after the second, none left held."""
    import app.services.switchyard as switchyard

    from .test_unheard_identity import held_uids

    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 20.0)])
    applied(pair.exchange())
    first = invoice(pair.branch, pid, items=[(1, 30.0)])
    second = invoice(pair.branch, pid, items=[(1, 4.5)], paid=[4.5])
    readd(pair)
    first_events = {e["event_uid"] for e in pair.outbox_events(pair.branch)
                    if e["payload"].get("global_uid") in branch_uids(pair, first)}

    def contact(keep):
        with pair.branch.session() as s:
            earlier = [dict(e, event_uids=[u for u in e["event_uids"] if keep(u)])
                       for e in switchyard.earlier_identities(s)]
            hello = dict(switchyard.event_epoch_fields(), event_uid=f"contact-{len(earlier)}-{keep(None)}",
                         earlier_identities=earlier)
        with pair.main.session() as s:
            switchyard.accept_inbound_epoch(s, source_branch_code="BR1", event=hello, allow_repair=True)
            s.commit()

    contact(lambda u: u is None or u in first_events)
    pair.carry(pair.branch, pair.main)
    assert held_uids(pair) == branch_uids(pair, second)
    contact(lambda u: True)
    for _ in range(2):
        applied(pair.carry(pair.branch, pair.main))
    agree(pair, {"P-1": (54.5, 4.5, 50.0)})
    assert held_uids(pair) == set()


def test_a_held_event_staff_set_aside_is_named_when_it_comes_again(pair):
    """Work of a re-added install waits held; staff close its conflicts before the pairing,
    and the install sends it again: main still differs from the branch, so it names it."""
    from .test_unheard_identity import held_uids

    (pid,) = patients(pair.branch, "P-1")
    invoice(pair.branch, pid, items=[(1, 20.0)])
    applied(pair.exchange())
    readd(pair, new_install=False)
    waiting = invoice(pair.branch, pid, items=[(1, 30.0)])
    pair.carry(pair.branch, pair.main)
    assert held_uids(pair) == branch_uids(pair, waiting)
    with pair.main.session() as s:
        for c in s.exec(select(SyncConflict).where(SyncConflict.status == "open")).all():
            c.status = "resolved"
            s.add(c)
        s.commit()
    pair.carry(pair.branch, pair.main)
    assert held_uids(pair) == branch_uids(pair, waiting)


def test_a_notice_behind_the_work_after_the_restore(pair):
    """A restore loses invoice L; invoice M is billed after it and its events reach main
    before the notice: main names L's records, neither K's nor M's."""
    from .test_unheard_identity import restored_without

    (pid,) = patients(pair.branch, "P-1")
    kept = invoice(pair.branch, pid, items=[(1, 100.0)])
    lost = invoice(pair.branch, pid, items=[(1, 107.5)], paid=[50.0])
    applied(pair.exchange())
    lost_uids = branch_uids(pair, lost)
    restored_without(pair, lost)
    later = invoice(pair.branch, pid, items=[(1, 12.0)], paid=[12.0])
    events = pair.outbox_events(pair.branch)
    notice = [e for e in events if e["entity"] == "epoch_restore_notice"]
    applied(pair.carry(pair.branch, pair.main, events=[e for e in events if e not in notice] + notice))
    named = named_at_main(pair)
    assert lost_uids <= named
    assert (branch_uids(pair, kept) | branch_uids(pair, later)).isdisjoint(named)
