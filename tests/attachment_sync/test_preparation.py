"""Local preparation and the backfill of older attachments, on both
databases and real files."""

from __future__ import annotations

import threading

import pytest
from sqlmodel import select

import app.models as m

from .conftest import image_bytes, leftovers, sha


def _manifests(session):
    return session.exec(select(m.AttachmentManifest)).all()


def test_prepare_places_the_file_and_fills_the_attachment(film, session, patient):
    film.configure()
    film.role("BRANCH", "alex")
    data = image_bytes((800, 600))
    source = film.upload(data, "scan.jpg")
    user = m.User(username="dr")
    session.add(user)
    session.flush()
    att = m.Attachment(patient_id=patient.id, filename="dir/scan.jpg", content_type="image/jpeg", note="نص")
    session.add(att)
    session.flush()

    manifest = film.fr.prepare_local_attachment(session, att, patient=patient, source_path=str(source), actor=user)
    digest = sha(data)
    target = film.objects / digest[:2] / digest[2:4] / digest
    assert target.read_bytes() == data and not source.exists()
    assert len(att.global_uid) == 36 and att.patient_uid == "p-uid-1"
    assert (att.owner_branch_code, att.origin_branch_code) == ("ALEX", "ALEX")
    assert (att.filename, att.content_sha256, att.storage_key) == ("scan.jpg", digest, f"objects/{digest[:2]}/{digest[2:4]}/{digest}")
    assert att.preview_storage_key == f"enterprise_attachments/previews/{digest[:2]}/{digest}.png"
    assert (film.root / att.preview_storage_key).is_file()
    assert (att.size_bytes, att.binary_state, att.is_cache_copy, att.last_transfer_error) == (len(data), "LOCAL_AVAILABLE", False, "")
    assert att.path == str(target) and att.verified_at is not None and att.uploaded_by_user_id == user.id
    assert att.revision == 1
    session.commit()
    (row,) = _manifests(session)
    assert row is manifest and row.attachment_uid == att.global_uid
    assert (row.content_sha256, row.size_bytes, row.binary_state, row.revision) == (digest, len(data), "LOCAL_AVAILABLE", 1)


def test_prepare_keeps_present_codes_and_uid_and_the_source_when_asked(film, session, patient):
    film.role("MAIN", "")
    source = film.upload(b"report", "r.pdf")
    att = m.Attachment(patient_id=patient.id, filename="r.pdf", global_uid="kept-uid", owner_branch_code=" cairo ")
    film.fr.prepare_local_attachment(session, att, patient=patient, source_path=source, remove_source=False)
    assert (att.global_uid, att.owner_branch_code, att.origin_branch_code) == ("kept-uid", "CAIRO", "CAIRO")
    assert source.exists() and att.preview_storage_key == ""


@pytest.mark.parametrize("role, code, expected", [("", "", "LOCAL"), ("MAIN", "", "MAIN"), ("BRANCH", "", "LOCAL"),
                                                  ("BRANCH", "giza", "GIZA")])
def test_prepare_takes_this_servers_code_for_an_unowned_attachment(film, session, patient, role, code, expected):
    film.role(role, code)
    att = m.Attachment(patient_id=patient.id, filename="a.txt")
    film.fr.prepare_local_attachment(session, att, patient=patient, source_path=film.upload(b"a"))
    assert (att.owner_branch_code, att.origin_branch_code) == (expected, expected)


def test_source_that_is_the_object_itself_is_not_deleted(film, session, patient):
    source = film.upload(b"same")
    first = m.Attachment(patient_id=patient.id, filename="a.txt")
    film.fr.prepare_local_attachment(session, first, patient=patient, source_path=source)
    second = m.Attachment(patient_id=patient.id, filename="a.txt")
    film.fr.prepare_local_attachment(session, second, patient=patient, source_path=first.path)
    assert second.path == first.path and (film.root / "enterprise_attachments" / first.storage_key).is_file()


@pytest.mark.parametrize("case", ["missing", "folder", "extension", "empty"])
def test_refusals_before_anything_is_copied(film, session, patient, case):
    att = m.Attachment(patient_id=patient.id, filename="run.exe" if case == "extension" else "a.txt")
    source = {"missing": film.uploads / "nope", "folder": film.uploads,
              "extension": film.upload(b"MZ"), "empty": film.upload(b"")}[case]
    code = {"missing": "attachment_source_missing", "folder": "attachment_source_missing",
            "extension": "attachment_extension_not_allowed", "empty": "attachment_empty"}[case]
    with pytest.raises(ValueError, match=f"^{code}$"):
        film.fr.prepare_local_attachment(session, att, patient=patient, source_path=source)
    assert not film.objects.exists() and att.global_uid is None


