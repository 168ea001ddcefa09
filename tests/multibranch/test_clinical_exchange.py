"""Clinical records exchanged between main and a branch through the carrier."""

from __future__ import annotations

import hashlib
import json
from datetime import datetime

import pytest
from sqlmodel import select

import app.clinical_sync_v15_contract as contract
from app.models import (Appointment, ClinicalRecordReplica, DiagnosisRecord, Expense, Patient, Prescription,
                        PrescriptionAftercareItem, PrescriptionItem, SyncConflict, SyncInbox, SyncOutbox, ToothEntry,
                        TreatmentPlanItem)

TYPES = ["appointment", "tooth_entry", "diagnosis_record", "treatment_plan_item", "prescription",
         "prescription_item", "prescription_aftercare_item", "lab_case_status"]


def seed(server, tag):
    """The patient P-1 and one record of each clinical type, written on `server`."""
    with server.session() as s:
        patient = s.exec(select(Patient).where(Patient.patient_uid == "P-1")).first()
        if patient is None:
            patient = Patient(name="Salma", patient_uid="P-1")
            s.add(patient)
            s.commit()
        pid = patient.id
        s.add_all([
            Appointment(patient_id=pid, start_at=datetime(2025, 3, 1, 9), status="Scheduled", notes=tag),
            ToothEntry(patient_id=pid, tooth_code="11", title=tag),
            DiagnosisRecord(patient_id=pid, status="open", title=tag),
            TreatmentPlanItem(patient_id=pid, status="Planned", title=tag, suggested_price=120.5),
            Expense(category="lab", amount=40, lab_id=3, related_patient_id=pid, lab_status="sent", note=tag),
        ])
        prescription = Prescription(patient_id=pid, status="issued", note=tag)
        s.add(prescription)
        s.commit()
        s.add_all([PrescriptionItem(prescription_id=prescription.id, drug_name_en="Amoxicillin " + tag),
                   PrescriptionAftercareItem(prescription_id=prescription.id, title="Rinse " + tag)])
        s.commit()


def owned_records(server):
    """(entity type, global uid) -> (revision, hash of the record of its last event) at the owner."""
    latest = {}
    for row in server.rows(SyncOutbox, order_by=SyncOutbox.sequence_no):
        payload = json.loads(row.payload)
        text = contract._canonical_json(payload["record"])
        latest[(payload["entity_type"], payload["global_uid"])] = (
            payload["revision"], hashlib.sha256(text.encode()).hexdigest())
    return latest


def replicas(server):
    return {(r.entity_type, r.global_uid): (r.revision, r.payload_hash) for r in server.rows(ClinicalRecordReplica)}


def timeline_keys(server):
    import app.services.chartrelay as cr

    with server.session() as s:
        page = cr.institutional_clinical_timeline(s, patient_uid="P-1", limit=200)
    return sorted((r["entity_type"], r["global_uid"], r["revision"], r["owner_branch_code"]) for r in page["items"])


def counts(server):
    return {model.__name__: len(server.rows(model))
            for model in (ClinicalRecordReplica, SyncConflict, SyncInbox, SyncOutbox, Appointment)}


def edit(server, model, change):
    with server.session() as s:
        record = s.exec(select(model)).first()
        change(record)
        s.add(record)
        s.commit()
        return record.global_uid


def test_records_of_every_type_converge_both_ways(pair):
    seed(pair.main, "at main")
    seed(pair.branch, "at branch")
    assert {d.outcome for d in pair.exchange()} == {"applied"}

    at_main, at_branch = owned_records(pair.main), owned_records(pair.branch)
    assert sorted({t for t, _ in at_main}) == sorted(TYPES) == sorted({t for t, _ in at_branch})
    assert replicas(pair.main) == at_branch and replicas(pair.branch) == at_main
    assert {r.owner_branch_code for r in pair.main.rows(ClinicalRecordReplica)} == {"BR1"}
    assert timeline_keys(pair.main) == timeline_keys(pair.branch)
    assert len(timeline_keys(pair.main)) == 16

    # an update at the branch, a void and a revival at main
    edit(pair.branch, Appointment, lambda a: setattr(a, "notes", "moved"))
    tooth = edit(pair.main, ToothEntry, lambda t: setattr(t, "deleted_at", datetime(2025, 3, 2)))
    assert {d.outcome for d in pair.exchange()} == {"applied"}
    [voided] = pair.branch.rows(ClinicalRecordReplica, ClinicalRecordReplica.global_uid == tooth)
    assert (voided.state, voided.operation, voided.revision) == ("voided", "void", 2) and voided.tombstone_at
    edit(pair.main, ToothEntry, lambda t: setattr(t, "deleted_at", None))
    pair.exchange()
    [revived] = pair.branch.rows(ClinicalRecordReplica, ClinicalRecordReplica.global_uid == tooth)
    assert (revived.state, revived.revision, revived.tombstone_at) == ("active", 3, None)
    assert replicas(pair.main) == owned_records(pair.branch) and replicas(pair.branch) == owned_records(pair.main)
    assert json.loads(pair.main.rows(ClinicalRecordReplica, ClinicalRecordReplica.entity_type == "appointment")[0]
                      .payload_json)["notes"] == "moved"
    assert timeline_keys(pair.main) == timeline_keys(pair.branch)

    # carrying again adds no row anywhere
    before = (counts(pair.main), counts(pair.branch))
    assert {d.outcome for d in pair.exchange()} == {"applied"}
    assert (counts(pair.main), counts(pair.branch)) == before
    assert pair.main.rows(SyncConflict) == [] and pair.branch.rows(SyncConflict) == []


