"""Change capture: the session handlers pick the attachments of a flush and
the operation, the capture writes one outbox event per revision and
operation per transaction, on both databases."""

from __future__ import annotations

import json
import logging
import uuid
from datetime import datetime

import pytest
from sqlmodel import select

import app.models as m

from ..statements import sent_statements

T0 = datetime(2025, 5, 2, 10, 0, 0)


@pytest.fixture
def capture(film, session, patient):
    """Flags on, this server branch ALEX, and a prepared attachment (pending)."""
    film.configure()
    film.role("BRANCH", "alex")

    def prepared(data=b"scan bytes", **kw):
        att = m.Attachment(patient_id=patient.id, filename=kw.pop("filename", "scan.txt"), **kw)
        film.fr.prepare_local_attachment(session, att, patient=patient, source_path=film.upload(data))
        return att

    def events():
        session.flush()
        return session.exec(select(m.SyncOutbox).where(m.SyncOutbox.entity == "attachment_metadata")
                            .order_by(m.SyncOutbox.sequence_no)).all()

    film.prepared, film.events = prepared, events
    return film


def test_new_attachment_becomes_one_event_with_its_manifest(capture, session):
    att = capture.prepared(filename="أشعة.txt", note="ملاحظة الطبيب")
    session.flush()
    (ev,) = capture.events()
    manifest = session.exec(select(m.AttachmentManifest)).one()
    doc = json.loads(ev.payload)
    assert ev.payload == json.dumps(doc, sort_keys=True, ensure_ascii=False)
    assert '"filename": "أشعة.txt", "note": "ملاحظة الطبيب"' in ev.payload
    assert list(doc) == sorted(doc) and len(doc) == 17
    assert (ev.branch_code, ev.origin_branch_code, ev.target_branch_code, ev.entity_id) == ("ALEX", "ALEX", "", None)
    assert (ev.global_uid, ev.operation, ev.event_type) == (att.global_uid, "create", "attachment.create.v17")
    assert (ev.status, ev.shadow_only, ev.base_revision, ev.schema_version) == ("pending", False, 0, 1)
    assert str(uuid.UUID(ev.event_uid)) == ev.event_uid
    assert ev.payload_hash == capture.contract.attachment_payload_hash(doc)
    assert manifest.sync_event_uid == ev.event_uid
    session.commit()
    assert capture.fr._CAPTURED_SESSION_KEY not in session.info


def test_operations_chosen_by_the_handler(capture, session):
    # the contract hands the handler's operation through unchanged
    capture.contract.script("normalize_operation", lambda operation, tombstoned: operation)
    att = capture.prepared(deleted_at=T0)  # new: "create" even when already deleted
    session.commit()
    att.deleted_at = None  # cleared: "update"
    session.commit()
    capture.fr.archive_attachment(session, att)  # deleted in this flush: "void", other changes or not
    session.commit()
    att.note = "changed while archived"  # deleted_at unchanged: "update"
    session.commit()
    att.note = att.note  # dirty without a net change: nothing
    session.commit()
    events = capture.events()
    assert [e.operation for e in events] == ["create", "update", "void", "update"]
    assert [e.event_type for e in events][2] == "attachment.void.v17"
    assert json.loads(events[2].payload)["deleted_at"] == att.deleted_at.isoformat()


def test_each_revision_and_operation_once_per_transaction(capture, session):
    att = capture.prepared()
    session.flush()
    att.note = "one"
    session.flush()
    att.note = "two"
    session.flush()  # same revision and operation: no further event
    assert [(e.operation, e.base_revision) for e in capture.events()] == [("create", 0), ("update", 0)]
    capture.fr.touch_attachment_metadata(session, att)  # a new revision may travel again
    session.flush()
    assert [(e.operation, e.base_revision) for e in capture.events()][2:] == [("update", 1)]
    session.commit()
    att.note = "three"
    session.commit()
    assert len(capture.events()) == 4


@pytest.mark.parametrize("key", ["quorvel_v17_capture_suppressed", "quorvel_sync_v17_apply"])
def test_suppression_keys(capture, session, key):
    session.info[key] = True
    capture.prepared()
    session.flush()
    assert capture.events() == [] and session.exec(select(m.AttachmentManifest)).first() is not None
    assert capture.fr._CAPTURED_SESSION_KEY not in session.info
    session.info[key] = False
    session.commit()
    assert session.info[key] is False


def test_switched_off_unprepared_and_deleted_rows_capture_nothing(capture, session, patient):
    capture.configure(metadata_sync_enabled=False)
    capture.prepared()
    session.commit()
    capture.configure()
    for kw in ({}, {"content_sha256": "a" * 64, "size_bytes": -1, "patient_uid": "p"},
               {"content_sha256": "a" * 64, "size_bytes": 5, "patient_uid": ""}):
        session.add(m.Attachment(patient_id=patient.id, filename="raw", **kw))
    session.commit()
    for row in session.exec(select(m.Attachment)).all():
        session.delete(row)
    session.commit()
    assert capture.events() == []


def test_marks_are_dropped_after_rollback(capture, session):
    capture.prepared()
    session.flush()
    assert capture.fr._CAPTURED_SESSION_KEY in session.info
    session.rollback()
    assert capture.fr._CAPTURED_SESSION_KEY not in session.info
    info = dict(session.info)
    session.commit()
    session.rollback()
    assert dict(session.info) == info


def test_failed_stamping_still_queues_the_event(capture, session, monkeypatch, caplog):
    import app.services.switchyard as sy

    def broken(row):
        raise OSError("epoch file unreadable")

    monkeypatch.setattr(sy, "stamp_outbox", broken)
    capture.prepared()
    with caplog.at_level(logging.WARNING):
        (ev,) = capture.events()
    assert (ev.status, ev.engine_version, ev.node_epoch) == ("pending", 17, None)
    assert any("epoch file unreadable" in r.getMessage() for r in caplog.records)


def test_stamped_event_carries_the_epochs(capture, session, storage_root, monkeypatch):
    import app.services.switchyard as sy

    monkeypatch.setattr(sy, "_EPOCH_FILE", storage_root / "enterprise" / "sync_epoch_v19.json")
    capture.prepared()
    (ev,) = capture.events()
    assert ev.node_instance_uid and ev.node_epoch is not None and ev.engine_version == sy.V19_ENGINE_VERSION


def test_a_flush_of_many_attachments_looks_their_manifests_up_once(capture, session, engine, patient):

    for i in range(30):
        session.add(m.Attachment(patient_id=patient.id, filename=f"a{i}", global_uid=f"A-{i}", patient_uid="P",
                                 content_sha256=f"{i:064x}", size_bytes=5, storage_key=f"objects/{i}"))
    session.commit()
    for att in session.exec(select(m.Attachment)).all():
        att.note = "changed"
    with sent_statements(engine) as sent:
        session.flush()
    assert sum(s.lstrip().upper().startswith("SELECT") and "attachment_manifests" in s for s in sent) == 1
    assert "quorvel_v17_flush_manifests" not in session.info
    rows = session.exec(select(m.AttachmentManifest)).all()
    assert len(rows) == 30 and all(r.sync_event_uid for r in rows)
    assert len(capture.events()) == 60  # the create of the commit, the update now
