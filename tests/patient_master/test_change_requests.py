"""Patient change requests: the split of an update, creation and relay, the
inbound request and review events, the listing and the review (also racing
on PostgreSQL)."""

import json
import threading
from datetime import datetime, timedelta

import pytest
from sqlalchemy import text
from sqlmodel import Session, select

from ..lockwaits import wait_for_waiter


def outbox(pm, session):
    return session.exec(select(pm.m.SyncOutbox).order_by(pm.m.SyncOutbox.id)).all()


def requests(pm, session):
    return session.exec(select(pm.m.PatientChangeRequest).order_by(pm.m.PatientChangeRequest.id)).all()


@pytest.fixture
def patient(pm, session):
    return pm.add_patient(session, full_name="Mona Ali", phone="0100", email="m@x.org", patient_uid="pu-1",
                          global_file_no=1234, master_status="approved", revision=None)


def create(pm, session, patient, changes, **kw):
    kw.setdefault("actor_user_id", 5)
    return pm.cr.create_patient_change_request(session, patient=patient, changes=changes, **kw)


def test_partition(pm, session, patient):
    split = pm.cr.partition_patient_update
    assert split(patient, {}) == ({}, {})
    proposed = {"full_name": "Mona B", "phone": "0100", "notes": "n", "is_archived": False, "id": 99,
                "file_no": "7", "unknown": 1}
    assert split(patient, proposed) == ({"full_name": "Mona B"}, {"notes": "n", "file_no": "7"})
    with pytest.raises((TypeError, AttributeError)):
        split(patient, None)


def test_create_on_a_branch(pm, session, patient):
    pm.role("BRANCH", "b1")
    req = create(pm, session, patient, {"full_name": "  Mona   Said ", "phone": "0100", "email": "M@X.org",
                                        "id": 77, "global_file_no": 1, "master_status": "approved",
                                        "patient_uid": "evil"},
                 reason="  typo ", source_branch_code=" north side ")
    assert req.id and req.status == "pending" and req.requested_by_user_id == 5
    assert (req.patient_id, req.patient_uid, req.branch_code, req.reason) == (patient.id, "pu-1", "NORTH-SIDE", "typo")
    # only governed fields that change are kept
    assert json.loads(req.changes_json) == {"full_name": "Mona Said"}
    assert json.loads(req.old_values_json) == {"full_name": "Mona Ali"}
    assert patient.master_status == "proposed" and patient.full_name == "Mona Ali"
    (event,) = outbox(pm, session)
    assert (event.entity, event.operation, event.entity_id, event.target_branch_code) == (
        "patient_change_request", "create", req.id, "")
    assert json.loads(event.payload) == {
        "request_uid": req.request_uid, "patient_uid": "pu-1", "global_file_no": 1234, "branch_code": "NORTH-SIDE",
        "requested_by_user_id": 5, "reason": "typo", "old_values": {"full_name": "Mona Ali"},
        "changes": {"full_name": "Mona Said"}}
    assert len(req.request_uid) == 36


@pytest.mark.parametrize("role, relay, events", [("MAIN", True, 0), ("STANDALONE", True, 1), ("BRANCH", False, 0)])
def test_relay(pm, session, patient, role, relay, events):
    pm.role(role, "B2")
    req = create(pm, session, patient, {"phone": "0111"}, relay_to_main=relay, request_uid="given-uid", reason=None)
    assert (req.request_uid, req.reason, req.branch_code) == ("given-uid", "", "B2")
    assert len(outbox(pm, session)) == events


@pytest.mark.parametrize("changes", [{"phone": "01-00"}, {"full_name": "Mona  Ali"}, {"id": 5, "notes": "x"}, {}])
def test_nothing_to_change(pm, session, patient, changes):
    pm.role("BRANCH", "B1")
    with pytest.raises(ValueError, match="^no_patient_changes$") as caught:
        create(pm, session, patient, changes)
    assert type(caught.value) is ValueError
    assert not session.new and not session.dirty and patient.master_status == "approved"


def test_inbound_event_once(pm, session, patient):
    pm.role("MAIN", "HQ")
    payload = {"request_uid": " r-1 ", "patient_uid": "pu-1", "changes": {"phone": "0199"}, "reason": "moved"}
    first = pm.cr.apply_change_request_event(session, payload=payload, source_branch_code="b1")
    assert (first.request_uid, first.branch_code, first.requested_by_user_id, first.reason) == ("r-1", "B1", None, "moved")
    assert json.loads(first.changes_json) == {"phone": "0199"}
    first.status = "approved"
    session.flush()
    again = pm.cr.apply_change_request_event(session, payload={**payload, "changes": {"phone": "0"}},
                                             source_branch_code="b9")
    assert again is first and again.status == "approved"
    assert len(requests(pm, session)) == 1 and outbox(pm, session) == []
    # by official number when the uid is unknown; the own code when the branch normalises to empty
    other = pm.cr.apply_change_request_event(
        session, payload={"request_uid": "r-2", "patient_uid": "zz", "global_file_no": "1234",
                          "changes": {"email": "new@x.org"}}, source_branch_code=" ")
    assert (other.patient_id, other.branch_code) == (patient.id, "HQ")


