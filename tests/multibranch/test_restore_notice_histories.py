"""Histories of a branch's restore notice and of a re-added code's held events that
meet each other: the notice delivered ahead of the events it follows, or stamped by
a re-added install before its pairing. Main ends equal to the branch, or names each
record that differs, and ordinary work leaves no conflict open."""

from __future__ import annotations

import pytest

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
