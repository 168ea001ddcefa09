"""The first local file number and its lock, settings written in the caller's
transaction, and the choice of the lowest free local number."""

from datetime import datetime

import pytest
from sqlalchemy.exc import IntegrityError
from fastapi import HTTPException
from sqlalchemy import event, select

from app.models import Patient, PatientFileAlias, SystemSetting

from ..settings_rows import put_setting, setting_value
from ..statements import sent_statements
from .conftest import Worker, add, wait_for_lock_waiter

START, LOCK, COUNTER = "patient.file_no_start", "patient.file_no_start_locked", "patient.file_no_counter"
INVALID = "أول رقم ملف يجب أن يكون رقمًا صحيحًا أكبر من صفر"
LOCKED = "تم قفل أول رقم ملف بعد تسجيل أول مريض ولا يمكن تغييره الآن"


def test_constants(cd):
    assert (cd.PATIENT_FILE_START_KEY, cd.PATIENT_FILE_START_LOCK_KEY, cd.PATIENT_FILE_COUNTER_KEY) == (START, LOCK, COUNTER)
    assert cd.DEFAULT_PATIENT_FILE_START == 1001 and type(cd.DEFAULT_PATIENT_FILE_START) is int


@pytest.mark.parametrize(
    "value, expected",
    [(None, 1001), ("", 1001), (0, 1001), (False, 1001), ("  2500 ", 2500), ("+0042", 42), ("١٢٣", 123),
     (7, 7), ("123456789012", 123456789012)],
)
def test_validate_start(cd, value, expected):
    assert cd.validate_patient_file_start_number(value) == expected


@pytest.mark.parametrize("value", ["0", "-5", -5, "10.5", 10.5, "abc", "1 000"])
def test_validate_start_refusals(cd, value):
    with pytest.raises(HTTPException) as info:
        cd.validate_patient_file_start_number(value)
    assert (info.value.status_code, info.value.detail) == (400, INVALID)


@pytest.mark.parametrize("stored, expected", [(None, 1001), ("", 1001), (" 3000 ", 3000)])
def test_read_start(cd, session, stored, expected):
    if stored is not None:
        put_setting(session, START, stored)
    assert cd.get_patient_file_start_number(session) == expected


def test_read_bad_start_fails_allocation(cd, session):
    put_setting(session, START, "x1")
    for call in (cd.get_patient_file_start_number, cd.peek_next_patient_file_no, cd.next_patient_file_no):
        with pytest.raises(HTTPException) as info:
            call(session)
        assert info.value.status_code == 400


@pytest.mark.parametrize(
    "flag, locked", [("1", True), ("TRUE", True), (" yes ", True), ("0", False), ("", False), ("false", False)]
)
def test_lock_flag(cd, session, flag, locked):
    put_setting(session, LOCK, flag)
    assert cd._patient_file_start_lock_flag(session) is locked
    assert cd.patient_file_start_locked(session) is locked
    assert cd._has_any_patient(session) is False


def test_update_while_open(cd, session):
    assert cd.update_patient_file_start_number(session, " +05000 ") == 5000
    assert (setting_value(session, START), setting_value(session, LOCK)) == ("5000", "0")
    session.rollback()  # both writes were committed
    assert setting_value(session, START) == "5000"
    assert cd.update_patient_file_start_number(session, "") == 1001
    assert setting_value(session, START) == "1001"
    with pytest.raises(HTTPException) as info:
        cd.update_patient_file_start_number(session, "abc")
    assert info.value.status_code == 400
    assert setting_value(session, START) == "1001"


def test_an_archived_patient_locks(cd, session):
    add(session, Patient, name="a", is_archived=True)
    session.commit()
    assert cd._has_any_patient(session) is True
    assert cd.patient_file_start_locked(session) is True
    with pytest.raises(HTTPException) as info:
        cd.update_patient_file_start_number(session, "abc")  # the lock is tested first
    assert (info.value.status_code, info.value.detail) == (409, LOCKED)
    assert setting_value(session, START) is None


def test_flag_keeps_the_lock_without_patients(cd, session):
    put_setting(session, LOCK, "1")
    session.commit()
    with pytest.raises(HTTPException) as info:
        cd.update_patient_file_start_number(session, "2000")
    assert info.value.status_code == 409


