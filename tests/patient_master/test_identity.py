"""New-patient identity: the prepared payload and the registration of the
official number (ledger) and the local number (alias)."""

import uuid

import pytest
from sqlmodel import select


def create(pm, session, payload, file_no="7", remote=False):
    """The patient-creation road: prepare, add and flush, register."""
    data, block_id = pm.cr.prepare_new_patient_identity(session, payload, remote_identity=remote)
    patient = pm.m.Patient(file_no=file_no, **data)
    session.add(patient)
    session.flush()
    pm.cr.register_patient_identity(session, patient, block_id=block_id, local_alias_file_no=file_no)
    return patient, data, block_id


def aliases(pm, session):
    rows = session.exec(select(pm.m.PatientFileAlias)).all()
    return {(a.source_branch_code, a.alias_file_no, a.alias_kind): (a.patient_id, a.is_active) for a in rows}


def test_main_road_on_main(pm, session):
    pm.role("MAIN", "hq")
    source = {"name": "x"}
    patient, data, block_id = create(pm, session, source)
    assert source == {"name": "x"}
    uuid.UUID(data["patient_uid"])
    assert data["global_uid"] == data["patient_uid"] == patient.patient_uid
    assert (data["origin_branch_code"], data["owner_branch_code"]) == ("HQ", "HQ")
    assert (data["global_file_no"], data["master_status"], block_id) == (1001, "approved", None)
    assert pm.ledger(session) == {1001: ("allocated", "HQ", patient.id, None)}
    assert aliases(pm, session) == {("HQ", 7, "legacy_local"): (patient.id, True)}
    session.commit()
    assert pm.setting(session, "enterprise.v14.file_number.next") == "1002"


@pytest.mark.parametrize(
    "payload, expected_no, expected_status",
    [({"global_file_no": 1205}, 1205, "approved"),
     ({"global_file_no": " 1205 "}, 1205, "approved"),
     ({"global_file_no": 0}, 0, "approved"),
     ({"global_file_no": 1205, "master_status": "proposed"}, 1205, "proposed"),
     ({"global_file_no": "", "master_status": "proposed"}, 1001, "approved"),
     ({"global_file_no": None}, 1001, "approved")],
)
def test_supplied_numbers(pm, session, payload, expected_no, expected_status):
    pm.role("STANDALONE")
    data, block_id = pm.cr.prepare_new_patient_identity(session, payload)
    assert (data["global_file_no"], data["master_status"], block_id) == (expected_no, expected_status, None)


def test_uid_fields(pm, session):
    pm.role("MAIN")
    data, _ = pm.cr.prepare_new_patient_identity(session, {"global_uid": "  g-1  ", "origin_branch_code": "B7"})
    assert (data["patient_uid"], data["global_uid"]) == ("g-1", "  g-1  ")
    assert (data["origin_branch_code"], data["owner_branch_code"]) == ("B7", "B7")


def test_supplied_number_conflicts(pm, session):
    pm.role("MAIN")
    Conflict = pm.cr.PatientMasterConflict
    with pytest.raises(Conflict, match="^invalid_global_file_number$") as info:
        pm.cr.prepare_new_patient_identity(session, {"global_file_no": "12a"})
    assert isinstance(info.value.__cause__, ValueError)
    pm.add_patient(session, global_file_no=1205, patient_uid="p-1")
    pm.add_patient(session, global_file_no=1300)
    data, _ = pm.cr.prepare_new_patient_identity(session, {"global_file_no": 1205, "patient_uid": "p-1"})
    assert data["global_file_no"] == 1205
    for payload in ({"global_file_no": 1205, "patient_uid": "p-2"}, {"global_file_no": 1300, "patient_uid": "p-3"}):
        with pytest.raises(Conflict, match="^global_file_number_collision$"):
            pm.cr.prepare_new_patient_identity(session, payload)


def test_remote_identity_waits(pm, session):
    pm.role("MAIN")
    data, block_id = pm.cr.prepare_new_patient_identity(session, {"global_file_no": ""}, remote_identity=True)
    assert (data["global_file_no"], data["master_status"], block_id) == (None, "pending_number", None)
    assert pm.setting(session, "enterprise.v14.file_number.next") is None


