"""Judging inbound events by engine version and epochs."""

import pytest
from sqlmodel import select

from app.models import BranchRegistry, SyncPeerEpoch, SystemSetting


def event(uid="peer-uid-1", node=1, restore=1, authority=1, **extra):
    return {"engine_version": 19, "node_instance_uid": uid, "node_epoch": node, "restore_epoch": restore,
            "authority_epoch": authority, **extra}


def peers(session):
    return session.exec(select(SyncPeerEpoch)).all()


@pytest.mark.parametrize("version", [None, 1, 18, "18", 0])
def test_legacy_events(sync, session, version):
    ev = {} if version is None else {"engine_version": version}
    got = sync.sy.accept_inbound_epoch(session, source_branch_code="B1", event=ev)
    assert got == {"accepted": True, "reason": "legacy_fallback", "legacy": True}
    assert list(got) == ["accepted", "reason", "legacy"]
    session.add(SystemSetting(key="enterprise.v19.legacy_fallback.enabled", value="0"))
    session.flush()
    with pytest.raises(ValueError, match="^legacy_sync_engine_disabled$"):
        sync.sy.accept_inbound_epoch(session, source_branch_code="B1", event=ev)
    assert peers(session) == []


def test_enforcement_off(sync, session):
    session.add(SystemSetting(key="enterprise.v19.epoch_enforcement.enabled", value="0"))
    got = sync.sy.accept_inbound_epoch(session, source_branch_code="B1", event=event())
    assert got == {"accepted": True, "reason": "epoch_enforcement_disabled", "legacy": False}
    assert peers(session) == []


def test_unconvertible_engine_version(sync, session):
    with pytest.raises(ValueError):
        sync.sy.accept_inbound_epoch(session, source_branch_code="B1", event={"engine_version": "x"})


def test_first_event_fills_peer_even_without_advance(sync, session):
    c = sync.contract
    c.script("epoch_decision", lambda **kw: c.Decision(True, "epoch_match", False))
    got = sync.sy.accept_inbound_epoch(session, source_branch_code=" b 1 ",
                                       event=event(uid="u" * 40, node="3", restore=2, event_uid="e" * 200))
    assert got == {"accepted": True, "reason": "epoch_match", "legacy": False, "advanced": False}
    (peer,) = peers(session)
    assert peer.peer_branch_code == "B-1"
    assert (peer.node_instance_uid, peer.node_epoch, peer.restore_epoch, peer.authority_epoch) == ("u" * 36, 3, 2, 1)
    assert peer.last_event_uid == "e" * 160 and peer.last_decision == "epoch_match"
    _, kwargs = c.calls[-1]
    assert kwargs["supplied_node_epoch"] == "3"  # passed on unconverted
    assert kwargs["stored_instance_uid"] == "" and kwargs["allow_repair"] is False
    # a later non-advancing decision leaves the stored identity alone
    sync.sy.accept_inbound_epoch(session, source_branch_code="B-1", event=event(uid="other", node=9),
                                 event_uid="given")
    session.refresh(peer)
    assert (peer.node_instance_uid, peer.node_epoch, peer.last_event_uid) == ("u" * 36, 3, "given")


def test_refusal_records_judgement_only(sync, session, make_session):
    sy = sync.sy
    sy.accept_inbound_epoch(session, source_branch_code="", event=event(uid="a", node=2))
    session.commit()
    with pytest.raises(ValueError, match="^split_brain_risk$"):
        sy.accept_inbound_epoch(session, source_branch_code=None, event=event(uid="b", node=2, event_uid="ev-9"))
    # flushed before the error: another look inside the transaction sees it
    (peer,) = peers(session)
    assert peer.peer_branch_code == "MAIN"
    assert (peer.node_instance_uid, peer.node_epoch) == ("a", 2)
    assert (peer.last_decision, peer.last_event_uid) == ("split_brain_risk", "ev-9")
    session.rollback()
    assert make_session().get(SyncPeerEpoch, "MAIN").last_decision == "first_contact"


