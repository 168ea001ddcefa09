"""Inbound apply: replicas of other branches' records, records owned here,
and the conflicts between them."""

from __future__ import annotations

import hashlib
import json
from datetime import datetime

import pytest
from sqlmodel import select

from ..relayfixture import branch_row

from app.models import Appointment, ClinicalRecordReplica, Patient, SyncConflict


def event(revision=1, record=None, **fields):
    doc = {
        "entity_type": "appointment", "operation": "update", "global_uid": "G-A", "patient_uid": "P-1",
        "owner_branch_code": "BR1", "origin_branch_code": "BR1", "revision": revision,
        "occurred_at_utc": "2025-03-01T10:00:00", "source_record_id": 7, "source_doctor_ref": "BR1:5",
        "source_doctor_name": "Dr Samy", "source_actor_ref": None, "source_actor_name": "",
        "record": record if record is not None else {"notes": f"rev {revision}"},
    }
    doc.update(fields)
    return doc


@pytest.fixture
def apply(relay, session):
    relay.role("MAIN", "MAIN")
    branch_row(session, "BR1")
    session.commit()

    def run(payload, uid="e-1", source="BR1"):
        return relay.cr.apply_clinical_event(session, event_uid=uid, source_branch_code=source, payload=payload)

    return run


def replica(session):
    session.expire_all()
    return session.exec(select(ClinicalRecordReplica)).one()


def conflicts(session):
    return list(session.exec(select(SyncConflict).order_by(SyncConflict.id)).all())


def test_replica_follows_newer_revisions_voids_and_revivals(apply, session):
    assert apply(event(1), "e-1") == "applied"
    first = replica(session)
    text = json.dumps({"notes": "rev 1"}, sort_keys=True, separators=(",", ":"))
    assert (first.entity_type, first.revision, first.state, first.payload_json, first.sync_event_uid) == (
        "appointment", 1, "active", text, "e-1")
    assert first.payload_hash == hashlib.sha256(text.encode()).hexdigest()
    assert (first.source_record_id, first.source_doctor_ref, first.source_actor_ref) == (7, "BR1:5", "")
    assert first.occurred_at_utc == datetime(2025, 3, 1, 10, 0)

    assert apply(event(2, operation="void"), "e-2") == "applied"
    voided = replica(session)
    assert (voided.revision, voided.state, voided.operation) == (2, "voided", "void") and voided.tombstone_at
    assert apply(event(3), "e-3") == "applied"
    revived = replica(session)
    assert (revived.revision, revived.state, revived.tombstone_at) == (3, "active", None)
    assert conflicts(session) == []


@pytest.mark.parametrize("again", [event(3), event(2, record={"notes": "older"})], ids=["duplicate", "stale"])
def test_a_repeat_or_an_older_revision_writes_nothing(apply, session, again):
    apply(event(3), "e-1")
    session.commit()
    before = replica(session).updated_at
    assert apply(again, "e-2") == "applied"
    assert not session.dirty and not session.new
    after = replica(session)
    assert (after.revision, after.sync_event_uid, after.updated_at) == (3, "e-1", before)


@pytest.mark.parametrize("incoming,kind", [(event(5), "revision_gap"),
                                           (event(2, record={"notes": "tampered"}), "same_revision_different_payload")])
def test_gaps_and_second_payloads_are_open_conflicts(apply, session, incoming, kind):
    apply(event(1), "e-1")
    apply(event(2), "e-2")
    stored = replica(session)
    assert apply(incoming, "e-bad") == "conflict"
    assert apply(incoming, "e-bad") == "conflict"  # redelivered: still one row
    session.flush()
    [row] = conflicts(session)
    assert (row.event_uid, row.conflict_kind, row.entity, row.entity_id, row.status, row.source_branch_code) == (
        "e-bad", kind, "clinical_appointment", stored.id, "open", "BR1")
    assert json.loads(row.local_payload) == {"revision": 2, "payload_hash": stored.payload_hash,
                                             "payload": {"notes": "rev 2"}}
    assert json.loads(row.remote_payload) == incoming
    after = replica(session)
    assert (after.state, after.revision, after.payload_hash) == ("conflict", 2, stored.payload_hash)
    # the next newer revision leaves "conflict"
    assert apply(event(3), "e-3") == "applied"
    assert (replica(session).state, replica(session).revision) == ("active", 3)


