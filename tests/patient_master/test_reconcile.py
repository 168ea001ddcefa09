"""Reconciliation after a restore."""

import pytest

NEXT = "enterprise.v14.file_number.next"
ZERO = {"updated": 0, "numbered": 0, "pending": 0, "conflicts": 0}


def reconcile(pm, session, **kw):
    return pm.cr.reconcile_patient_master_foundation(session, **kw)


def test_empty_table(pm, session):
    pm.role("MAIN")
    assert reconcile(pm, session) == ZERO
    assert list(reconcile(pm, session)) == ["updated", "numbered", "pending", "conflicts"]
    assert pm.setting(session, NEXT) is None


@pytest.mark.parametrize("limit", [0, -3, 1])
def test_limit_at_least_one(pm, session, limit):
    pm.role("MAIN")
    a = pm.add_patient(session, file_no="10")
    b = pm.add_patient(session, file_no="11")
    assert reconcile(pm, session, limit=limit)["numbered"] == 1
    assert (a.global_file_no, b.global_file_no) == (10, None)


def test_adoption_and_conflicts_on_main(pm, session):
    pm.legacy_local_numbers(session)
    pm.role("MAIN", "HQ")
    adopt = pm.add_patient(session, file_no="1234", patient_uid="u-adopt")
    twin_a = pm.add_patient(session, file_no="50")
    twin_b = pm.add_patient(session, file_no="50", is_archived=True)
    held = pm.add_patient(session, file_no="60")
    pm.add_patient(session, global_file_no=60, patient_uid="holder")
    taken = pm.add_patient(session, file_no="70")
    session.add(pm.m.PatientFileNumberLedger(file_no=70, patient_uid="someone", status="allocated"))
    reserved = pm.add_patient(session, file_no="80")
    session.add(pm.m.PatientFileNumberLedger(file_no=80, branch_code="B2", status="reserved"))
    foreign = pm.add_patient(session, file_no="90")
    session.add(pm.m.PatientFileNumberLedger(file_no=90, branch_code="B2", status="allocated"))
    free_row = pm.add_patient(session, file_no="95")
    session.add(pm.m.PatientFileNumberLedger(file_no=95, branch_code="", status="allocated"))
    text_no = pm.add_patient(session, file_no="abc")
    session.flush()

    result = reconcile(pm, session)
    assert adopt.global_file_no == 1234 and adopt.master_status == "approved"
    assert free_row.global_file_no == 95
    for p in (twin_a, held, taken, reserved, foreign):
        assert (p.global_file_no, p.master_status) == (None, "pending_number"), p.file_no
    assert twin_b.master_status == "archived"
    # the counter stands above the adopted numbers; "abc" takes the next one
    assert text_no.global_file_no == 1235
    assert int(pm.setting(session, NEXT)) == 1236
    assert result == {"updated": 10, "numbered": 3, "pending": 5, "conflicts": 5}
    assert pm.ledger(session)[1234] == ("allocated", "HQ", adopt.id, None)
    assert pm.ledger(session)[80] == ("reserved", "B2", None, None)


def test_branch_never_adopts(pm, session):
    pm.role("BRANCH", "B1")
    blk = pm.m.PatientFileNumberBlock(branch_code="B1", block_start=500, block_end=501, next_number=500)
    session.add(blk)
    patients = [pm.add_patient(session, file_no=str(n)) for n in (7, 8, 9)]
    assert reconcile(pm, session) == {"updated": 3, "numbered": 2, "pending": 1, "conflicts": 0}
    assert [p.global_file_no for p in patients] == [500, 501, None]
    assert patients[2].master_status == "pending_number"


def test_flag_off_still_adopts(pm, session):
    pm.role("STANDALONE")
    pm.cr._set_setting(session, "enterprise.v14.global_file_number.enabled", "0")
    adopt = pm.add_patient(session, file_no="300")
    waits = pm.add_patient(session, file_no="")
    assert reconcile(pm, session) == {"updated": 2, "numbered": 1, "pending": 1, "conflicts": 0}
    assert (adopt.global_file_no, waits.global_file_no) == (300, None)


def test_uids_statuses_and_counts(pm, session):
    pm.role("MAIN")
    from_global = pm.add_patient(session, patient_uid="  ", global_uid="g-1", global_file_no=5000,
                                 master_status="approved")
    fresh = pm.add_patient(session, global_file_no=5001, master_status="")
    done = pm.add_patient(session, patient_uid="u", global_uid="u", global_file_no=5002, master_status="proposed")
    archived = pm.add_patient(session, patient_uid="a", global_uid="a", is_archived=True)
    merged = pm.add_patient(session, patient_uid="m", global_uid="m", is_archived=True, master_status="merged",
                            merged_into_patient_uid="u")
    merged_numbered = pm.add_patient(session, patient_uid="n", global_uid="n", is_archived=True,
                                     master_status="merged", global_file_no=5003)
    assert reconcile(pm, session) == {"updated": 2, "numbered": 0, "pending": 0, "conflicts": 0}
    assert (from_global.patient_uid, from_global.global_uid) == ("g-1", "g-1")
    assert fresh.patient_uid and fresh.global_uid == fresh.patient_uid and fresh.master_status == "approved"
    assert done.master_status == "proposed"
    assert archived.master_status == "archived"
    assert merged.master_status == "merged" and merged_numbered.master_status == "merged"
    # a second pass registers again and counts nothing new
    assert reconcile(pm, session) == {"updated": 0, "numbered": 0, "pending": 0, "conflicts": 0}


def test_collision_propagates(pm, session):
    pm.role("MAIN")
    session.add(pm.m.PatientFileNumberLedger(file_no=10, patient_uid="other", status="allocated"))
    pm.add_patient(session, global_file_no=10, patient_uid="mine")
    with pytest.raises(pm.cr.PatientMasterConflict, match="^global_file_number_collision$"):
        reconcile(pm, session)


def test_adoption_waits_for_central_allocation(pm, make_session, pg_engine):
    pm.role("MAIN")
    allocating, reconciling = make_session(), make_session()
    pm.add_patient(reconciling, file_no="1001")
    reconciling.commit()
    number, _ = pm.cr.allocate_global_file_number(allocating)
    assert number == 1001
    pm.cr.register_patient_identity(allocating, pm.m.Patient(global_file_no=number, patient_uid="new"))
    worker = pm.Worker(lambda: reconcile(pm, reconciling))
    worker.start()
    pm.wait_for_lock_waiter(pg_engine)
    allocating.commit()
    # 1001 went to the new patient meanwhile: the restored one is a conflict
    assert worker.outcome() == {"updated": 1, "numbered": 0, "pending": 1, "conflicts": 1}
    reconciling.commit()


def test_later_patient_sees_numbers_given_earlier_in_the_pass(pm, session):
    pm.role("STANDALONE")
    first = pm.add_patient(session, file_no="")
    adopted = pm.add_patient(session, file_no="1002")
    late = pm.add_patient(session, file_no="1001")
    assert reconcile(pm, session) == {"updated": 3, "numbered": 2, "pending": 1, "conflicts": 1}
    assert (first.global_file_no, adopted.global_file_no, late.global_file_no) == (1001, 1002, None)
    assert pm.setting(session, NEXT) == "1003"
