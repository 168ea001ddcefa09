"""Number blocks: range safety, ledger reservation, the block document,
reservation for a branch, import on a branch and pending numbering."""

import json
from datetime import datetime, timedelta

import pytest
from sqlmodel import select

NEXT = "enterprise.v14.file_number.next"


def block(pm, session, code, start, end, next_number=None, status="active"):
    row = pm.m.PatientFileNumberBlock(branch_code=code, block_start=start, block_end=end,
                                      next_number=start if next_number is None else next_number, status=status)
    session.add(row)
    session.flush()
    return row


def check(pm, session, code, start, end, **kw):
    return pm.cr._assert_file_number_block_range_safe(session, branch_code=code, block_start=start, block_end=end, **kw)


def blocks(pm, session):
    B = pm.m.PatientFileNumberBlock
    return [(b.branch_code, b.block_start, b.block_end, b.next_number, b.status)
            for b in session.exec(select(B).order_by(B.block_start)).all()]


# ---------------------------------------------------------------- range safety


@pytest.mark.parametrize(
    "start, end, ok",
    [(0, 10, False), (-5, 10, False), (10, 9, False), (1, 100001, False), (None, 5, False),
     (1, 100000, True), (7, 7, True)],
)
def test_range_shape(pm, session, start, end, ok):
    if ok:
        assert check(pm, session, "B1", start, end) is None
    else:
        with pytest.raises(pm.cr.PatientMasterConflict, match="^invalid_file_number_block_range$"):
            check(pm, session, "B1", start, end)


@pytest.mark.parametrize(
    "code, start, end, allow, code_out",
    [("B1", 1001, 1500, None, None),
     (" b1 ", 1001, 1500, None, None),
     ("B2", 1001, 1500, None, "overlapping_file_number_block"),
     ("B1", 1001, 1501, None, "overlapping_file_number_block"),
     ("B1", 1000, 1500, None, "overlapping_file_number_block"),
     ("B1", 1501, 1600, None, None),
     ("B2", 1500, 1600, None, "overlapping_file_number_block"),
     ("B2", 1200, 1300, "own", None)],
    ids=["same", "same-normalised", "other-branch", "end-differs", "start-differs", "touching", "one-shared",
         "allowed"],
)
def test_range_overlap(pm, session, code, start, end, allow, code_out):
    stored = block(pm, session, "B1", 1001, 1500)
    kw = {"allow_exact_block_id": stored.id} if allow else {}
    if code_out is None:
        assert check(pm, session, code, start, end, **kw) is None
    else:
        with pytest.raises(pm.cr.PatientMasterConflict, match=f"^{code_out}$"):
            check(pm, session, code, start, end, **kw)


def test_range_ledger_and_patients(pm, session, dangling):
    Conflict = pm.cr.PatientMasterConflict
    L = pm.m.PatientFileNumberLedger
    mine = pm.add_patient(session, owner_branch_code="b1")
    theirs = pm.add_patient(session, owner_branch_code="B2")
    session.add_all([
        L(file_no=10, branch_code="", status="allocated"),
        L(file_no=11, branch_code=" b1", patient_id=mine.id, status="allocated"),
        L(file_no=12, branch_code="B1", patient_id=99999, status="allocated"),
        L(file_no=20, branch_code="B2", status="reserved"),
        L(file_no=30, branch_code="B1", patient_id=theirs.id, status="allocated"),
    ])
    pm.add_patient(session, global_file_no=40, owner_branch_code="")
    pm.add_patient(session, global_file_no=41)
    pm.add_patient(session, global_file_no=50, owner_branch_code="B2")
    session.flush()
    assert check(pm, session, "B1", 1, 19) is None
    with pytest.raises(Conflict, match="^file_number_range_owned_by_other_branch$"):
        check(pm, session, "B1", 15, 25)
    with pytest.raises(Conflict, match="^file_number_range_has_foreign_patient$"):
        check(pm, session, "B1", 25, 35)
    # an empty stored owner code counts as foreign; no owner at all does not
    with pytest.raises(Conflict, match="^file_number_range_has_foreign_patient$"):
        check(pm, session, "B1", 40, 40)
    assert check(pm, session, "B1", 41, 41) is None
    with pytest.raises(Conflict, match="^file_number_range_has_foreign_patient$"):
        check(pm, session, "B1", 45, 55)


# ---------------------------------------------------------------- ledger reservation


