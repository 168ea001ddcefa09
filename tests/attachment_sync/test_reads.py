"""Manifest reads and local previews, on both databases."""

from __future__ import annotations

from datetime import datetime, timedelta
from types import SimpleNamespace

import pytest
from sqlmodel import select

import app.models as m

from .conftest import image_bytes, sha

T0 = datetime(2025, 4, 1, 9, 0, 0)
VIEW_KEYS = ["attachment_uid", "patient_uid", "owner_branch_code", "origin_branch_code", "filename", "content_type",
             "size_bytes", "content_sha256", "storage_key", "preview_storage_key", "binary_state", "revision",
             "verified_at"]


def _manifest(session, uid, **kw):
    values = dict(attachment_uid=uid, patient_uid="p-uid-1", owner_branch_code="GIZA", origin_branch_code="GIZA",
                  filename=f"{uid}.png", content_type="image/png", size_bytes=10, content_sha256=sha(uid.encode()),
                  storage_key="objects/x", preview_storage_key="", binary_state="REMOTE_AVAILABLE", revision=2,
                  created_at=T0)
    values.update(kw)
    row = m.AttachmentManifest(**values)
    session.add(row)
    session.flush()
    return row


def _prepared(film, session, patient, data, name="img.png", content_type="image/png"):
    att = m.Attachment(patient_id=patient.id, filename=name, content_type=content_type)
    film.fr.prepare_local_attachment(session, att, patient=patient, source_path=film.upload(data, name))
    session.flush()
    return att


def test_status_of_a_held_and_a_remote_manifest(film, session, patient):
    film.role("BRANCH", "alex")
    att = _prepared(film, session, patient, b"held here", "a.txt", "text/plain")
    _manifest(session, "remote-1", size_bytes=None, revision=None, verified_at=T0)
    here = film.fr.attachment_status(session, attachment_uid=att.global_uid)
    assert list(here) == ["manifest", "local_file_exists", "stored_at_branch"]
    assert list(here["manifest"]) == VIEW_KEYS
    assert (here["local_file_exists"], here["stored_at_branch"]) == (True, "")
    assert here["manifest"]["binary_state"] == "LOCAL_AVAILABLE" and here["manifest"]["size_bytes"] == 9
    away = film.fr.attachment_status(session, attachment_uid="remote-1")
    assert (away["local_file_exists"], away["stored_at_branch"]) == (False, "GIZA")
    assert (away["manifest"]["size_bytes"], away["manifest"]["revision"], away["manifest"]["verified_at"]) == \
        (0, 1, "2025-04-01T09:00:00")
    with pytest.raises(ValueError, match="^attachment_manifest_not_found$"):
        film.fr.attachment_status(session, attachment_uid=" remote-1")


def test_archived_manifest_has_a_status_but_no_preview(film, session):
    _manifest(session, "gone", deleted_at=T0, binary_state="ARCHIVED")
    assert film.fr.attachment_status(session, attachment_uid="gone")["manifest"]["binary_state"] == "ARCHIVED"
    for uid in ("gone", "never"):
        with pytest.raises(ValueError, match="^attachment_manifest_not_found$"):
            film.fr.read_local_preview(session, attachment_uid=uid)


def test_patient_list_is_live_newest_first_and_filtered(film, session, patient):
    _manifest(session, "old", created_at=T0)
    _manifest(session, "new-a", created_at=T0 + timedelta(hours=1), owner_branch_code="ALEX")
    _manifest(session, "new-b", created_at=T0 + timedelta(hours=1))
    _manifest(session, "archived", created_at=T0 + timedelta(hours=2), deleted_at=T0)
    _manifest(session, "other-patient", patient_uid="someone-else")
    out = film.fr.institutional_patient_attachment_manifests(session, patient_id=str(patient.id))
    assert list(out) == ["patient_id", "patient_uid", "branch_code", "offset", "limit", "items"]
    assert (out["patient_id"], out["patient_uid"], out["branch_code"], out["offset"], out["limit"]) == \
        (patient.id, "p-uid-1", "", 0, 50)
    assert [i["attachment_uid"] for i in out["items"]] == ["new-b", "new-a", "old"]
    assert list(out["items"][0]) == VIEW_KEYS + ["local_file_exists", "stored_at_branch"]
    assert (out["items"][0]["local_file_exists"], out["items"][0]["stored_at_branch"]) == (False, "GIZA")
    giza = film.fr.institutional_patient_attachment_manifests(session, patient_id=patient.id, branch_code=" giza")
    assert giza["branch_code"] == "GIZA" and [i["attachment_uid"] for i in giza["items"]] == ["new-b", "old"]
    page = film.fr.institutional_patient_attachment_manifests(session, patient_id=patient.id, offset=1, limit=1)
    assert [i["attachment_uid"] for i in page["items"]] == ["new-a"]


