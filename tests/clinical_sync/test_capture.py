"""Change capture: outbox events written by the flush of a clinical change."""

from __future__ import annotations

import hashlib
import json
import logging
import os
import re
import subprocess
import sys
from datetime import datetime

import pytest
from sqlmodel import select

from app.models import (Appointment, Expense, Patient, Prescription, PrescriptionItem, SyncOutbox, ToothEntry,
                        User)

from ..lockwaits import wait_for_waiter

PAYLOAD_KEYS = {"entity_type", "operation", "global_uid", "patient_uid", "owner_branch_code", "origin_branch_code",
                "revision", "occurred_at_utc", "source_record_id", "source_doctor_ref", "source_doctor_name",
                "source_actor_ref", "source_actor_name", "record"}


@pytest.fixture
def patient(session):
    session.add_all([Patient(id=1, patient_uid="P-1"), User(id=5, username="doc", full_name="Dr Samy")])
    session.commit()
    return session.get(Patient, 1)


def events(session):
    return list(session.exec(select(SyncOutbox).order_by(SyncOutbox.sequence_no)).all())


def new_appointment(session, **fields):
    appt = Appointment(patient_id=1, status="Scheduled", **fields)
    session.add(appt)
    session.commit()
    return appt


def test_signatures(relay):
    import inspect

    expected = {
        "_capture_transactional_v15_events": "(orm_session, flush_context, instances)",
        "_v15_after_flush": "(orm_session, flush_context)",
        "_v15_after_commit": "(orm_session)",
        "_v15_after_rollback": "(orm_session)",
        "_capture_v15_event": "(session, instance, *, raw_operation, branch_code, role)",
        "_next_live_sequence": "(session)",
        "_status_changed": "(instance, spec)",
        "_tombstoned": "(instance, spec, operation)",
    }
    assert {name: str(inspect.signature(getattr(relay.cr, name))) for name in expected} == expected


@pytest.mark.parametrize("role,status", [("BRANCH", "pending"), ("MAIN", "hub")])
def test_new_appointment_gives_one_stamped_event(capture, session, patient, role, status):
    capture.role(role, "BR1")
    appt = new_appointment(session, doctor_user_id=5)
    [row] = events(session)
    assert (row.entity, row.status, row.branch_code, row.origin_branch_code) == (
        "clinical_appointment", status, "BR1", "BR1")
    assert re.fullmatch(r"v15-[0-9a-f]{32}", row.event_uid)
    assert (row.event_type, row.operation, row.schema_version, row.base_revision) == (
        "appointment.insert.v15", "insert", 3, 0)
    assert row.payload_hash == hashlib.sha256(row.payload.encode()).hexdigest()
    assert row.engine_version == 19 and row.node_instance_uid and row.restore_epoch >= 1 and not row.shadow_only
    payload = json.loads(row.payload)
    assert set(payload) == PAYLOAD_KEYS
    # the database gave the id after the event was built
    assert appt.id and row.entity_id is None and payload["source_record_id"] is None and payload["record"]["id"] is None
    assert (payload["revision"], payload["patient_uid"], payload["owner_branch_code"]) == (1, "P-1", "BR1")
    assert (payload["source_doctor_ref"], payload["source_doctor_name"]) == ("BR1:5", "Dr Samy")
    assert (appt.revision, appt.owner_branch_code, appt.global_uid == row.global_uid) == (1, "BR1", True)


@pytest.mark.parametrize("quiet", [
    {"flag": False}, {"info": "quorvel_v15_capture_suppressed"}, {"info": "quorvel_sync_v15_apply"},
    {"info": "quorvel_sync_legacy_apply"}, {"role": ("STANDALONE", "")}, {"role": ("MAIN", "HQ", False)},
], ids=["flag-off", "suppressed", "v15-apply", "legacy-apply", "standalone", "unselected"])
def test_nothing_is_captured_while_quiet(capture, session, patient, monkeypatch, quiet):
    if "flag" in quiet:
        monkeypatch.setitem(capture.cr._RUNTIME_FLAGS, "clinical_sync_enabled", False)
    if "info" in quiet:
        session.info[quiet["info"]] = 1
    if "role" in quiet:
        capture.role(*quiet["role"])
    new_appointment(session)
    assert events(session) == []


