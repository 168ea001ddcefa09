"""Identity archive, the hard-delete guard and the feature status document."""

from datetime import datetime
from types import SimpleNamespace

import pytest


@pytest.mark.parametrize("status, ledger_status, want_status, want_ledger", [
    ("approved", "allocated", "archived", "archived"),
    ("pending_number", "reserved", "archived", "archived"),
    ("merged", "merged", "merged", "merged"),
    (None, None, "archived", None),
])
def test_archive(pm, session, status, ledger_status, want_status, want_ledger):
    stamp = datetime(2020, 1, 1)
    patient = pm.add_patient(session, full_name="A", master_status=status, global_file_no=1500, file_no="7",
                             patient_uid="u", updated_at=stamp)
    if ledger_status:
        session.add(pm.m.PatientFileNumberLedger(file_no=1500, status=ledger_status, updated_at=stamp))
        session.flush()
    assert pm.cr.archive_patient_identity(session, patient) is None
    session.flush()
    assert (patient.is_archived, patient.master_status, patient.file_no, patient.patient_uid, patient.global_file_no) == (
        True, want_status, None, "u", 1500)
    assert patient.updated_at > stamp
    rows = pm.ledger(session)
    assert (rows[1500][0] if rows else None) == want_ledger


def test_archive_without_number(pm, session):
    patient = pm.add_patient(session, full_name="A", file_no="3")
    pm.cr.archive_patient_identity(session, patient)
    assert (patient.is_archived, patient.master_status, patient.file_no) == (True, "archived", None)


@pytest.mark.parametrize("uid, number, allowed", [
    (None, None, True), ("", 0, True), ("u", None, False), (None, 12, False), ("u", 12, False)])
def test_hard_delete_guard(pm, uid, number, allowed):
    patient = SimpleNamespace(patient_uid=uid, global_file_no=number, file_no="9")
    assert pm.cr.can_hard_delete_patient(patient) is allowed


def test_feature_status(pm, session):
    m = pm.m
    pm.role(None)
    doc = pm.cr.v14_feature_status(session)
    assert doc == {"master_patient_enabled": True, "global_file_number_enabled": True,
                   "change_requests_enabled": True, "duplicate_center_enabled": True, "role": "",
                   "branch_code": "", "pending_global_numbers": 0, "active_block": None}

    pm.role("MAIN", " hq ")
    session.add(m.SystemSetting(key="enterprise.v14.change_requests.enabled", value="off"))
    pm.add_patient(session, full_name="waiting")
    pm.add_patient(session, full_name="archived", is_archived=True)
    pm.add_patient(session, full_name="numbered", global_file_no=1)
    session.add_all([
        m.PatientFileNumberBlock(branch_code="B2", block_start=3000, block_end=3499, next_number=3000),
        m.PatientFileNumberBlock(branch_code="B1", block_start=2000, block_end=2499, next_number=2100),
        m.PatientFileNumberBlock(branch_code="B1", block_start=1000, block_end=1499, next_number=1500,
                                 status="exhausted"),
    ])
    session.flush()
    doc = pm.cr.v14_feature_status(session)
    assert list(doc) == ["master_patient_enabled", "global_file_number_enabled", "change_requests_enabled",
                         "duplicate_center_enabled", "role", "branch_code", "pending_global_numbers", "active_block"]
    assert (doc["change_requests_enabled"], doc["role"], doc["branch_code"], doc["pending_global_numbers"]) == (
        False, "MAIN", " hq ", 1)
    assert doc["active_block"] == pm.cr.serialize_file_number_block(
        session.get(m.PatientFileNumberBlock, doc["active_block"]["id"]))
    assert (doc["active_block"]["branch_code"], doc["active_block"]["block_start"]) == ("B1", 2000)
    assert not session.new and not session.dirty