@pytest.mark.parametrize("role, payload, error, code", [
    ("BRANCH", {}, PermissionError, "main_role_required"),
    ("MAIN", {"request_uid": "  "}, ValueError, "missing_request_uid"),
    ("MAIN", {"request_uid": "r", "patient_uid": "nope"}, "conflict", "master_patient_not_found"),
    ("MAIN", {"request_uid": "r", "patient_uid": "nope", "global_file_no": ""}, "conflict", "master_patient_not_found"),
    ("MAIN", {"request_uid": "r", "patient_uid": "nope", "global_file_no": 0}, "conflict", "master_patient_not_found"),
    ("MAIN", {"request_uid": "r", "patient_uid": "pu-1", "changes": {"phone": "0100"}}, ValueError, "no_patient_changes"),
    ("MAIN", {"request_uid": "r", "patient_uid": "nope", "global_file_no": "x"}, ValueError, "invalid literal"),
])
def test_inbound_event_refusals(pm, session, patient, role, payload, error, code):
    pm.role(role, "HQ")
    error = pm.cr.PatientMasterConflict if error == "conflict" else error
    with pytest.raises(error, match=code):
        pm.cr.apply_change_request_event(session, payload=payload, source_branch_code="B1")
    assert requests(pm, session) == []


def test_review_event(pm, session, patient):
    pm.role("BRANCH", "B1")
    req = create(pm, session, patient, {"phone": "0155"})
    apply = pm.cr.apply_change_request_review_event
    for bad in ({"request_uid": req.request_uid, "status": "pending"}, {"request_uid": " ", "status": "approved"},
                {"request_uid": req.request_uid}):
        with pytest.raises(ValueError, match="^invalid_change_request_review_event$"):
            apply(session, payload=bad)
    with pytest.raises(ValueError, match="^change_request_not_found$"):
        apply(session, payload={"request_uid": "other", "status": "approved"})
    done = apply(session, payload={"request_uid": f" {req.request_uid} ", "status": " REJECTED ", "review_note": " no "})
    assert done is req and (req.status, req.review_note, req.reviewed_by_user_id) == ("rejected", "no", None)
    stamp = req.reviewed_at
    again = apply(session, payload={"request_uid": req.request_uid, "status": "approved", "review_note": "yes"})
    assert again is req and (req.status, req.review_note, req.reviewed_at) == ("rejected", "no", stamp)
    assert (patient.phone, patient.master_status) == ("0100", "proposed")


def test_listing(pm, session, patient, dangling):
    pm.role("MAIN", "HQ")
    base = datetime(2026, 1, 1)
    PCR = pm.m.PatientChangeRequest
    session.add_all([PCR(request_uid=f"u{i}", patient_id=patient.id, status=st, created_at=base + timedelta(days=i))
                     for i, st in enumerate(["pending", "approved", "pending"])])
    session.add(PCR(request_uid="orphan", patient_id=9999, status="pending", old_values_json="", changes_json="",
                    created_at=base - timedelta(days=1)))
    session.flush()
    lst = pm.cr.list_patient_change_requests
    rows = lst(session)
    assert [r["request_uid"] for r in rows] == ["u2", "u0", "orphan"]
    assert list(rows[0]) == ["id", "request_uid", "patient", "branch_code", "reason", "old_values", "changes",
                             "status", "created_at", "review_note", "reviewed_at"]
    assert rows[0]["patient"]["id"] == patient.id and rows[0]["created_at"] == "2026-01-03T00:00:00"
    assert (rows[2]["patient"], rows[2]["old_values"], rows[2]["changes"], rows[2]["reviewed_at"]) == (None, {}, {}, None)
    assert [r["request_uid"] for r in lst(session, status="", limit=2)] == ["u2", "u1"]
    assert len(lst(session, status="", limit=0)) == 1 and len(lst(session, status="", limit=-4)) == 1