def test_a_flush_without_clinical_records_reads_no_role(capture, session, monkeypatch):
    import app.services.outpostdesk as od

    reads = []
    real = od.role_state
    monkeypatch.setattr(od, "role_state", lambda: reads.append(1) or real())
    session.add(Patient(id=7, patient_uid="P-7"))
    session.commit()
    assert reads == [] and events(session) == []
    session.add(Appointment(patient_id=7))
    session.commit()
    assert reads and len(events(session)) == 1


def test_a_false_value_under_a_quieting_key_does_not_quiet(capture, session, patient):
    session.info.update({"quorvel_v15_capture_suppressed": 0, "quorvel_sync_v15_apply": ""})
    new_appointment(session)
    assert len(events(session)) == 1


def test_updates_number_revisions_and_refresh_the_time(capture, session, patient, monkeypatch):
    appt = new_appointment(session, revision=3)
    assert appt.revision == 3
    later = datetime(2031, 1, 2, 3, 4, 5)
    monkeypatch.setattr(capture.cr, "utc_now_naive", lambda: later)
    appt.notes = "moved"
    session.flush()
    appt.notes = "moved again"
    session.flush()
    appt.status = "Done"
    appt.revision = 10  # set by the writer: kept
    session.commit()
    rows = events(session)
    assert [(r.base_revision, json.loads(r.payload)["revision"]) for r in rows] == [(2, 3), (3, 4), (4, 5), (9, 10)]
    assert [r.operation for r in rows] == ["insert", "update", "update", "status_change"]
    assert [r.sequence_no for r in rows] == sorted({r.sequence_no for r in rows})
    assert json.loads(rows[1].payload)["occurred_at_utc"] == "2031-01-02T03:04:05" and appt.updated_at == later


def test_a_deleted_or_voided_record_is_a_void_event(capture, session, patient):
    tooth = ToothEntry(patient_id=1, tooth_code="11")
    session.add(tooth)
    session.commit()
    tooth.deleted_at = datetime(2030, 1, 1)
    session.commit()
    session.delete(tooth)
    session.commit()
    rows = events(session)
    assert [(r.operation, r.event_type) for r in rows][1:] == [("void", "tooth_entry.void.v15")] * 2
    assert [json.loads(r.payload)["revision"] for r in rows] == [1, 2, 3]


@pytest.mark.parametrize("owner", ["HQ", "LEGACY"])
def test_a_record_owned_elsewhere_fails_the_flush(capture, session, patient, owner, monkeypatch):
    monkeypatch.setitem(capture.cr._RUNTIME_FLAGS, "owner_write_guard_enabled", False)
    session.add(Appointment(patient_id=1, owner_branch_code=owner))
    with pytest.raises(PermissionError, match="^v15_foreign_record_mutation_blocked:appointment$"):
        session.flush()
    session.rollback()
    assert events(session) == [] and "quorvel_v15_capture_seen" not in session.info


def test_a_record_without_patient_fails_the_flush(capture, session, patient):
    session.add(PrescriptionItem(prescription_id=999))
    with pytest.raises(ValueError, match="^v15_missing_patient_uid:prescription_item$"):
        session.commit()
    session.rollback()
    session.add(Prescription(id=40, patient_id=1))
    session.commit()
    session.add(PrescriptionItem(prescription_id=40, global_uid="  "))
    session.commit()
    item = session.exec(select(PrescriptionItem)).one()
    assert item.patient_uid == "P-1" and item.global_uid.strip()
    assert [r.entity for r in events(session)] == ["clinical_prescription", "clinical_prescription_item"]


def test_only_lab_cases_and_their_lab_changes_are_captured(capture, session, patient):
    plain = Expense(category="rent", amount=10, related_patient_id=1)
    lab = Expense(category="lab", amount=10, lab_id=3, related_patient_id=1, lab_status="sent")
    session.add_all([plain, lab])
    session.commit()
    lab.amount = 12  # not a lab field
    plain.note = "x"
    session.commit()
    lab.lab_status = "received"
    session.commit()
    assert [(r.entity, r.operation) for r in events(session)] == [
        ("clinical_lab_case_status", "insert"), ("clinical_lab_case_status", "status_change")]