def count_commits(session):
    commits = []
    event.listen(session, "after_commit", lambda s: commits.append(1))
    return commits


def test_lock_patient_file_start(cd, session):
    commits = count_commits(session)
    cd.lock_patient_file_start(session)
    assert commits == [] and setting_value(session, LOCK) is None
    add(session, Patient, name="p")
    cd.lock_patient_file_start(session)
    assert commits == [1] and setting_value(session, LOCK) == "1"
    cd.lock_patient_file_start(session)
    assert commits == [1, 1]


def test_set_setting_in_session(cd, session):
    assert cd._get_setting_row(session, "x.key") is None
    cd._set_setting_in_session(session, "x.key", None)
    assert setting_value(session, "x.key") == ""
    session.rollback()
    assert setting_value(session, "x.key") is None

    put_setting(session, "x.key", "old")
    session.commit()
    row = cd._get_setting_row(session, "x.key")
    before = row.updated_at
    cd._set_setting_in_session(session, "x.key", "new")
    assert row.value == "new" and row.updated_at > before
    assert session.get(SystemSetting, "x.key") is row
    session.commit()
    assert setting_value(session, "x.key") == "new"


def test_get_setting_row_swallows_errors(cd, session, monkeypatch):
    put_setting(session, "x.key", "old")
    session.commit()
    session.expunge_all()

    def broken(*args, **kwargs):
        raise RuntimeError("database gone")

    monkeypatch.setattr(session, "get", broken)
    assert cd._get_setting_row(session, "x.key") is None
    # the failed read makes the writer add a fresh row; its clash shows at the flush
    cd._set_setting_in_session(session, "x.key", "new")
    assert [(r.key, r.value) for r in session.new] == [("x.key", "new")]
    with pytest.raises(IntegrityError):
        session.flush()


@pytest.mark.parametrize(
    "floor, existing, expected",
    [(1001, [], (1001, 1000)), (1001, [1004, 1001, 1002], (1003, 1004)), (1001, [1001, 1002, 1003], (1004, 1003)),
     (1001, [5, 1001, 1001], (1002, 1001)), (1001, None, (1001, 1000)), (10, [12, 13], (10, 12)),
     (1, [1, 2, 3, 7, 9], (4, 7))],
)
def test_first_available(cd, floor, existing, expected):
    assert cd._first_available_patient_file_no(floor, existing) == expected


def numbers(session, *values, **fields):
    for n in values:
        add(session, Patient, name=f"p{n}", file_no=n, **fields)


@pytest.mark.parametrize(
    "start, taken, expected, counter",
    [(None, [], 1001, "1002"), (None, [1001, 1002, 1004], 1003, "1005"), (None, [1001, 1002, 1003], 1004, "1005"),
     ("5000", list(range(1, 3001, 7)) + [4999], 5000, "5001"), (None, [999, 10000, 1001], 1002, "10001")],
    ids=["empty", "gap", "no-gap", "below-start", "wide"],
)
def test_allocation(cd, role, session, start, taken, expected, counter):
    if start:
        put_setting(session, START, start)
    numbers(session, *taken)
    add(session, Patient, name="no number", file_no=None)
    assert cd.peek_next_patient_file_no(session) == expected
    assert setting_value(session, COUNTER) is None
    assert cd.next_patient_file_no(session) == expected
    assert setting_value(session, COUNTER) == counter
    session.rollback()
    assert setting_value(session, COUNTER) is None


@pytest.mark.parametrize("held", [False, True], ids=["stored", "held-in-session"])
def test_stored_counter_is_rewritten(cd, role, session, held):
    old = datetime(2020, 1, 1)
    add(session, SystemSetting, key=COUNTER, value="1001", updated_at=old)
    session.commit()
    session.expunge_all()
    row = session.get(SystemSetting, COUNTER) if held else None
    numbers(session, 1001, 1002)
    assert cd.next_patient_file_no(session) == 1003
    stored = session.execute(select(SystemSetting.value, SystemSetting.updated_at)
                             .where(SystemSetting.key == COUNTER)).one()
    assert stored.value == "1004" and stored.updated_at > old
    if held:  # the object the session holds shows the write
        assert (row.value, row.updated_at) == tuple(stored)
    session.rollback()
    assert setting_value(session, COUNTER, fresh=True) == "1001"