def one_event(pair, server, entity="clinical_appointment"):
    return [e for e in pair.outbox_events(server) if e["entity"] == entity]


def test_a_sender_that_is_not_the_owner_is_refused(pair):
    seed(pair.branch, "b")
    [envelope] = one_event(pair, pair.branch)
    envelope["branch_code"] = "BR2"
    [delivery] = pair.carry(pair.branch, pair.main, events=[envelope])
    assert (delivery.outcome, delivery.error) == ("conflict", "")   # BR2 is no registered branch
    assert [c.conflict_kind for c in pair.main.rows(SyncConflict)] == ["unknown_sender"]
    assert pair.main.rows(ClinicalRecordReplica) == []


def test_a_write_to_a_record_the_receiver_owns_is_a_conflict(pair):
    seed(pair.main, "ours")
    [envelope] = one_event(pair, pair.main)
    forged = dict(envelope, event_uid="forged-1", branch_code="")
    forged["payload"] = dict(envelope["payload"], revision=5, record=dict(envelope["payload"]["record"], notes="x"))
    [delivery] = pair.carry(pair.branch, pair.main, events=[forged])
    assert delivery.outcome == "conflict"
    [conflict] = pair.main.rows(SyncConflict)
    assert (conflict.event_uid, conflict.conflict_kind) == ("forged-1", "foreign_write_to_owner")
    [appointment] = pair.main.rows(Appointment)
    assert (appointment.notes, appointment.revision) == ("ours", 1)


def test_an_older_revision_and_a_tampered_record_at_the_replica(pair):
    seed(pair.branch, "b")
    [first] = one_event(pair, pair.branch)
    pair.carry(pair.branch, pair.main)
    edit(pair.branch, Appointment, lambda a: setattr(a, "notes", "moved"))
    pair.carry(pair.branch, pair.main)
    [older] = pair.carry(pair.branch, pair.main, events=[first])
    [replica] = pair.main.rows(ClinicalRecordReplica, ClinicalRecordReplica.entity_type == "appointment")
    assert older.outcome == "applied" and replica.revision == 2 and json.loads(replica.payload_json)["notes"] == "moved"

    [latest] = [e for e in one_event(pair, pair.branch) if e["payload"]["revision"] == 2]
    tampered = dict(latest, event_uid="tampered-1")
    tampered["payload"] = dict(latest["payload"], record=dict(latest["payload"]["record"], notes="rewritten"))
    [delivery] = pair.carry(pair.branch, pair.main, events=[tampered])
    assert delivery.outcome == "conflict"
    [conflict] = pair.main.rows(SyncConflict)
    assert conflict.conflict_kind == "same_revision_different_payload"
    [after] = pair.main.rows(ClinicalRecordReplica, ClinicalRecordReplica.entity_type == "appointment")
    assert (after.state, after.revision, after.payload_hash) == ("conflict", 2, replica.payload_hash)


def test_the_epoch_judgement_takes_stale_copies_per_record_and_refuses_clones(pair):
    import app.services.switchyard as sy

    seed(pair.branch, "before restore")
    stale = one_event(pair, pair.branch)
    with pair.branch.context():
        sy.bump_restore_epoch(reason="database_restore")
    edit(pair.branch, Appointment, lambda a: setattr(a, "notes", "after restore"))
    fresh = [e for e in one_event(pair, pair.branch) if e["payload"]["revision"] == 2]
    # the copy of before the restore is older than the record main holds: taken, nothing changes
    assert [d.outcome for d in pair.carry(pair.branch, pair.main, events=fresh + stale)] == ["applied", "applied"]
    [replica] = pair.main.rows(ClinicalRecordReplica)
    assert replica.revision == 2 and "after restore" in replica.payload_json

    clone = pair.spawn("clone", "BRANCH", "BR1")
    seed(clone, "clone")
    # a clone nothing vouched for: held for staff, each event's record named, nothing written
    deliveries = pair.carry(clone, pair.main)
    assert {(d.outcome, d.error) for d in deliveries} == {("conflict", "")}
    assert {r.status for r in pair.main.rows(SyncInbox) if r.event_uid in {d.event_uid for d in deliveries}} == {
        "conflict"}
    held = [c for c in pair.main.rows(SyncConflict) if c.event_uid in {d.event_uid for d in deliveries}]
    assert {c.conflict_kind for c in held} == {"split_brain_risk"} and len(held) == len(deliveries)
    assert all("clone" not in r.payload_json for r in pair.main.rows(ClinicalRecordReplica))