@pytest.mark.parametrize(
    "stored, supplied, reason, accepted, allow_repair",
    [
        (("a", 1, 1, 1), ("a", 1, 1, 1), "epoch_match", True, False),
        (("a", 1, 1, 1), ("a", 1, 2, 1), "epoch_advanced", True, False),
        # an older pair of the same node: taken without advancing, judged per record by the engine
        (("a", 1, 3, 1), ("a", 1, 2, 1), "stale_restore_epoch", True, False),
        (("a", 2, 1, 1), ("a", 1, 5, 1), "stale_node_epoch", True, False),
        (("a", 1, 1, 3), ("a", 1, 1, 2), "stale_authority_epoch", False, False),
        (("a", 1, 1, 1), ("b", 2, 1, 1), "clone_or_repair_requires_authentication", False, False),
        (("a", 1, 1, 1), ("b", 2, 1, 1), "node_repair_accepted", True, True),
    ],
)
def test_decisions_through_the_contract(sync, session, stored, supplied, reason, accepted, allow_repair):
    session.add(SyncPeerEpoch(peer_branch_code="B1", node_instance_uid=stored[0], node_epoch=stored[1],
                              restore_epoch=stored[2], authority_epoch=stored[3]))
    session.flush()
    ev = event(*supplied)
    if accepted:
        got = sync.sy.accept_inbound_epoch(session, source_branch_code="B1", event=ev, allow_repair=allow_repair)
        assert got["reason"] == reason
        if reason.startswith("stale_"):
            peer = session.get(SyncPeerEpoch, "B1")
            assert got["stale"] and (peer.node_epoch, peer.restore_epoch) == stored[1:3]
    else:
        with pytest.raises(ValueError, match=f"^{reason}$"):
            sync.sy.accept_inbound_epoch(session, source_branch_code="B1", event=ev)
    peer = session.get(SyncPeerEpoch, "B1")
    advanced = accepted and reason != "epoch_match" and not reason.startswith("stale_")
    expected = supplied if advanced else stored
    assert (peer.node_instance_uid, peer.node_epoch, peer.restore_epoch, peer.authority_epoch) == expected


@pytest.mark.parametrize("role", ["MAIN", "BRANCH"])
def test_registry_mirror_on_main_only(sync, session, role):
    sync.write_role({"role": role, "branch_code": "HQ"})
    session.add(BranchRegistry(branch_code="B-2"))
    session.add(BranchRegistry(branch_code="B-3"))
    session.flush()
    c = sync.contract
    c.script("epoch_decision", lambda **kw: c.Decision(True, "epoch_match", False))
    sync.sy.accept_inbound_epoch(session, source_branch_code="b 2", event=event(uid="n2", node=4))
    sync.sy.accept_inbound_epoch(session, source_branch_code="B-9", event=event(uid="n9"))
    mirrored = session.exec(select(BranchRegistry).where(BranchRegistry.branch_code == "B-2")).one()
    untouched = session.exec(select(BranchRegistry).where(BranchRegistry.branch_code == "B-3")).one()
    if role == "MAIN":
        assert (mirrored.node_instance_uid, mirrored.node_epoch, mirrored.restore_epoch) == ("n2", 4, 1)
    else:
        assert (mirrored.node_instance_uid, mirrored.node_epoch) == ("", 0)
    assert untouched.node_instance_uid == ""


def test_get_peer_epoch_creates_flushed_row(sync, session):
    peer = sync.sy._get_peer_epoch(session, "b 7")
    assert peer.peer_branch_code == "B-7" and peer not in session.new
    assert sync.sy._get_peer_epoch(session, "B-7") is peer