def test_reserve_ledger_range(pm, session):
    L = pm.m.PatientFileNumberLedger
    patient = pm.add_patient(session, owner_branch_code="B1", patient_uid="p")
    session.add_all([
        L(file_no=101, branch_code="", status="allocated"),
        L(file_no=102, branch_code="B1", patient_id=patient.id, patient_uid="p", status="allocated", block_id=77),
    ])
    session.flush()
    blk = pm.m.PatientFileNumberBlock(branch_code=" b1 ", block_start=100, block_end=104, next_number=100)
    session.add(blk)
    pm.cr._reserve_file_number_ledger_range(session, block=blk)
    assert blk.id is not None
    expected = {
        100: ("reserved", "B1", None, blk.id),
        101: ("reserved", "B1", None, blk.id),
        102: ("allocated", "B1", patient.id, 77),
        103: ("reserved", "B1", None, blk.id),
        104: ("reserved", "B1", None, blk.id),
    }
    assert pm.ledger(session) == expected
    pm.cr._reserve_file_number_ledger_range(session, block=blk)
    session.expire_all()
    assert pm.ledger(session) == expected and pm.count(session, L) == 5


class OtherDatabase:
    """The session, reporting a database kind without a number generator."""

    def __init__(self, session):
        self._session = session

    def get_bind(self):
        from types import SimpleNamespace

        return SimpleNamespace(dialect=SimpleNamespace(name="otherdb"))

    def __getattr__(self, name):
        return getattr(self._session, name)


def test_reserve_ledger_range_row_by_row_elsewhere(pm, session):
    session.add(pm.m.PatientFileNumberLedger(file_no=302, branch_code="", status="allocated"))
    blk = block(pm, session, "B1", 300, 304)
    pm.cr._reserve_file_number_ledger_range(OtherDatabase(session), block=blk)
    assert pm.ledger(session) == {n: ("reserved", "B1", None, blk.id) for n in range(300, 305)}


def test_reserve_ledger_refuses_other_branch(pm, session):
    session.add(pm.m.PatientFileNumberLedger(file_no=203, branch_code="B2", status="reserved"))
    blk = block(pm, session, "B1", 200, 210)
    with pytest.raises(pm.cr.PatientMasterConflict, match="^file_number_range_owned_by_other_branch$"):
        pm.cr._reserve_file_number_ledger_range(session, block=blk)
    assert pm.count(session, pm.m.PatientFileNumberLedger) == 1


def test_reserve_full_size_block(pm, session):
    blk = block(pm, session, "B1", 1, 100000)
    pm.cr._reserve_file_number_ledger_range(session, block=blk)
    L = pm.m.PatientFileNumberLedger
    assert pm.count(session, L) == 100000
    row = session.exec(select(L).where(L.file_no == 100000)).one()
    assert (row.status, row.branch_code, row.block_id, row.patient_id) == ("reserved", "B1", blk.id, None)
    assert isinstance(row.updated_at, datetime)


# ---------------------------------------------------------------- block document


def test_serialize_block(pm):
    B = pm.m.PatientFileNumberBlock
    stamp = datetime(2025, 1, 2, 3, 4, 5, 600)
    doc = pm.cr.serialize_file_number_block(
        B(id=3, branch_code="B1", block_start=1, block_end=500, next_number=1, status="active", created_at=stamp))
    assert doc == {"id": 3, "branch_code": "B1", "block_start": 1, "block_end": 500, "next_number": 1,
                   "status": "active", "remaining": 500, "created_at": "2025-01-02T03:04:05.000600",
                   "exhausted_at": None}
    assert list(doc) == ["id", "branch_code", "block_start", "block_end", "next_number", "status", "remaining",
                         "created_at", "exhausted_at"]
    for next_number, remaining in ((501, 0), (900, 0), (None, 501)):
        b = B(branch_code="B1", block_start=1, block_end=500, status="active", exhausted_at=datetime(2025, 1, 1))
        b.next_number = next_number
        b.created_at = None
        doc = pm.cr.serialize_file_number_block(b)
        assert (doc["id"], doc["remaining"], doc["created_at"], doc["exhausted_at"]) == (
            None, remaining, None, "2025-01-01T00:00:00")


# ---------------------------------------------------------------- reservation for a branch


