"""Operations counts and the two centres, on both databases."""

from __future__ import annotations

import pytest

import app.models as m

from ..settings_rows import put_setting
from .conftest import NOW, add


def test_counts_are_exact_statuses(admin, session):
    assert admin.cs.operations_summary(session) == {
        "patient_change_requests": 0, "duplicate_candidates": 0, "conflicts": 0, "dead_letters": 0,
        "failed_attachments": 0, "total_attention": 0, "generated_at": NOW.isoformat(timespec="microseconds")}
    p = add(session, m.Patient(name="a"))
    q = add(session, m.Patient(name="b"))
    add(session,
        m.PatientChangeRequest(request_uid="r1", patient_id=p.id, status="pending"),
        m.PatientChangeRequest(request_uid="r2", patient_id=p.id, status="PENDING"),
        m.PatientChangeRequest(request_uid="r3", patient_id=p.id, status="approved"),
        m.PatientDuplicateCandidate(left_patient_id=p.id, right_patient_id=q.id, status="open"),
        m.PatientDuplicateCandidate(left_patient_id=q.id, right_patient_id=p.id, status="dismissed"),
        m.SyncConflict(event_uid="c1", status="open"), m.SyncConflict(event_uid="c2", status="OPEN"),
        m.SyncDeadLetter(event_uid="d1", status="OPEN"), m.SyncDeadLetter(event_uid="d2", status="open"),
        m.AttachmentTransferJob(job_uid="j1", status="FAILED"),
        m.AttachmentTransferJob(job_uid="j2", status="QUARANTINED"),
        m.AttachmentTransferJob(job_uid="j3", status="failed"))
    put_setting(session, "enterprise.v18.admin_centers.enabled", "off")   # not consulted
    out = admin.cs.operations_summary(session)
    assert [out[k] for k in list(out)[:6]] == [1, 1, 1, 1, 2, 6]


def test_centres_pass_their_arguments_on(admin, monkeypatch):
    seen = []
    for name in ("list_patient_change_requests", "list_duplicate_candidates"):
        monkeypatch.setattr(admin.cs, name, lambda session, *, status, limit, _n=name: seen.append(
            (_n, session, status, limit)) or ["answer"])
    session = object()
    assert admin.cs.patient_change_request_center(session) == ["answer"]
    assert admin.cs.duplicate_candidate_center(session, status="", limit=1000) == ["answer"]
    assert seen == [("list_patient_change_requests", session, "pending", 200),
                    ("list_duplicate_candidates", session, "", 1000)]
    for centre in (admin.cs.patient_change_request_center, admin.cs.duplicate_candidate_center):
        with pytest.raises(TypeError):
            centre(session, "open")


def test_centres_over_the_patient_master(admin, session):
    p = add(session, m.Patient(name="a", full_name="Amal"))
    add(session, m.PatientChangeRequest(request_uid="r1", patient_id=p.id, status="pending"),
        m.PatientChangeRequest(request_uid="r2", patient_id=p.id, status="approved"))
    assert [r["request_uid"] for r in admin.cs.patient_change_request_center(session)] == ["r1"]
    assert sorted(r["request_uid"] for r in admin.cs.patient_change_request_center(session, status="")) == ["r1", "r2"]
    assert len(admin.cs.patient_change_request_center(session, status="", limit=0)) == 1
    assert admin.cs.duplicate_candidate_center(session) == []