def alias(session, number, kind="legacy_local", branch="LOCAL"):
    add(session, PatientFileAlias, alias_file_no=number, alias_kind=kind, source_branch_code=branch)


def test_this_branchs_aliases_stay_reserved(cd, role, session):
    alias(session, 1001)
    alias(session, 1003)
    alias(session, 1003, kind="merged_global")
    alias(session, 1002, branch="B7")
    alias(session, 900)
    numbers(session, 1001)
    assert sorted(cd._reserved_alias_file_numbers(session, 1001)) == [1001, 1003]
    assert cd._existing_patient_file_numbers(session, 1001) == [1001, 1003]
    assert cd.next_patient_file_no(session) == 1002


def test_aliases_follow_the_branch_code(cd, role, session):
    role("BRANCH", "B7")
    alias(session, 1001, branch="B7")
    alias(session, 1002)
    assert cd._existing_patient_file_numbers(session, 1001) == [1001]
    assert cd.peek_next_patient_file_no(session) == 1002


def test_alias_lookup_failure_gives_nothing(cd, role, session, monkeypatch):
    import app.services.chartroll as cr

    alias(session, 1001)

    def broken():
        raise RuntimeError("no role")

    monkeypatch.setattr(cr, "_local_branch_identity", broken)
    assert cd._reserved_alias_file_numbers(session, 1001) == []
    assert cd.peek_next_patient_file_no(session) == 1001


def test_text_numbers_are_read_as_integers(cd, role, session):
    numbers(session, " 1001 ", "abc", "1002", "")
    assert cd._existing_patient_file_numbers(session, 1001) == [1001, 1002]


def test_lock_statement_only_on_postgresql(cd, role, session, engine):
    with sent_statements(engine) as seen:
        cd.peek_next_patient_file_no(session)
        assert not [s for s in seen if "pg_advisory" in s]
        cd.next_patient_file_no(session)
    locks = [s for s in seen if "pg_advisory_xact_lock(987654321)" in s]
    assert len(locks) == (1 if engine.dialect.name == "postgresql" else 0)


def test_allocation_waits_for_the_first_transaction(cd, role, pg_engine, make_session):
    first, second = make_session(), make_session()
    assert cd.next_patient_file_no(first) == 1001

    def allocate():
        return cd.next_patient_file_no(second)

    worker = Worker(allocate)
    worker.start()
    wait_for_lock_waiter(pg_engine)
    add(first, Patient, name="a", file_no=1001)
    first.commit()
    assert worker.outcome() == 1002
    second.rollback()


def test_allocation_matches_a_plain_reading(cd, role, session):
    """Over generated numbers, aliases and floors, with the branch changing
    between calls: the numbers taken and the next free one as read plainly
    from all rows."""
    import random

    rng = random.Random(86)
    for n in rng.sample(range(990, 1060), 30):
        add(session, Patient, name=f"p{n}", file_no=n)
    branches, kinds = ["LOCAL", "B7", "B9"], ["legacy_local", "merged_global"]
    for n in rng.sample(range(990, 1080), 40):
        alias(session, n, kind=rng.choice(kinds), branch=rng.choice(branches))
    patients = [p.file_no for p in session.execute(select(Patient)).scalars()]
    aliases = [(a.alias_file_no, a.alias_kind, a.source_branch_code)
               for a in session.execute(select(PatientFileAlias)).scalars()]
    for _ in range(12):
        branch, floor = rng.choice(branches), rng.randrange(985, 1070)
        role("STANDALONE") if branch == "LOCAL" else role("BRANCH", branch)
        taken = sorted({n for n in patients if n >= floor}
                       | {n for n, kind, source in aliases if kind == "legacy_local" and source == branch and n >= floor})
        assert cd._existing_patient_file_numbers(session, floor) == taken, (branch, floor)
        free = next(n for n in range(floor, floor + len(taken) + 1) if n not in taken)
        put_setting(session, START, str(floor))
        assert cd.peek_next_patient_file_no(session) == free, (branch, floor)
