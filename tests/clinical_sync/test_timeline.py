"""The institutional timeline: a patient's local records and replicas, newest first."""

from __future__ import annotations

import json
from datetime import datetime

import pytest

from app.models import (Appointment, ClinicalRecordReplica, Expense, Patient, Prescription, PrescriptionItem,
                        ToothEntry)

from ..statements import sent_statements
from tests.parents import add_parents_first

ROW_KEYS = ["entity_type", "global_uid", "patient_uid", "owner_branch_code", "origin_branch_code", "revision",
            "operation", "state", "read_only", "source_doctor_name", "source_actor_name", "occurred_at_utc", "record",
            "source"]


def at(day, hour=9):
    return datetime(2025, 3, day, hour)


@pytest.fixture
def timeline(relay, session, monkeypatch):
    relay.role("BRANCH", "BR1")
    monkeypatch.setitem(relay.cr._RUNTIME_FLAGS, "institutional_timeline_enabled", True)
    add_parents_first(session, [
        Patient(id=1, patient_uid="P-1", global_uid="G-1", global_file_no=501),
        Patient(id=2, patient_uid="", global_uid="G-2"),
        Patient(id=3, patient_uid=None, global_uid=None),
        Appointment(id=10, patient_id=1, global_uid="a-1", owner_branch_code="BR1", revision=2, updated_at=at(5)),
        Appointment(id=11, patient_id=1, global_uid="a-2", owner_branch_code="BR1", deleted_at=at(6), updated_at=at(6)),
        ToothEntry(id=12, patient_id=1, global_uid="t-1", owner_branch_code="HQ", updated_at=at(5)),
        Prescription(id=13, patient_id=1, global_uid="p-1", owner_branch_code="BR1", updated_at=at(4)),
        PrescriptionItem(id=14, prescription_id=13, patient_uid="P-1", global_uid="pi-1", updated_at=at(4)),
        PrescriptionItem(id=15, prescription_id=99, patient_uid="", global_uid="pi-orphan", updated_at=at(4)),
        Expense(id=16, lab_id=3, related_patient_id=1, global_uid="l-1", updated_at=at(3)),
        Expense(id=17, lab_id=0, related_patient_id=1, global_uid="not-lab", updated_at=at(3)),
        ClinicalRecordReplica(entity_type="diagnosis_record", global_uid="r-1", patient_uid="P-1",
                              owner_branch_code="HQ", origin_branch_code="HQ", revision=4, operation="void",
                              state="voided", occurred_at_utc=at(7), payload_json=json.dumps({"x": 1})),
        ClinicalRecordReplica(entity_type="appointment", global_uid="r-2", patient_uid="P-1",
                              owner_branch_code="HQ", revision=0, operation="update", updated_at=at(1)),
        ClinicalRecordReplica(entity_type="appointment", global_uid="r-other", patient_uid="P-9"),
        ClinicalRecordReplica(entity_type="appointment", global_uid="r-empty", patient_uid=""),
    ])
    session.commit()

    def run(**kw):
        return relay.cr.institutional_clinical_timeline(session, **kw)

    return run


def test_rows_of_both_sources_newest_first(timeline):
    page = timeline(patient_id=1)
    items = page["items"]
    assert [(r["entity_type"], r["global_uid"], r["source"]) for r in items] == [
        ("diagnosis_record", "r-1", "foreign_replica"),
        ("appointment", "a-2", "local_table"),
        ("tooth_entry", "t-1", "local_table"),
        ("appointment", "a-1", "local_table"),
        ("prescription_item", "pi-1", "local_table"),
        ("prescription", "p-1", "local_table"),
        ("lab_case_status", "l-1", "local_table"),
        ("appointment", "r-2", "foreign_replica"),
    ]
    assert all(list(r) == ROW_KEYS for r in items)
    by_uid = {r["global_uid"]: r for r in items}
    assert (by_uid["a-2"]["operation"], by_uid["a-2"]["state"]) == ("void", "voided")
    assert (by_uid["a-1"]["revision"], by_uid["a-1"]["read_only"], by_uid["t-1"]["read_only"]) == (2, False, True)
    assert by_uid["a-1"]["record"]["id"] == 10 and by_uid["a-1"]["occurred_at_utc"] == "2025-03-05T09:00:00"
    assert (by_uid["r-1"]["state"], by_uid["r-1"]["record"], by_uid["r-1"]["read_only"]) == ("voided", {"x": 1}, True)
    assert (by_uid["r-2"]["revision"], by_uid["r-2"]["record"]) == (1, {})
    assert {k: page[k] for k in ("patient_id", "patient_uid", "global_file_no", "branch_filter", "total")} == {
        "patient_id": 1, "patient_uid": "P-1", "global_file_no": 501, "branch_filter": "", "total": 8}
    assert page["entity_types"] == sorted(page["entity_types"]) and len(page["entity_types"]) == 8


def test_types_branch_and_page(timeline, relay, monkeypatch):
    page = timeline(patient_id="1", entity_types=[" Appointment ", "unknown", None])
    assert page["entity_types"] == ["appointment"]
    assert {r["global_uid"] for r in page["items"]} == {"a-1", "a-2", "r-2"}
    assert timeline(patient_id=1, entity_types=["nothing"])["total"] == 8
    hq = timeline(patient_id=1, branch_code=" hq ")
    assert hq["branch_filter"] == "HQ" and {r["global_uid"] for r in hq["items"]} == {"t-1", "r-1", "r-2"}
    monkeypatch.setitem(relay.cr._RUNTIME_FLAGS, "page_size", 3)
    assert [len(timeline(patient_id=1)["items"]), len(timeline(patient_id=1, limit=5, offset=4)["items"])] == [3, 4]


def test_finding_the_patient(timeline):
    assert timeline(patient_id=99, patient_uid=" G-2 ")["patient_id"] == 2
    assert timeline(patient_id=1, patient_uid="G-2")["patient_id"] == 1
    with pytest.raises(ValueError, match="^patient_not_found$"):
        timeline(patient_id=0, patient_uid="")
    with pytest.raises(ValueError):
        timeline(patient_id="abc")


def test_a_patient_without_uid_lists_no_uid_matched_rows(timeline):
    # neither the orphan item nor the replica stored under an empty uid
    assert timeline(patient_id=3)["items"] == []
    assert timeline(patient_id=2)["patient_uid"] == "G-2"


def test_refused_until_configured(relay, session):
    with pytest.raises(PermissionError, match="^institutional_timeline_disabled$"):
        relay.cr.institutional_clinical_timeline(session, patient_id=12345)


def test_one_query_per_type_and_one_for_replicas(timeline, engine):
    with sent_statements(engine, begin=False) as by_id:
        timeline(patient_id=1)
    with sent_statements(engine, begin=False) as by_uid:
        timeline(patient_id=99, patient_uid="P-1")
    assert (len(by_id), len(by_uid)) == (1 + 8 + 1, 2 + 8 + 1)
