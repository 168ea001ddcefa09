"""Attachment manifests exchanged between main and a branch: files stay at
the branch that owns them, only the manifests travel."""

from __future__ import annotations

import copy
import io

import pytest

from ..relayfixture import branch_row
from sqlmodel import select

import app.services.filmrelay as filmrelay
from app.models import Attachment, AttachmentManifest, Patient, SyncConflict

from .conftest import attachment_pointers, attachment_store


@pytest.fixture
def server_pointers():
    return attachment_pointers()


@pytest.fixture
def server_setup(server_setup):
    def configure(server, session):
        (server.storage.parent / "uploads").mkdir(exist_ok=True)
        session.add(Patient(name="سلمى", patient_uid="P-1"))
        filmrelay.configure_v17_runtime(session)

    return server_setup + [configure]


@pytest.fixture(autouse=True)
def _flags_back(kept_flags):
    kept_flags(filmrelay)


def _photo() -> bytes:
    from PIL import Image

    out = io.BytesIO()
    Image.new("RGB", (1200, 900), (30, 90, 160)).save(out, format="JPEG")
    return out.getvalue()


def upload(server, data: bytes, name="xray.jpg") -> str:
    """An image uploaded and prepared on `server`; the attachment's uid."""
    source = server.storage.parent / "uploads" / name
    source.write_bytes(data)
    with server.session() as s:
        patient = s.exec(select(Patient).where(Patient.patient_uid == "P-1")).one()
        att = Attachment(patient_id=patient.id, filename=name, content_type="image/jpeg", note="صورة أشعة")
        s.add(att)
        filmrelay.prepare_local_attachment(s, att, patient=patient, source_path=source)
        s.commit()
        return att.global_uid


def manifest(server, uid):
    (row,) = server.rows(AttachmentManifest, AttachmentManifest.attachment_uid == uid)
    return row


def listing(server):
    with server.session() as s:
        patient = s.exec(select(Patient).where(Patient.patient_uid == "P-1")).one()
        return filmrelay.institutional_patient_attachment_manifests(s, patient_id=patient.id)["items"]


def test_an_upload_at_the_branch_reaches_main_as_a_manifest(pair):
    uid = upload(pair.branch, _photo())
    assert manifest(pair.branch, uid).binary_state == "LOCAL_AVAILABLE"
    assert [d.outcome for d in pair.carry(pair.branch, pair.main)] == ["applied"]

    row = manifest(pair.main, uid)
    assert (row.binary_state, row.is_cache_copy, row.owner_branch_code, row.revision) == \
        ("REMOTE_AVAILABLE", False, "BR1", 1)
    (item,) = listing(pair.main)
    assert (item["attachment_uid"], item["local_file_exists"], item["stored_at_branch"]) == (uid, False, "BR1")
    with pair.main.session() as s:
        assert "BR1" in filmrelay.remote_file_message(row)
        with pytest.raises(ValueError, match="^attachment_preview_not_available$"):
            filmrelay.read_local_preview(s, attachment_uid=uid)
    assert [p for p in attachment_store(pair.main).rglob("*") if p.is_file()] == []  # the file stayed at the branch
    with pair.branch.session() as s:
        body, kind = filmrelay.read_local_preview(s, attachment_uid=uid)
        assert kind == "image/png" and body.startswith(b"\x89PNG")
        assert filmrelay.attachment_status(s, attachment_uid=uid)["local_file_exists"] is True

    with pair.branch.session() as s:
        att = s.exec(select(Attachment).where(Attachment.global_uid == uid)).one()
        filmrelay.archive_attachment(s, att)
        s.commit()
    assert [d.outcome for d in pair.carry(pair.branch, pair.main)] == ["duplicate", "applied"]
    row = manifest(pair.main, uid)
    assert (row.binary_state, row.revision, row.deleted_at is not None) == ("ARCHIVED", 2, True)
    assert listing(pair.main) == []
    assert [d.outcome for d in pair.carry(pair.branch, pair.main)] == ["stale", "duplicate"]
    assert manifest(pair.main, uid).sync_event_uid == row.sync_event_uid


def test_refusals_and_a_takeover_of_mains_own_manifest(pair):
    branch_uid = upload(pair.branch, b"%PDF-1.4 branch report", "report.pdf")
    (event,) = pair.outbox_events(pair.branch)

    claimed_by_main = copy.deepcopy(event)
    claimed_by_main["payload"]["owner_branch_code"] = "MAIN"
    (refused,) = pair.carry(pair.branch, pair.main, events=[claimed_by_main])
    assert (refused.outcome, refused.error) == ("failed", "ValueError: attachment_owner_source_mismatch")
    assert pair.main.rows(AttachmentManifest) == []

    main_uid = upload(pair.main, b"%PDF-1.4 main report", "main.pdf")
    before = manifest(pair.main, main_uid)
    takeover = copy.deepcopy(event)
    takeover["event_uid"] = "takeover-1"
    takeover["payload"].update(attachment_uid=main_uid, revision=2)
    outcomes = [d.outcome for d in pair.carry(pair.branch, pair.main, events=[takeover, takeover])]
    assert outcomes == ["conflict", "conflict"]
    after = manifest(pair.main, main_uid)
    assert (after.owner_branch_code, after.binary_state, after.revision, after.payload_hash) == \
        (before.owner_branch_code, "LOCAL_AVAILABLE", 1, before.payload_hash)
    conflicts = pair.main.rows(SyncConflict)
    assert [(c.event_uid, c.conflict_kind, c.source_branch_code) for c in conflicts] == \
        [("takeover-1", "foreign_write_to_attachment_owner", "BR1")]

    assert [d.outcome for d in pair.carry(pair.branch, pair.main)] == ["applied"]
    assert manifest(pair.main, branch_uid).binary_state == "REMOTE_AVAILABLE"


