"""Manifest documents and rows, the ownership guard, touch and archive."""

from __future__ import annotations

from datetime import datetime
from types import SimpleNamespace

import pytest
from sqlmodel import select

import app.models as m

KEYS = ["attachment_uid", "patient_uid", "owner_branch_code", "origin_branch_code", "operation", "revision",
        "filename", "content_type", "size_bytes", "content_sha256", "storage_key", "preview_storage_key",
        "binary_state", "created_at", "updated_at", "deleted_at", "note"]
T0 = datetime(2025, 2, 1, 8, 30, 0)


def _att(**kw):
    values = dict(global_uid="g-1", patient_uid="p-1", owner_branch_code="alex", origin_branch_code=None,
                  revision=None, filename="a/b/scan.png", content_type="image/png", size_bytes=None,
                  content_sha256="ab" * 32, storage_key="objects/k", preview_storage_key=None, binary_state=None,
                  is_cache_copy=None, verified_at=None, deleted_at=None, last_transfer_at=None,
                  last_transfer_error=None, created_at=T0, updated_at=None, note=None)
    values.update(kw)
    return m.Attachment(**values)


def test_manifest_document_keys_and_fallbacks(film):
    doc = film.fr._manifest_from_attachment(_att())
    assert list(doc) == KEYS
    assert doc == {"attachment_uid": "g-1", "patient_uid": "p-1", "owner_branch_code": "ALEX",
                   "origin_branch_code": "ALEX", "operation": "update", "revision": 1, "filename": "scan.png",
                   "content_type": "image/png", "size_bytes": 0, "content_sha256": "ab" * 32,
                   "storage_key": "objects/k", "preview_storage_key": "", "binary_state": "LOCAL_AVAILABLE",
                   "created_at": "2025-02-01T08:30:00", "updated_at": None, "deleted_at": None, "note": ""}
    empty = film.fr._manifest_from_attachment(SimpleNamespace(**{k: None for k in (
        "global_uid patient_uid owner_branch_code origin_branch_code revision filename content_type size_bytes "
        "content_sha256 storage_key preview_storage_key binary_state created_at updated_at deleted_at note").split()}),
        "create")
    assert list(empty) == KEYS and empty["attachment_uid"] == "" and empty["operation"] == "create"


@pytest.mark.parametrize("kw, key, expected", [
    ({"revision": 0}, "revision", 1),
    ({"revision": 4}, "revision", 4),
    ({"binary_state": "remote_available"}, "binary_state", "REMOTE_AVAILABLE"),
    ({"origin_branch_code": "giza"}, "origin_branch_code", "GIZA"),
    ({"origin_branch_code": "bad code!"}, "origin_branch_code", "ALEX"),
    ({"deleted_at": T0}, "deleted_at", "2025-02-01T08:30:00"),
    ({"deleted_at": T0}, "operation", "archive"),
    ({"note": "ملاحظة"}, "note", "ملاحظة"),
])
def test_manifest_document_values(film, kw, key, expected):
    assert film.fr._manifest_from_attachment(_att(**kw))[key] == expected


def test_tombstone_is_passed_to_the_contract(film):
    film.fr._manifest_from_attachment(_att(deleted_at=T0), "create")
    film.fr._manifest_from_attachment(_att(), "create")
    seen = [kw for name, kw in film.contract.calls if name == "normalize_operation"]
    assert seen == [{"operation": "create", "tombstoned": True}, {"operation": "create", "tombstoned": False}]


@pytest.mark.parametrize("patient, expected", [
    (SimpleNamespace(patient_uid="", global_uid="  g-7 "), "g-7"),
    (SimpleNamespace(patient_uid="   ", global_uid="g-7"), ""),
    (SimpleNamespace(patient_uid=" p-1 "), "p-1"),
    (object(), ""),
])
def test_patient_uid(film, patient, expected):
    assert film.fr._patient_uid(patient) == expected