def test_the_acting_user_signs_the_change(capture, session, patient):
    capture.cr.set_actor_context(session, User(id=12, username="nour", full_name=" Nour "))
    appt = new_appointment(session)
    assert (appt.source_actor_ref, appt.source_actor_name) == ("BR1:12", "Nour")
    assert "quorvel_v15_actor" not in session.info  # gone with the commit
    appt.notes = "x"
    session.commit()  # no actor now: the stored one stays
    assert json.loads(events(session)[-1].payload)["source_actor_ref"] == "BR1:12"


def test_a_failed_stamp_still_queues_the_event_and_warns(capture, session, patient, monkeypatch, caplog):
    import app.services.switchyard as sy

    def broken(row):
        raise OSError("epoch file unreadable")

    monkeypatch.setattr(sy, "stamp_outbox", broken)
    with caplog.at_level(logging.WARNING, logger="app.runtime"):
        new_appointment(session)
    [row] = events(session)
    assert row.engine_version == 15 and row.node_instance_uid is None
    [record] = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert record.fields == {"event_uid": row.event_uid, "entity": "clinical_appointment",
                             "error": "OSError: epoch file unreadable"}


def test_session_keys_are_cleared_after_flush_commit_and_rollback(capture, session, patient):
    import app.services.outpostdesk as od

    session.info["quorvel_v15_legacy_sequence"] = 1
    capture.cr.set_actor_context(session, User(id=12, username="n"))
    session.add(Appointment(patient_id=1))
    session.flush()
    assert "quorvel_v15_capture_seen" not in session.info
    assert {"quorvel_v15_actor", od._LIVE_SEQUENCE_SESSION_KEY} <= set(session.info)
    for end in (session.commit, session.rollback):
        session.add(Appointment(patient_id=1))
        session.flush()
        session.info.update({"quorvel_v15_capture_seen": set(), "quorvel_v15_actor": {}})
        end()
        assert not {"quorvel_v15_capture_seen", "quorvel_v15_legacy_sequence", "quorvel_v15_actor",
                    od._LIVE_SEQUENCE_SESSION_KEY} & set(session.info)


def test_handlers_are_registered_once_per_process():
    code = (
        "import importlib, json, sys\n"
        "from sqlalchemy.orm import Session\n"
        "count = lambda: [len(getattr(Session.dispatch, e)._clslevel.get(Session, ())) for e in "
        "('before_flush', 'after_flush', 'after_commit', 'after_rollback')]\n"
        "before = count()\n"
        "import app.services.chartrelay\n"
        "first = count()\n"
        "del sys.modules['app.services.chartrelay']\n"
        "importlib.import_module('app.services.chartrelay')\n"
        "print(json.dumps([before, first, count()]))\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    before, first, again = json.loads(done.stdout)
    assert [b + 1 for b in before] == first == again


def test_concurrent_captures_take_disjoint_consecutive_ranges(capture, pg_engine):
    """Two transactions capturing on two threads: the second waits for the
    live sequence row until the first commits, then numbers after it."""
    import threading

    from sqlmodel import Session

    from app.models import SyncSequenceState

    with Session(pg_engine) as s:
        s.add_all([Patient(id=1, patient_uid="P-1"),
                   SyncSequenceState(stream_key="enterprise.sync.live.local", current_sequence=40)])
        s.commit()
    first, second, watcher = Session(pg_engine), Session(pg_engine), Session(pg_engine)
    try:
        first.add_all([Appointment(patient_id=1, notes=f"first {i}") for i in range(3)])
        first.flush()
        done = {}

        def other():
            try:
                second.add_all([Appointment(patient_id=1, notes=f"second {i}") for i in range(3)])
                second.flush()
                second.add(Appointment(patient_id=1, notes="second 3"))
                second.commit()
            except Exception as exc:  # reported below
                done["error"] = exc

        worker = threading.Thread(target=other)
        worker.start()
        wait_for_waiter(pg_engine)
        first.add(Appointment(patient_id=1, notes="first 3"))
        first.commit()
        worker.join(30)
        assert "error" not in done, done.get("error")
        rows = watcher.exec(select(SyncOutbox)).all()
        numbers = {side: sorted(r.sequence_no for r in rows if json.loads(r.payload)["record"]["notes"].startswith(side))
                   for side in ("first", "second")}
        assert numbers == {"first": [41, 42, 43, 44], "second": [45, 46, 47, 48]}
    finally:
        for s in (first, second, watcher):
            s.close()