def test_branch_roads(pm, session):
    pm.role("BRANCH", "B1")
    patient, data, block_id = create(pm, session, {})
    assert (data["global_file_no"], data["master_status"], block_id) == (None, "pending_number", None)
    assert pm.ledger(session) == {} and len(aliases(pm, session)) == 1
    blk = pm.m.PatientFileNumberBlock(branch_code="B1", block_start=50, block_end=60, next_number=50)
    session.add(blk)
    session.flush()
    session.add(pm.m.PatientFileNumberLedger(file_no=51, branch_code="B1", block_id=999, status="reserved"))
    first, _, bid = create(pm, session, {}, file_no="8")
    second, _, _ = create(pm, session, {}, file_no="9")
    assert bid == blk.id
    assert pm.ledger(session) == {50: ("allocated", "B1", first.id, blk.id), 51: ("allocated", "B1", second.id, 999)}


def test_registration_keeps_merged_and_archived_ledger_status(pm, session):
    pm.role("MAIN")
    session.add(pm.m.PatientFileNumberLedger(file_no=400, status="merged", branch_code=""))
    patient = pm.add_patient(session, global_file_no=400, file_no="400")
    pm.cr.register_patient_identity(session, patient, block_id=5)
    assert pm.ledger(session)[400] == ("merged", "MAIN", patient.id, 5)


@pytest.mark.parametrize(
    "archived, status, expected",
    [(False, "approved", "pending_number"), (True, "approved", "archived"), (True, "merged", "merged")],
)
def test_registration_status_without_number(pm, session, archived, status, expected):
    pm.role("MAIN")
    patient = pm.add_patient(session, is_archived=archived, master_status=status)
    pm.cr.register_patient_identity(session, patient)
    assert patient.master_status == expected


def test_registration_collisions_and_rerun(pm, session):
    pm.legacy_local_numbers(session)
    pm.role("MAIN")
    Conflict = pm.cr.PatientMasterConflict
    session.add(pm.m.PatientFileNumberLedger(file_no=500, patient_uid="other", status="allocated"))
    intruder = pm.add_patient(session, global_file_no=500, patient_uid="mine")
    with pytest.raises(Conflict, match="^global_file_number_collision$"):
        pm.cr.register_patient_identity(session, intruder)
    session.rollback()

    holder = pm.add_patient(session, file_no="33", patient_uid="a")
    pm.cr.register_patient_identity(session, holder)
    other = pm.add_patient(session, file_no="33", patient_uid="b")
    with pytest.raises(Conflict, match="^patient_file_alias_collision$"):
        pm.cr.register_patient_identity(session, other)
    pm.cr.register_patient_identity(session, other, allow_alias_conflict=True)
    assert aliases(pm, session) == {("MAIN", 33, "legacy_local"): (holder.id, True)}

    numbered = pm.add_patient(session, file_no="34", global_file_no=2000)
    pm.cr.register_patient_identity(session, numbered)
    alias = session.exec(select(pm.m.PatientFileAlias).where(pm.m.PatientFileAlias.alias_file_no == 34)).one()
    alias.is_active = False
    before = dict(pm.ledger(session))
    pm.cr.register_patient_identity(session, numbered)
    assert pm.ledger(session) == before and alias.is_active is True


@pytest.mark.parametrize("alias_no", [None, "", "x1"])
def test_alias_skipped_without_usable_number(pm, session, alias_no):
    pm.role("MAIN")
    patient = pm.add_patient(session)
    assert pm.cr._ensure_alias(session, patient=patient, alias_file_no=alias_no, alias_kind="legacy_local",
                               source_branch_code="MAIN") is False
    unsaved = pm.m.Patient()
    assert pm.cr._ensure_alias(session, patient=unsaved, alias_file_no=5, alias_kind="", source_branch_code="") is False
    assert pm.cr._ensure_alias(session, patient=patient, alias_file_no=5, alias_kind="", source_branch_code="") is True
    session.flush()
    assert aliases(pm, session) == {("LOCAL", 5, "legacy_local"): (patient.id, True)}


def test_rollback_undoes_the_attempt(pm, session):
    pm.role("MAIN")
    create(pm, session, {})
    session.rollback()
    assert pm.count(session, pm.m.Patient) == 0 and pm.ledger(session) == {}
    assert pm.setting(session, "enterprise.v14.file_number.next") is None
    assert pm.count(session, pm.m.PatientFileAlias) == 0