def test_the_sender_must_be_a_registered_owner(relay, apply, session):
    # at main: an empty, blank or unregistered sender, or one that is not the owner, changes nothing
    branch_row(session, "BR2")
    session.commit()
    cases = [("BR2", "sender_not_owner"), ("BR9", "unknown_sender"), ("  ", "unknown_sender"),
             ("", "unknown_sender"), (None, "unknown_sender")]
    for i, (source, kind) in enumerate(cases):
        assert apply(event(1), f"e-{i}", source=source) == "conflict"
    session.flush()
    assert [c.conflict_kind for c in conflicts(session)] == [kind for _, kind in cases]
    assert session.exec(select(ClinicalRecordReplica)).all() == []
    assert apply(event(1), "e-ok", source=" br1 ") == "applied"
    # a branch refuses a sender that is not the owner outright
    relay.role("BRANCH", "BR3")
    with pytest.raises(ValueError, match="^clinical_owner_source_mismatch$"):
        apply(event(1), "e-b", source="BR2")


@pytest.fixture
def owned(session):
    session.add(Patient(id=1, patient_uid="P-1"))
    session.flush()
    appt = Appointment(id=7, patient_id=1, global_uid="G-A", owner_branch_code="MAIN", origin_branch_code="MAIN",
                       revision=2, notes="ours", status="Scheduled", created_at=datetime(2025, 1, 1),
                       updated_at=datetime(2025, 1, 1))
    session.add(appt)
    session.commit()
    return appt


def snapshot_of(relay, record):
    return relay.cr._record_snapshot(record, relay.cr._MODEL_SPECS["appointment"])


def test_an_owned_record_is_never_written_from_outside(relay, apply, session, owned):
    ours = snapshot_of(relay, owned)
    newer = event(3, record=dict(ours, notes="theirs"), owner_branch_code="MAIN")
    assert apply(newer, "e-9", source="MAIN") == "conflict"
    session.flush()
    [row] = conflicts(session)
    assert (row.conflict_kind, row.entity_id) == ("foreign_write_to_owner", 7)
    assert json.loads(row.local_payload) == ours
    session.expire_all()
    assert (session.get(Appointment, 7).notes, session.get(Appointment, 7).revision) == ("ours", 2)
    # our own event sent back, and an older one: nothing to do
    assert apply(event(2, record=ours, owner_branch_code="MAIN"), "e-10", source="") == "applied"
    assert apply(event(1, owner_branch_code="MAIN"), "e-11", source="") == "applied"
    assert len(conflicts(session)) == 1 and session.exec(select(ClinicalRecordReplica)).all() == []


def test_an_owned_record_missing_here(apply, session):
    assert apply(event(1, owner_branch_code="MAIN", source_record_id=41), "e-1", source="MAIN") == "conflict"
    session.flush()
    [row] = conflicts(session)
    assert (row.conflict_kind, row.entity_id) == ("missing_owner_record", 41)
    assert json.loads(row.local_payload) == {"owner_branch_code": "MAIN", "status": "missing"}


def test_a_standalone_server_owns_legacy_records(relay, session):
    relay.role("STANDALONE", "")
    out = relay.cr.apply_clinical_event(session, event_uid="e-1", source_branch_code="",
                                        payload=event(1, owner_branch_code="LEGACY"))
    session.flush()
    assert out == "conflict" and conflicts(session)[0].conflict_kind == "missing_owner_record"


@pytest.mark.parametrize("sent,stored", [
    ("2025-03-01T10:00:00Z", datetime(2025, 3, 1, 10, 0)),
    ("2025-03-01T12:30:00+02:00", datetime(2025, 3, 1, 10, 30)),
    ("2025-03-01T01:00:00-05:00", datetime(2025, 3, 1, 6, 0)),
    ("2025-03-01T10:00:00.250000", datetime(2025, 3, 1, 10, 0, 0, 250000)),
    ("yesterday", None), ("", None), (None, None),
])
def test_occurrence_time_is_stored_as_naive_utc(apply, session, sent, stored):
    apply(event(1, occurred_at_utc=sent))
    assert replica(session).occurred_at_utc == stored


def test_validation_errors_reach_the_caller(apply):
    with pytest.raises(ValueError, match="invalid_clinical_event_payload"):
        apply(["not", "a", "mapping"])
    with pytest.raises(KeyError):
        apply({"entity_type": "appointment", "owner_branch_code": "BR1"})