def test_upsert_keeps_one_row_per_attachment(film, session):
    att = _att(binary_state="cached_available", is_cache_copy=1, verified_at=T0, last_transfer_error=None)
    first = film.fr._upsert_manifest_from_attachment(session, att, "ev-1")
    session.flush()
    doc = film.contract.validate_manifest_payload(film.fr._manifest_from_attachment(att))
    assert (first.binary_state, first.is_cache_copy, first.revision, first.sync_event_uid) == ("CACHED_AVAILABLE", True, 1, "ev-1")
    assert first.payload_hash == film.contract.attachment_payload_hash(doc)
    assert (first.verified_at, first.last_transfer_error, first.preview_storage_key) == (T0, "", "")
    att.size_bytes = 99
    again = film.fr._upsert_manifest_from_attachment(session, att)
    assert again is first and again.sync_event_uid == "ev-1" and again.size_bytes == 99
    film.fr._upsert_manifest_from_attachment(session, att, "ev-2")
    session.commit()
    rows = session.exec(select(m.AttachmentManifest)).all()
    assert len(rows) == 1 and rows[0].sync_event_uid == "ev-2"


def test_upsert_refused_by_the_contract_writes_no_row(film, session):
    with pytest.raises(ValueError, match="^missing_attachment_patient_uid$"):
        film.fr._upsert_manifest_from_attachment(session, _att(patient_uid=""))
    assert not session.new


# ---------------------------------------------------------------- ownership, touch, archive


@pytest.mark.parametrize("role, code, owner, allowed", [
    ("BRANCH", "alex", "ALEX", True),
    ("BRANCH", "alex", " alex", True),
    ("BRANCH", "alex", "", True),
    ("BRANCH", "alex", "GIZA", False),
    ("", "", "LOCAL", True),
    ("BRANCH", "alex", "LOCAL", False),  # prepared while standalone, read-only once the server has a code
    ("MAIN", "", "MAIN", True),
    ("MAIN", "", "LEGACY", False),
])
def test_ownership_guard(film, role, code, owner, allowed):
    film.role(role, code)
    att = _att(owner_branch_code=owner)
    if allowed:
        film.fr.assert_local_attachment_owner(att)
    else:
        with pytest.raises(PermissionError, match="^cross_branch_attachment_read_only$"):
            film.fr.assert_local_attachment_owner(att)


@pytest.mark.parametrize("revision, expected", [(None, 2), (0, 2), (5, 6), (-3, 1)])
def test_touch_raises_the_revision(film, session, revision, expected):
    film.role("BRANCH", "alex")
    att = _att(revision=revision)
    film.fr.touch_attachment_metadata(session, att)
    row = session.exec(select(m.AttachmentManifest)).first()
    assert att.revision == expected and row.revision == expected and att.updated_at is not None


def test_archive_marks_both_and_leaves_the_file(film, session, patient):
    film.role("BRANCH", "alex")
    att = m.Attachment(patient_id=patient.id, filename="a.txt")
    film.fr.prepare_local_attachment(session, att, patient=patient, source_path=film.upload(b"keep me"))
    session.commit()
    film.fr.archive_attachment(session, att)
    session.commit()
    row = session.exec(select(m.AttachmentManifest)).one()
    assert (att.binary_state, att.revision, row.binary_state, row.revision) == ("ARCHIVED", 2, "ARCHIVED", 2)
    assert att.deleted_at is not None and row.deleted_at == att.deleted_at
    assert film.fr._manifest_from_attachment(att)["operation"] == "archive"
    assert (film.store / att.storage_key).read_bytes() == b"keep me"


def test_foreign_attachment_is_refused_before_any_change(film, session):
    film.role("BRANCH", "alex")
    att = _att(owner_branch_code="GIZA", revision=3)
    for call in (film.fr.touch_attachment_metadata, film.fr.archive_attachment):
        with pytest.raises(PermissionError):
            call(session, att)
    assert (att.revision, att.deleted_at, att.binary_state) == (3, None, None)
    assert not session.new
