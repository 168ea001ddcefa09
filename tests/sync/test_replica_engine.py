"""The inbound replica engine shared by clinical and financial sync, run with
each engine's words over every answer of the revision relation, for a record
owned here and for another branch's record."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from sqlmodel import select

from app.models import (Appointment, ClinicalRecordReplica, FinancialLedgerEntry, FinancialRecordReplica, Payment,
                        SyncConflict)

from ..relayfixture import branch_row, engine_under_test


def clinical():
    import app.clinical_sync_v15_contract as contract
    import app.services.chartrelay as module

    def event(revision, owner):
        return {"entity_type": "appointment", "operation": "update", "global_uid": "G1", "patient_uid": "P-1",
                "owner_branch_code": owner, "origin_branch_code": owner, "revision": revision,
                "source_record_id": 7, "record": {"notes": f"rev {revision}"}}

    return SimpleNamespace(module=module, contract=contract, apply=module.apply_clinical_event, event=event,
                           replica=ClinicalRecordReplica, ledger=None, owned=lambda: Appointment(notes="here"),
                           entity="clinical_appointment", foreign_write="foreign_write_to_owner",
                           gap="revision_gap", same="same_revision_different_payload")


def financial():
    import app.financial_sync_v16_contract as contract
    import app.services.coinrelay as module

    def event(revision, owner):
        return {"entity_type": "payment", "operation": "insert", "global_uid": "G1", "patient_uid": "P-1",
                "invoice_uid": "I-1", "owner_branch_code": owner, "origin_branch_code": owner,
                "revision": revision, "source_record_id": 7, "amount": 10.0 * revision,
                "record": {"amount": 10.0 * revision}}

    return SimpleNamespace(module=module, contract=contract, apply=module.apply_financial_event, event=event,
                           replica=FinancialRecordReplica, ledger=FinancialLedgerEntry,
                           owned=lambda: Payment(amount=5.0), entity="financial_payment",
                           foreign_write="foreign_write_to_financial_owner", gap="financial_revision_gap",
                           same="financial_same_revision_different_payload")


ENGINES = {"clinical": clinical, "financial": financial}
QUIET = {"quorvel_sync_v15_apply": True, "quorvel_sync_v16_apply": True}

# answer of the relation -> (outcome, conflict kind attribute or None, replica rewritten, ledger entry)
FOREIGN = {
    "DUPLICATE": ("applied", None, False, True),
    "STALE": ("applied", None, False, True),
    "GAP": ("conflict", "gap", False, False),
    "CONFLICT": ("conflict", "same", False, False),
    "NEWER": ("applied", None, True, True),
}
OWNED = {"DUPLICATE": "applied", "STALE": "applied", "GAP": "conflict", "CONFLICT": "conflict", "NEWER": "conflict"}


@pytest.fixture(params=sorted(ENGINES))
def sync_engine(request, monkeypatch, session):
    made = ENGINES[request.param]()
    with engine_under_test(monkeypatch, made.module, made.contract) as under_test:
        under_test.role("MAIN", "HQ")
        branch_row(session, "B2")
        session.commit()
        made.session = session
        made.run = lambda uid, doc, sender: made.apply(session, event_uid=uid, source_branch_code=sender,
                                                       payload=doc)
        yield made


def rows(session, model):
    session.expire_all()
    return list(session.exec(select(model)).all())


@pytest.mark.parametrize("word", sorted(FOREIGN))
def test_another_branchs_record(sync_engine, word):
    s = sync_engine.session
    assert sync_engine.run("e1", sync_engine.event(5, "B2"), "B2") == "applied"
    s.commit()
    sync_engine.contract.script("revision_relation", word)
    outcome, kind, rewritten, entry = FOREIGN[word]
    assert sync_engine.run("e2", sync_engine.event(6, "B2"), "B2") == outcome
    s.commit()
    (replica,) = rows(s, sync_engine.replica)
    assert (replica.revision, replica.sync_event_uid) == ((6, "e2") if rewritten else (5, "e1"))
    assert replica.state == ("conflict" if kind else "active")
    conflicts = rows(s, SyncConflict)
    assert [(c.entity, c.conflict_kind, c.entity_id) for c in conflicts] == (
        [(sync_engine.entity, getattr(sync_engine, kind), replica.id)] if kind else [])
    if sync_engine.ledger is not None:
        assert sorted(e.event_uid for e in rows(s, sync_engine.ledger)) == (["e1", "e2"] if entry else ["e1"])


@pytest.mark.parametrize("word", sorted(OWNED))
def test_a_record_owned_here(sync_engine, word):
    s = sync_engine.session
    s.info.update(QUIET)
    local = sync_engine.owned()
    local.global_uid, local.owner_branch_code, local.revision = "G1", "HQ", 5
    s.add(local)
    s.commit()
    s.info.clear()
    sync_engine.contract.script("revision_relation", word)
    assert sync_engine.run("e1", sync_engine.event(6, "HQ"), "HQ") == OWNED[word]
    s.commit()
    assert rows(s, sync_engine.replica) == []
    conflicts = rows(s, SyncConflict)
    expected = [] if OWNED[word] == "applied" else [(sync_engine.entity, sync_engine.foreign_write, local.id)]
    assert [(c.entity, c.conflict_kind, c.entity_id) for c in conflicts] == expected
    if sync_engine.ledger is not None:
        assert rows(s, sync_engine.ledger) == []


def peer_epoch(session, code, restore):
    from app.models import SyncPeerEpoch

    row = session.get(SyncPeerEpoch, code) or SyncPeerEpoch(peer_branch_code=code, node_instance_uid="n-1",
                                                             node_epoch=1, authority_epoch=1)
    row.restore_epoch = restore
    session.add(row)
    session.commit()


def test_a_revoked_sender_changes_nothing(sync_engine):
    from app.models import BranchRegistry

    s = sync_engine.session
    branch_row(s, "B2", status="revoked")
    s.commit()
    for uid in ("e1", "e1", "e2"):
        assert sync_engine.run(uid, sync_engine.event(1, "B2"), " b2 ") == "conflict"
        s.commit()
    assert rows(s, sync_engine.replica) == []
    assert [(c.event_uid, c.conflict_kind) for c in rows(s, SyncConflict)] == [
        ("e1", "revoked_sender"), ("e2", "revoked_sender")]


def test_a_uid_owned_here_gets_no_replica(sync_engine):
    s = sync_engine.session
    s.info.update(QUIET)
    local = sync_engine.owned()
    local.global_uid, local.owner_branch_code = "G1", "HQ"
    s.add(local)
    s.commit()
    s.info.clear()
    assert sync_engine.run("e1", sync_engine.event(1, "B2"), "B2") == "conflict"
    s.commit()
    assert rows(s, sync_engine.replica) == []
    assert [(c.conflict_kind, c.entity_id) for c in rows(s, SyncConflict)] == [("uid_owned_here", local.id)]


@pytest.mark.parametrize("restore, received, outcome", [
    (1, False, "applied"),   # the epoch that wrote the replica: an older copy stays quiet
    (2, False, "conflict"),  # written after the sender restored an older database
    (2, True, "conflict"),   # ... a copy taken before too: sent again, it tells the sender lost revision 3
])
def test_older_copies_after_a_restore(sync_engine, restore, received, outcome):
    import json

    from app.models import SyncInbox

    s = sync_engine.session
    peer_epoch(s, "B2", 1)
    for revision in (1, 2, 3):
        assert sync_engine.run(f"e{revision}", sync_engine.event(revision, "B2"), "B2") == "applied"
        s.commit()
    if received:
        s.add(SyncInbox(event_uid="e2", source_branch_code="B2", status="applied",
                        payload=json.dumps(sync_engine.event(2, "B2"))))
        s.commit()
    peer_epoch(s, "B2", restore)
    assert sync_engine.run("e2" if received else "e9", sync_engine.event(2, "B2"), "B2") == outcome
    s.commit()
    (replica,) = rows(s, sync_engine.replica)
    assert (replica.revision, replica.sync_event_uid, replica.restore_epoch) == (3, "e3", 1)
    assert [c.conflict_kind for c in rows(s, SyncConflict)] == (["stale_after_restore"] if outcome == "conflict"
                                                                  else [])


def test_stale_event_work_does_not_grow_with_the_inbox(sync_engine):
    """An older copy after a restore is judged by indexed lookups: the same statements
    for an empty inbox and one of 100 000 rows that all name the record."""
    import json

    from sqlalchemy import insert

    from app.models import SyncInbox

    from ..statements import sent_statements

    s = sync_engine.session
    peer_epoch(s, "B2", 1)
    for revision in (1, 2, 3):
        assert sync_engine.run(f"e{revision}", sync_engine.event(revision, "B2"), "B2") == "applied"
        s.commit()
    peer_epoch(s, "B2", 2)
    engine = s.get_bind()

    def stale(uid):
        s.info.clear()
        with sent_statements(engine, begin=False) as sent:
            assert sync_engine.run(uid, sync_engine.event(2, "B2"), "B2") == "conflict"
            s.flush()
        s.rollback()
        return sent

    empty = stale("stale-0")
    text = json.dumps(sync_engine.event(2, "B2"))
    s.execute(insert(SyncInbox), [{"event_uid": f"old-{i}", "source_branch_code": "B2", "status": "applied",
                                   "payload": text} for i in range(100_000)])
    s.commit()
    full = stale("stale-1")
    assert len(full) == len(empty), (empty, full)
    inbox_reads = [q for q in full if "FROM sync_inbox" in q]
    assert inbox_reads and all("sync_inbox.event_uid =" in q and "LIKE" not in q.upper() for q in inbox_reads)
