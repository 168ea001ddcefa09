"""Inbound manifests of other branches: outcomes, binary states and
conflicts, on both databases."""

from __future__ import annotations

import json

import pytest
from sqlmodel import select

import app.models as m

from .conftest import sha


def _payload(uid="att-1", revision=1, owner="GIZA", operation="create", content=b"remote file", **kw):
    digest = sha(content)
    doc = {"attachment_uid": uid, "patient_uid": "p-uid-1", "owner_branch_code": owner, "origin_branch_code": owner,
           "operation": operation, "revision": revision, "filename": "صورة.png", "content_type": "image/png",
           "size_bytes": len(content), "content_sha256": digest,
           "storage_key": f"objects/{digest[:2]}/{digest[2:4]}/{digest}", "preview_storage_key": "",
           "binary_state": "LOCAL_AVAILABLE", "created_at": "2025-01-01T00:00:00", "updated_at": None,
           "deleted_at": None, "note": ""}
    doc.update(kw)
    return doc


@pytest.fixture
def inbound(film, session):
    film.role("BRANCH", "alex")

    def apply(payload, event_uid="ev-1", source="giza", **kw):
        return film.fr.apply_attachment_metadata_event(session, event_uid=event_uid, source_branch_code=source,
                                                       payload=payload, **kw)

    def manifest(uid="att-1"):
        session.flush()
        return session.exec(select(m.AttachmentManifest).where(m.AttachmentManifest.attachment_uid == uid)).first()

    def conflicts():
        session.flush()
        return session.exec(select(m.SyncConflict)).all()

    film.apply, film.manifest, film.conflicts = apply, manifest, conflicts
    return film


@pytest.mark.parametrize("operation, state, deleted", [("create", "REMOTE_AVAILABLE", False),
                                                       ("archive", "ARCHIVED", True), ("void", "ARCHIVED", True)])
def test_first_event_is_applied_whatever_its_revision(inbound, operation, state, deleted):
    assert inbound.apply(_payload(revision=7, operation=operation)) == "applied"
    row = inbound.manifest()
    assert (row.binary_state, row.is_cache_copy, row.revision, row.sync_event_uid) == (state, False, 7, "ev-1")
    assert (row.deleted_at is not None) is deleted
    assert (row.owner_branch_code, row.filename, row.preview_storage_key) == ("GIZA", "صورة.png", "")
    doc = inbound.contract.validate_manifest_payload(_payload(revision=7, operation=operation))
    assert row.payload_hash == inbound.contract.attachment_payload_hash(doc)


def test_claimed_hash(inbound):
    doc = _payload()
    good = inbound.contract.attachment_payload_hash(inbound.contract.validate_manifest_payload(doc))
    with pytest.raises(ValueError, match="^attachment_payload_hash_mismatch$"):
        inbound.apply(doc, claimed_payload_hash="0" * 64)
    assert inbound.manifest() is None
    assert inbound.apply(doc, claimed_payload_hash=" " + good.upper()) == "applied"


def test_manifest_from_a_server_that_does_not_own_it_is_refused(inbound):
    with pytest.raises(ValueError, match="^attachment_owner_source_mismatch$"):
        inbound.apply(_payload(owner="GIZA"), source="cairo")
    assert inbound.manifest() is None


def test_relations_duplicate_stale_conflict_gap(inbound):
    inbound.apply(_payload(revision=3))
    assert inbound.apply(_payload(revision=3), event_uid="ev-dup") == "duplicate"
    assert inbound.apply(_payload(revision=2), event_uid="ev-old") == "stale"
    assert inbound.manifest().sync_event_uid == "ev-1"
    assert inbound.apply(_payload(revision=3, note="other"), event_uid="ev-c") == "conflict"
    assert inbound.apply(_payload(revision=9), event_uid="ev-g") == "conflict"
    assert inbound.apply(_payload(revision=9), event_uid="ev-g") == "conflict"  # redelivered: still one conflict
    row = inbound.manifest()
    assert (row.revision, row.sync_event_uid) == (3, "ev-1")
    found = [(c.event_uid, c.conflict_kind, c.status, c.entity, c.entity_id, c.source_branch_code)
             for c in inbound.conflicts()]
    assert found == [("ev-c", "attachment_revision", "open", "attachment_metadata", None, "GIZA"),
                     ("ev-g", "attachment_revision_gap", "open", "attachment_metadata", None, "GIZA")]
    local, remote = json.loads(inbound.conflicts()[0].local_payload), inbound.conflicts()[0].remote_payload
    assert list(local) == sorted(local) and local["revision"] == 3 and '"note": "other"' in remote