@pytest.mark.parametrize("key", ["node", "restore", "authority"])
def test_epochs_are_judged_within_an_integer_column(sync, session, make_session, key):
    """2**31 - 1 is the largest epoch a peer row stores; 2**31 is refused before any row is touched."""
    top = 2 ** 31 - 1
    got = sync.sy.accept_inbound_epoch(session, source_branch_code="B1", event=event(**{key: top}))
    assert got["accepted"] is True
    session.commit()
    stored = make_session().get(SyncPeerEpoch, "B1")
    assert getattr(stored, f"{key}_epoch") == top
    for beyond in (2 ** 31, 10 ** 30, -1):
        with pytest.raises(ValueError, match="^invalid_epoch_fields$"):
            sync.sy.accept_inbound_epoch(session, source_branch_code="B1", event=event(**{key: beyond}),
                                         event_uid="beyond")
        session.rollback()
    assert make_session().get(SyncPeerEpoch, "B1").last_event_uid != "beyond"


@pytest.mark.parametrize("supplied, outcome", [
    (("a", 1, 1, 1), "stale_node_epoch"),  # the identity the repair replaced, at its node epoch
    (("a", 1, 4, 1), "stale_node_epoch"),  # ... any restore epoch of it
    (("a", 2, 1, 1), "split_brain_risk"),  # ... never past the node epoch it had
    (("c", 1, 1, 1), "split_brain_risk"),  # an identity never repaired from
    (("a", 1, 1, 0), "missing_epoch_identity"),
    ((" a ", 1, 1, 1), "stale_node_epoch"),  # the same uid with blanks around it
])
def test_events_of_a_repaired_identity(sync, session, supplied, outcome):
    session.add(SyncPeerEpoch(peer_branch_code="B1", node_instance_uid="a", node_epoch=1, restore_epoch=3,
                              authority_epoch=1))
    session.flush()
    sync.sy.accept_inbound_epoch(session, source_branch_code="B1", event=event("b", 2, 1, 1), allow_repair=True)
    if outcome.startswith("stale_"):
        got = sync.sy.accept_inbound_epoch(session, source_branch_code="B1", event=event(*supplied))
        assert (got["reason"], got["stale"], got["advanced"]) == (outcome, True, False)
    else:
        with pytest.raises(ValueError, match=f"^{outcome}$"):
            sync.sy.accept_inbound_epoch(session, source_branch_code="B1", event=event(*supplied))
    peer = session.get(SyncPeerEpoch, "B1")
    assert (peer.node_instance_uid, peer.node_epoch, peer.restore_epoch) == ("b", 2, 1)
    # the repaired machine itself goes on as before
    assert sync.sy.accept_inbound_epoch(session, source_branch_code="B1", event=event("b", 2, 1, 1))["reason"] == \
        "epoch_match"


def test_a_code_added_again_starts_a_new_identity(sync, session):
    """The revoked install's identity is forgotten: the new install is a first contact, the old
    one's events are refused (nothing vouched for them yet), never taken as the new identity."""
    import app.services.outpostdesk as outpostdesk

    session.add(BranchRegistry(branch_code="BR1", status="revoked", node_instance_uid="a", node_epoch=2))
    session.add(SyncPeerEpoch(peer_branch_code="BR1", node_instance_uid="a", node_epoch=2, restore_epoch=1,
                              authority_epoch=1))
    session.flush()
    outpostdesk.add_branch(session, branch_code="BR1")
    row = session.exec(select(BranchRegistry)).one()
    assert (row.node_instance_uid, row.node_epoch) == ("", 0)
    with pytest.raises(ValueError, match="^split_brain_risk$"):
        sync.sy.accept_inbound_epoch(session, source_branch_code="BR1", event=event("a", 2, 1, 1))
    assert session.get(SyncPeerEpoch, "BR1").node_instance_uid == ""
    assert sync.sy.accept_inbound_epoch(session, source_branch_code="BR1", event=event("n", 1, 1, 1))["reason"] == \
        "first_contact"
    with pytest.raises(ValueError, match="^split_brain_risk$"):
        sync.sy.accept_inbound_epoch(session, source_branch_code="BR1", event=event("c", 1, 1, 1))