def test_reserve_for_branch(pm, session, monkeypatch):
    pm.role("MAIN", "HQ")
    pm.add_branch(session, "NORTH-SIDE", status=" Active ")
    asked = []
    real = pm.cr.reserve_block
    monkeypatch.setattr(pm.cr, "reserve_block", lambda nv, size: asked.append((nv, size)) or real(nv, size))
    blk = pm.cr.reserve_file_number_block_for_branch(session, branch_code=" north side", actor_user_id=4)
    assert asked == [(1001, 500)]
    assert (blk.branch_code, blk.block_start, blk.block_end, blk.next_number, blk.status, blk.issued_by_user_id) == (
        "NORTH-SIDE", 1001, 1500, 1001, "active", 4)
    assert pm.setting(session, NEXT) == "1501"
    ledger = pm.ledger(session)
    assert len(ledger) == 500 and set(ledger.values()) == {("reserved", "NORTH-SIDE", None, blk.id)}
    out = session.exec(select(pm.m.SyncOutbox)).all()
    assert len(out) == 1
    row = out[0]
    assert (row.entity, row.operation, row.entity_id, row.target_branch_code, row.status) == (
        "patient_file_number_block", "assign", blk.id, "NORTH-SIDE", "hub")
    assert json.loads(row.payload) == json.loads(json.dumps(pm.cr.serialize_file_number_block(blk)))
    # central numbers now start after the block
    assert pm.cr.allocate_global_file_number(session) == (1501, None)


@pytest.mark.parametrize(
    "role, code, registry, error, text",
    [("BRANCH", "BR1", "active", PermissionError, "main_role_required"),
     ("STANDALONE", "BR1", "active", PermissionError, "main_role_required"),
     ("MAIN", "b", "active", ValueError, "invalid_branch_code"),
     ("MAIN", "-B1", "active", ValueError, "invalid_branch_code"),
     ("MAIN", "BR9", "active", ValueError, "active_branch_not_found"),
     ("MAIN", "BR1", "detached", ValueError, "active_branch_not_found")],
)
def test_reserve_for_branch_refusals(pm, session, role, code, registry, error, text):
    pm.role(role, "BR1" if role == "BRANCH" else "")
    pm.add_branch(session, "BR1", status=registry)
    with pytest.raises(error, match=f"^{text}$") as info:
        pm.cr.reserve_file_number_block_for_branch(session, branch_code=code)
    assert not isinstance(info.value, pm.cr.PatientMasterConflict)
    assert pm.count(session, pm.m.PatientFileNumberBlock) == 0 and pm.setting(session, NEXT) is None


def test_reserve_refused_range_rolls_back_clean(pm, session, monkeypatch):
    pm.role("MAIN")
    pm.add_branch(session, "BR1")
    session.commit()
    pm.add_patient(session, global_file_no=1700, owner_branch_code="BR2")
    session.commit()
    monkeypatch.setattr(pm.cr, "reserve_block", lambda nv, size: (1600, 1800, 1801))
    with pytest.raises(pm.cr.PatientMasterConflict, match="^file_number_range_has_foreign_patient$"):
        pm.cr.reserve_file_number_block_for_branch(session, branch_code="BR1")
    session.rollback()
    assert pm.count(session, pm.m.PatientFileNumberBlock) == 0
    assert pm.count(session, pm.m.PatientFileNumberLedger) == 0
    assert pm.count(session, pm.m.SyncOutbox) == 0
    assert pm.setting(session, NEXT) is None


def test_reserve_result_must_have_three_items(pm, session, monkeypatch):
    pm.role("MAIN")
    pm.add_branch(session, "BR1")
    monkeypatch.setattr(pm.cr, "reserve_block", lambda nv, size: (1, 2))
    with pytest.raises(ValueError, match="not enough values"):
        pm.cr.reserve_file_number_block_for_branch(session, branch_code="BR1")


def test_reservation_racing_central_allocation(pm, make_session, pg_engine):
    pm.role("MAIN")
    setup = make_session()
    pm.add_branch(setup, "BR1")
    setup.commit()
    allocating, reserving = make_session(), make_session()
    number, _ = pm.cr.allocate_global_file_number(allocating)
    pm.cr.register_patient_identity(allocating, pm.m.Patient(global_file_no=number, patient_uid="p1"))
    worker = pm.Worker(lambda: pm.cr.reserve_file_number_block_for_branch(reserving, branch_code="BR1", size=50))
    worker.start()
    pm.wait_for_lock_waiter(pg_engine)
    allocating.commit()
    blk = worker.outcome()
    reserving.commit()
    assert number == 1001 and (blk.block_start, blk.block_end) == (1002, 1051)


# ---------------------------------------------------------------- import on a branch


def doc(code="B1", start=2001, end=2010, next_number=None, **extra):
    out = {"branch_code": code, "block_start": start, "block_end": end, "id": 77, "status": "exhausted"}
    if next_number is not None:
        out["next_number"] = next_number
    out.update(extra)
    return out