def test_review_approve_and_reject(pm, session, patient):
    pm.role("MAIN", "hq")
    own = pm.cr.apply_change_request_event  # inbound copies from two branches and one of the main server itself
    a = own(session, payload={"request_uid": "a", "patient_uid": "pu-1", "changes": {"phone": "0199"}},
            source_branch_code="b1")
    b = own(session, payload={"request_uid": "b", "patient_uid": "pu-1",
                              "changes": {"email": "z@x.org", "full_name": "Mona Ali"}}, source_branch_code="hq")
    review = pm.cr.review_patient_change_request
    done = review(session, request_id=str(a.id), approve=True, actor_user_id=3, note="  ok ")
    assert done is a and (a.status, a.reviewed_by_user_id, a.review_note) == ("approved", 3, "ok")
    assert (patient.phone, patient.revision, patient.master_status) == ("0199", 1, "proposed")
    (event,) = outbox(pm, session)
    assert (event.operation, event.target_branch_code, event.status) == ("review", "B1", "hub")
    assert json.loads(event.payload) == {"request_uid": "a", "patient_uid": "pu-1", "status": "approved",
                                         "review_note": "ok"}
    review(session, request_id=b.id, approve=False, actor_user_id=None, note=None)
    assert (b.status, b.review_note, patient.email, patient.revision, patient.master_status) == (
        "rejected", "", "m@x.org", 1, "approved")
    assert len(outbox(pm, session)) == 1  # the main server's own request sends nothing
    audits = session.exec(select(pm.m.AuditLog).order_by(pm.m.AuditLog.id)).all()
    assert [(x.action, x.entity, int(x.entity_id)) for x in audits] == [
        ("approve_patient_change", "patient", patient.id), ("reject_patient_change", "patient", patient.id)]
    assert json.loads(audits[0].meta) == {"request_uid": "a", "branch_code": "B1", "changes": {"phone": "0199"},
                                          "note": "ok"}
    with pytest.raises(pm.cr.PatientMasterConflict, match="^change_request_already_reviewed$"):
        review(session, request_id=a.id, approve=False, actor_user_id=3)


def test_review_refusals_and_governed_fields_only(pm, session, patient, dangling):
    PCR = pm.m.PatientChangeRequest
    # a stored request naming fields that are not governed writes only the governed ones
    forged = PCR(request_uid="f", patient_id=patient.id, status="pending", branch_code="HQ",
                 changes_json=json.dumps({"global_file_no": 1, "patient_uid": "evil", "id": 42, "phone": "0177"}))
    gone = PCR(request_uid="g", patient_id=9999, status="pending")
    session.add_all([forged, gone])
    session.flush()
    review = pm.cr.review_patient_change_request
    pm.role("BRANCH", "B1")
    with pytest.raises(PermissionError, match="^main_role_required$"):
        review(session, request_id=forged.id, approve=True, actor_user_id=1)
    pm.role("MAIN", "HQ")
    with pytest.raises(ValueError, match="^change_request_not_found$"):
        review(session, request_id=12345, approve=True, actor_user_id=1)
    with pytest.raises(ValueError, match="^patient_not_found$"):
        review(session, request_id=gone.id, approve=True, actor_user_id=1)
    assert gone.status == "pending"
    review(session, request_id=forged.id, approve=True, actor_user_id=1)
    assert (patient.id, patient.global_file_no, patient.patient_uid, patient.phone) == (patient.id, 1234, "pu-1", "0177")
    assert json.loads(session.exec(select(pm.m.AuditLog)).one().meta)["changes"] == {"phone": "0177"}


@pytest.mark.parametrize("second_approves", [True, False])
def test_concurrent_reviews_apply_once(pm, pg_engine, make_session, second_approves):
    pm.role("MAIN", "HQ")
    with Session(pg_engine) as s:
        p = pm.add_patient(s, full_name="Race", patient_uid="race", revision=0)
        req = pm.m.PatientChangeRequest(request_uid="race-1", patient_id=p.id, status="pending", branch_code="HQ",
                                        changes_json=json.dumps({"phone": "0123"}))
        s.add(req)
        s.commit()
        pid, rid = p.id, req.id
    first, second = make_session(), make_session()
    # the second session has read the request as pending before the first reviews it
    assert second.get(pm.m.PatientChangeRequest, rid).status == "pending"
    pm.cr.review_patient_change_request(first, request_id=rid, approve=True, actor_user_id=1)
    worker = pm.Worker(lambda: pm.cr.review_patient_change_request(second, request_id=rid, approve=second_approves,
                                                                     actor_user_id=2))
    worker.start()
    wait_for_waiter(pg_engine)
    first.commit()
    with pytest.raises(pm.cr.PatientMasterConflict, match="^change_request_already_reviewed$"):
        worker.outcome()
    second.rollback()
    with Session(pg_engine) as s:
        assert s.get(pm.m.Patient, pid).revision == 1
        assert s.get(pm.m.PatientChangeRequest, rid).reviewed_by_user_id == 1
        assert pm.count(s, pm.m.AuditLog) == 1


def test_concurrent_inbound_deliveries_store_one(pm, pg_engine, make_session):
    pm.role("MAIN", "HQ")
    with Session(pg_engine) as s:
        pm.add_patient(s, full_name="Twice", patient_uid="tw")
        s.commit()
    payload = {"request_uid": "dup", "patient_uid": "tw", "changes": {"phone": "0999"}}
    first, second = make_session(), make_session()
    pm.cr.apply_change_request_event(first, payload=payload, source_branch_code="B1")
    worker = pm.Worker(lambda: pm.cr.apply_change_request_event(second, payload=payload, source_branch_code="B1"))
    worker.start()
    wait_for_waiter(pg_engine)
    first.commit()
    with pytest.raises(Exception, match="uq|unique|duplicate"):
        worker.outcome()
    second.rollback()
    with Session(pg_engine) as s:
        assert len(requests(pm, s)) == 1