@pytest.mark.parametrize("change, reused", [
    (lambda p: p.update(revision=p["revision"] + 1, filename="renamed.pdf"), True),
    (lambda p: p.update(note="another note"), True),
    (lambda p: [p.update({k: p.pop(k)}) for k in sorted(p, reverse=True)], False),  # key order only
    (lambda p: None, False),
])
def test_a_taken_event_uid_names_its_first_manifest(pair, change, reused):
    uid = upload(pair.branch, b"%PDF-1.4 branch report", "report.pdf")
    (event,) = pair.outbox_events(pair.branch)
    assert [d.outcome for d in pair.carry(pair.branch, pair.main)] == ["applied"]
    before = manifest(pair.main, uid)
    held = (before.revision, before.filename, before.payload_hash)
    again = copy.deepcopy(event)
    change(again["payload"])
    (d,) = pair.carry(pair.branch, pair.main, events=[again])
    assert d.outcome == ("conflict" if reused else "duplicate")
    after = manifest(pair.main, uid)
    assert (after.revision, after.filename, after.payload_hash) == held
    assert [c.conflict_kind for c in pair.main.rows(SyncConflict)] == (["event_uid_reused"] if reused else [])


def test_a_revoked_branch_changes_no_manifest(pair):
    from app.models import BranchRegistry

    with pair.main.session() as s:
        branch_row(s, "BR1", branch_name="Branch one", status="revoked")
        s.commit()
    upload(pair.branch, b"%PDF-1.4 branch report", "report.pdf")
    for _ in range(2):  # a redelivery adds no second conflict
        assert [d.outcome for d in pair.carry(pair.branch, pair.main)] == ["conflict"]
    assert pair.main.rows(AttachmentManifest) == []
    (conflict,) = pair.main.rows(SyncConflict)
    assert (conflict.conflict_kind, conflict.source_branch_code) == ("revoked_sender", "BR1")


def test_a_damaged_object_file_is_not_held(pair):
    uid = upload(pair.branch, _photo())
    row = manifest(pair.branch, uid)
    objects = [p for p in (attachment_store(pair.branch) / "objects").rglob("*") if p.is_file()]
    previews = [p for p in (attachment_store(pair.branch) / "previews").rglob("*") if p.is_file()]
    (obj,) = objects
    obj.chmod(0o600)
    obj.write_bytes(b"bytes that are not the photo")  # damaged on disk
    for p in previews:
        p.unlink()
    # the readers commit nothing and roll back: the conflict a read found is kept, once per object
    with pair.branch.session() as s:
        assert filmrelay.attachment_status(s, attachment_uid=uid)["local_file_exists"] is False
        s.rollback()
        with pytest.raises(ValueError, match="^attachment_preview_not_available$"):
            filmrelay.read_local_preview(s, attachment_uid=uid)
    assert [c.conflict_kind for c in pair.branch.rows(SyncConflict)] == ["damaged_object_file"]
    with pair.branch.session() as s:
        (item,) = filmrelay.institutional_patient_attachment_manifests(
            s, patient_id=s.exec(select(Patient)).one().id)["items"]
    assert (item["local_file_exists"], item["stored_at_branch"]) == (False, "BR1")
    (conflict,) = pair.branch.rows(SyncConflict)
    assert (conflict.conflict_kind, conflict.entity) == ("damaged_object_file", "attachment_object")
    assert row.content_sha256 in conflict.local_payload
    assert obj.read_bytes() == b"bytes that are not the photo"  # the store changes no object file
    assert [p for p in (attachment_store(pair.branch) / "previews").rglob("*") if p.is_file()] == []

    # staff resolve it; the same damage found again opens it again (one row per object)
    from datetime import datetime

    with pair.branch.session() as s:
        (held,) = s.exec(select(SyncConflict)).all()
        held.status, held.resolved_at = "resolved", datetime(2025, 1, 1)
        s.add(held)
        s.commit()
    with pair.branch.session() as s:
        assert filmrelay.attachment_status(s, attachment_uid=uid)["local_file_exists"] is False
        s.rollback()
    (again,) = pair.branch.rows(SyncConflict)
    assert (again.conflict_kind, again.status, again.resolved_at) == ("damaged_object_file", "open", None)


def test_another_branch_cannot_take_over_a_manifest(pair):
    second = pair.spawn("branch2", "BRANCH", "BR2")
    theirs = upload(pair.branch, b"%PDF-1.4 branch one report", "one.pdf")
    upload(second, b"%PDF-1.4 branch two report", "two.pdf")
    assert [d.outcome for d in pair.carry(pair.branch, pair.main) + pair.carry(second, pair.main)] == ["applied"] * 2
    before = manifest(pair.main, theirs)
    (own,) = pair.outbox_events(second)
    forged = []
    for step in (1, 0, 5):  # whatever the revision (a repeat, the next, a gap)
        e = copy.deepcopy(own)
        e["event_uid"] = f"takeover-{step}"
        e["payload"].update(attachment_uid=theirs, revision=before.revision + step)
        e["epochs"] = dict(e["epochs"], event_uid=e["event_uid"])
        forged.append(e)
    for _ in range(2):
        assert [d.outcome for d in pair.carry(second, pair.main, events=forged)] == ["conflict"] * 3
    after = manifest(pair.main, theirs)
    assert (after.owner_branch_code, after.revision, after.payload_hash) == ("BR1", before.revision, before.payload_hash)
    assert sorted((c.event_uid, c.conflict_kind) for c in pair.main.rows(SyncConflict)) == \
        sorted((e["event_uid"], "owner_mismatch") for e in forged)