def test_import_refusals(pm, session):
    pm.role("BRANCH", "B1")
    Conflict = pm.cr.PatientMasterConflict
    with pytest.raises(Conflict, match="^file_number_block_wrong_branch$"):
        pm.cr.import_file_number_block(session, doc(code="B2", start=0))
    for bad in (doc(start=0), doc(start=None), doc(start=10, end=9), {"branch_code": "B1", "block_end": 5}):
        with pytest.raises(ValueError, match="^invalid_file_number_block$") as info:
            pm.cr.import_file_number_block(session, bad)
        assert not isinstance(info.value, Conflict)
    block(pm, session, "B1", 2001, 2011)
    block(pm, session, "B2", 3001, 3010)
    for bad in (doc(), doc(start=3005, end=3006)):
        with pytest.raises(Conflict, match="^overlapping_file_number_block$"):
            pm.cr.import_file_number_block(session, bad)


def test_import_new_and_again(pm, session):
    pm.role("BRANCH", "north side")
    imported = pm.cr.import_file_number_block(session, doc(code=" North Side ", start=5, end=5))
    assert blocks(pm, session) == [("NORTH-SIDE", 5, 5, 5, "active")]
    assert imported.id != 77 and pm.ledger(session) == {5: ("reserved", "NORTH-SIDE", None, imported.id)}
    B = pm.m.PatientFileNumberBlock
    big = pm.cr.import_file_number_block(session, doc(code="NORTH-SIDE", start=10, end=20, next_number=15))
    for next_number, expected in ((12, (15, "active")), (18, (18, "active")), (99, (21, "exhausted"))):
        again = pm.cr.import_file_number_block(session, doc(code="NORTH-SIDE", start=10, end=20,
                                                            next_number=next_number))
        assert again is big and (big.next_number, big.status) == expected
    assert pm.count(session, B) == 2
    fresh = pm.cr.import_file_number_block(session, doc(code="NORTH-SIDE", start=30, end=40, next_number=500))
    assert (fresh.next_number, fresh.status) == (41, "active")
    low = pm.cr.import_file_number_block(session, doc(code="NORTH-SIDE", start=50, end=60, next_number=3))
    assert low.next_number == 50


def test_import_numbers_pending_patients(pm, session):
    pm.role("BRANCH", "B1")
    base = datetime(2025, 1, 1)
    late = pm.add_patient(session, created_at=base + timedelta(days=2), file_no="3")
    early = pm.add_patient(session, created_at=base, file_no="1", revision=None)
    middle = pm.add_patient(session, created_at=base + timedelta(days=1), file_no="2", revision=4)
    pm.add_patient(session, created_at=base, is_archived=True)
    numbered = pm.add_patient(session, created_at=base, global_file_no=9)
    pm.cr.import_file_number_block(session, doc(start=100, end=101))
    assert (early.global_file_no, middle.global_file_no, late.global_file_no) == (100, 101, None)
    assert (early.master_status, early.revision, middle.revision) == ("approved", 1, 5)
    assert numbered.global_file_no == 9
    ledger = pm.ledger(session)
    assert ledger[100][:3] == ("allocated", "B1", early.id) and ledger[101][2] == middle.id
    pm.cr.import_file_number_block(session, doc(start=200, end=210))
    assert late.global_file_no == 200


def test_pending_numbering_limits_and_roles(pm, session):
    pm.role("BRANCH", "B1")
    patients = [pm.add_patient(session) for _ in range(3)]
    block(pm, session, "B1", 10, 20)
    assert pm.cr.assign_pending_patient_numbers(session, limit=0) == 1
    assert pm.cr.assign_pending_patient_numbers(session, limit=-5) == 1
    pm.role("MAIN")
    assert pm.cr.assign_pending_patient_numbers(session) == 0
    assert patients[2].global_file_no is None
    # the import itself checks no role
    stored = pm.cr.import_file_number_block(session, doc(code="MAIN", start=30, end=31))
    assert stored.id and patients[2].global_file_no is None


def test_pending_numbering_runs_out(pm, session):
    pm.role("BRANCH", "B1")
    patients = [pm.add_patient(session) for _ in range(3)]
    block(pm, session, "B1", 10, 11)
    assert pm.cr.assign_pending_patient_numbers(session) == 2
    assert [p.global_file_no for p in patients] == [10, 11, None]


def test_two_imports_of_one_block_store_one(pm, make_session, pg_engine):
    pm.role("BRANCH", "B1")
    first, second = make_session(), make_session()
    pm.cr.import_file_number_block(first, doc(start=500, end=600))
    worker = pm.Worker(lambda: pm.cr.import_file_number_block(second, doc(start=500, end=600, next_number=510)))
    worker.start()
    pm.wait_for_lock_waiter(pg_engine)
    first.commit()
    again = worker.outcome()
    second.commit()
    assert again.next_number == 510
    check_session = make_session()
    assert blocks(pm, check_session) == [("B1", 500, 600, 510, "active")]
    assert pm.count(check_session, pm.m.PatientFileNumberLedger) == 101