def test_stored_payload_hash_missing_is_never_the_same_payload(inbound):
    inbound.apply(_payload(revision=2))
    inbound.manifest().payload_hash = ""
    assert inbound.apply(_payload(revision=2), event_uid="ev-2") == "conflict"


def test_a_peer_never_rewrites_a_manifest_owned_here(inbound, session, patient):
    inbound.configure(metadata_sync_enabled=False)
    att = m.Attachment(patient_id=patient.id, filename="mine.png", content_type="image/png")
    inbound.fr.prepare_local_attachment(session, att, patient=patient, source_path=inbound.upload(b"mine"))
    session.flush()
    before = (inbound.manifest(att.global_uid).owner_branch_code, inbound.manifest(att.global_uid).binary_state)
    assert before == ("ALEX", "LOCAL_AVAILABLE")
    takeover = _payload(uid=att.global_uid, revision=2, owner="GIZA", content=b"mine")
    assert inbound.apply(takeover, event_uid="ev-x") == "conflict"
    assert inbound.apply(takeover, event_uid="ev-x") == "conflict"
    row = inbound.manifest(att.global_uid)
    assert (row.owner_branch_code, row.binary_state, row.revision, row.is_cache_copy) == ("ALEX", "LOCAL_AVAILABLE", 1, False)
    (conflict,) = inbound.conflicts()
    assert (conflict.event_uid, conflict.conflict_kind) == ("ev-x", "foreign_write_to_attachment_owner")


def test_held_content_is_cached_and_a_changed_hash_is_remote(inbound, session, patient):
    inbound.role("BRANCH", "cairo")
    att = m.Attachment(patient_id=patient.id, filename="x.png", owner_branch_code="GIZA")
    inbound.fr.prepare_local_attachment(session, att, patient=patient, source_path=inbound.upload(b"same content"))
    inbound.fr.prepare_local_attachment(session, m.Attachment(patient_id=patient.id, filename="y"), patient=patient,
                                        source_path=inbound.upload(b"new content"))
    session.flush()
    uid = att.global_uid
    assert inbound.apply(_payload(uid=uid, revision=2, content=b"same content")) == "applied"
    row = inbound.manifest(uid)
    assert (row.binary_state, row.is_cache_copy) == ("CACHED_AVAILABLE", True)  # was LOCAL_AVAILABLE of GIZA
    assert inbound.apply(_payload(uid=uid, revision=3, operation="archive", content=b"same content"),
                         event_uid="ev-3") == "applied"
    row = inbound.manifest(uid)
    assert (row.binary_state, row.deleted_at is not None) == ("CACHED_AVAILABLE", True)
    # a new content whose object happens to be held here is still remote
    assert inbound.apply(_payload(uid=uid, revision=4, content=b"new content"), event_uid="ev-4") == "applied"
    row = inbound.manifest(uid)
    assert (row.binary_state, row.is_cache_copy, row.deleted_at) == ("REMOTE_AVAILABLE", False, None)


def test_update_revives_an_archived_manifest_and_a_missing_preview_key_stores_empty(inbound):
    inbound.apply(_payload(revision=1, operation="archive", preview_storage_key="enterprise_attachments/previews/x"))
    assert inbound.manifest().binary_state == "ARCHIVED"
    inbound.contract.script("validate_manifest_payload",
                            lambda payload, source_branch_code: {k: v for k, v in payload.items()
                                                                 if k != "preview_storage_key"})
    assert inbound.apply(_payload(revision=2, operation="update"), event_uid="ev-2") == "applied"
    row = inbound.manifest()
    assert (row.binary_state, row.deleted_at, row.preview_storage_key) == ("REMOTE_AVAILABLE", None, "")