@pytest.mark.parametrize("offset, limit, used", [(None, 0, (0, 50)), (-5, None, (0, 50)), (0, 500, (0, 200)),
                                                 (2, -3, (2, 1))])
def test_patient_list_bounds(film, session, patient, offset, limit, used):
    out = film.fr.institutional_patient_attachment_manifests(session, patient_id=patient.id, offset=offset, limit=limit)
    assert (out["offset"], out["limit"]) == used


def test_patient_list_refusals(film, session):
    no_uid = m.Patient(name="x")
    session.add(no_uid)
    session.flush()
    with pytest.raises(ValueError, match="^patient_not_found$"):
        film.fr.institutional_patient_attachment_manifests(session, patient_id=no_uid.id + 1)
    with pytest.raises(ValueError, match="^patient_uid_missing$"):
        film.fr.institutional_patient_attachment_manifests(session, patient_id=no_uid.id)
    with pytest.raises(ValueError):
        film.fr.institutional_patient_attachment_manifests(session, patient_id="one")


@pytest.mark.parametrize("owner, expected", [("GIZA", "giza"), ("ALEX", ""), ("", ""), (None, "")])
def test_remote_file_message(film, owner, expected):
    film.role("BRANCH", "alex")
    text = film.fr.remote_file_message(SimpleNamespace(owner_branch_code=owner))
    if expected:
        assert text == "الملف محفوظ في فرع GIZA، ولا يُنقل بين الفروع. افتحه من جهاز ذلك الفرع."
    else:
        assert text == ""
    assert film.fr.remote_file_message(object()) == ""


def test_preview_is_remade_when_its_file_is_gone(film, session, patient):
    film.configure()
    data = image_bytes((900, 300), fmt="PNG")
    att = _prepared(film, session, patient, data)
    key = att.preview_storage_key
    (film.root / key).unlink()
    body, kind = film.fr.read_local_preview(session, attachment_uid=f"  {att.global_uid} ")
    assert kind == "image/png" and body[:8] == b"\x89PNG\r\n\x1a\n" and (film.root / key).is_file()
    assert film.fr.attachment_status(session, attachment_uid=att.global_uid)["manifest"]["preview_storage_key"] == key
    assert film.fr.read_local_preview(session, attachment_uid=att.global_uid) == (body, kind)


def test_stored_key_outside_the_preview_folder_is_never_read(film, session, patient, tmp_path):
    film.configure()
    data = image_bytes(fmt="PNG")
    att = _prepared(film, session, patient, data)
    secret = film.root / "secret.png"
    secret.write_bytes(b"not for you")
    manifest = session.exec(select(m.AttachmentManifest)).one()
    manifest.preview_storage_key = "enterprise_attachments/previews/../../secret.png"
    body, _ = film.fr.read_local_preview(session, attachment_uid=att.global_uid)
    assert body != b"not for you" and manifest.preview_storage_key == att.preview_storage_key


def test_preview_refusals(film, session, patient):
    film.configure()
    _manifest(session, "remote-img")
    with pytest.raises(ValueError, match="^attachment_preview_not_available$"):
        film.fr.read_local_preview(session, attachment_uid="remote-img")
    att = _prepared(film, session, patient, b"%PDF-1.4", "r.pdf", "application/pdf")
    with pytest.raises(ValueError, match="^attachment_preview_not_supported$"):
        film.fr.read_local_preview(session, attachment_uid=att.global_uid)