def test_patient_without_uid_fails_after_the_copy(film, session):
    nobody = m.Patient(name="x", patient_uid="  ", global_uid="g-1")
    session.add(nobody)
    session.flush()
    att = m.Attachment(patient_id=nobody.id, filename="a.txt")
    with pytest.raises(ValueError, match="^missing_attachment_patient_uid$"):
        film.fr.prepare_local_attachment(session, att, patient=nobody, source_path=film.upload(b"kept"))
    assert (film.objects / sha(b"kept")[:2] / sha(b"kept")[2:4] / sha(b"kept")).is_file()
    assert len(att.global_uid) == 36 and att.content_sha256 is None


def test_two_threads_preparing_one_content_leave_one_complete_object(film, make_session, patient):
    data = bytes(range(256)) * 40000  # 10 MB: the copies overlap
    sources = [film.upload(data, f"u{i}.bin") for i in range(2)]
    barrier = threading.Barrier(2)
    errors = []

    def worker(i):
        try:
            with make_session() as s:
                att = m.Attachment(patient_id=patient.id, filename=f"u{i}.bin", global_uid=f"uid-{i}")
                barrier.wait()
                film.fr.prepare_local_attachment(s, att, patient=patient, source_path=sources[i])
                s.commit()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    objects = [p for p in film.objects.rglob("*") if p.is_file()]
    assert len(objects) == 1 and objects[0].read_bytes() == data
    assert leftovers(film.store) == []


# ---------------------------------------------------------------- backfill


def _old(session, patient_id, path, **kw):
    att = m.Attachment(patient_id=patient_id, filename=kw.pop("filename", "old.txt"), path=str(path), **kw)
    session.add(att)
    session.flush()
    return att


@pytest.mark.parametrize("limit, handled", [(0, 25), (None, 25), (1000, 250), (-5, 1), ("3", 3)])
def test_backfill_batch_bounds(film, session, limit, handled):
    session.add_all([m.Attachment(patient_id=None, filename="x") for _ in range(260)])
    session.flush()
    out = film.fr.backfill_existing_attachment_metadata(session, limit=limit)
    assert out == {"attachment_backfill_scanned": handled, "attachment_backfill_adopted": 0,
                   "attachment_backfill_skipped": handled}


def test_backfill_works_through_the_table_in_id_order(film, session, patient):
    rows = [_old(session, patient.id, film.upload(f"file {i}".encode(), f"f{i}.txt")) for i in range(5)]
    done = m.Attachment(patient_id=patient.id, filename="d", content_sha256="a" * 64, size_bytes=3, patient_uid="p")
    gone = _old(session, patient.id, film.upload(b"archived", "z.txt"), deleted_at=rows[0].created_at)
    session.add(done)
    out = film.fr.backfill_existing_attachment_metadata(session, limit=2)
    assert out == {"attachment_backfill_scanned": 2, "attachment_backfill_adopted": 2, "attachment_backfill_skipped": 0}
    assert [bool(r.content_sha256) for r in rows] == [True, True, False, False, False]
    film.fr.backfill_existing_attachment_metadata(session, limit=2)
    film.fr.backfill_existing_attachment_metadata(session, limit=2)
    assert all(r.content_sha256 for r in rows) and gone.content_sha256 is None
    assert film.fr.backfill_existing_attachment_metadata(session, limit=10)["attachment_backfill_scanned"] == 0
    assert all(film.uploads.joinpath(f"f{i}.txt").exists() for i in range(5))  # sources stay
    assert rows[0].path.startswith(str(film.objects))
    session.commit()


def test_backfill_skips_and_leaves_unchanged(film, session, patient, tmp_path):
    film.configure()
    outside = tmp_path / "elsewhere.txt"
    outside.write_text("secret")
    (film.uploads / "link.txt").symlink_to(outside)
    cases = [
        _old(session, None, film.upload(b"orphan", "o.txt")),  # no patient
        _old(session, patient.id, ""),  # no path
        _old(session, patient.id, outside),  # outside both roots
        _old(session, patient.id, film.uploads / "link.txt"),  # a link leading out
        _old(session, patient.id, film.uploads / "missing.txt"),
        # adoption fails in the manifest validation after fields were assigned
        _old(session, patient.id, film.upload(b"bad revision", "b.txt"), revision=-1, note="keep"),
    ]
    session.commit()
    before = [(a.path, a.revision, a.note) for a in cases]
    out = film.fr.backfill_existing_attachment_metadata(session)
    assert out == {"attachment_backfill_scanned": 6, "attachment_backfill_adopted": 0, "attachment_backfill_skipped": 6}
    for att, (path, revision, note) in zip(cases, before):
        assert (att.path, att.revision, att.note) == (path, revision, note)
        assert (att.content_sha256, att.size_bytes, att.patient_uid, att.global_uid, att.owner_branch_code) == (None,) * 5
    assert _manifests(session) == []
    session.commit()  # nothing half-set is left to fail the commit
    assert not any(p.is_file() and p.read_bytes() == b"secret" for p in film.objects.rglob("*"))
