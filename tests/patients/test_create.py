"""Patient creation with a local number and a master identity, retried when a
number clashes."""

import threading

import pytest
from fastapi import HTTPException
from sqlalchemy import event, func, select
from sqlalchemy.exc import IntegrityError, InvalidRequestError

import app.services.chartroll as cr
from app.models import Patient, PatientFileAlias, PatientFileNumberLedger

from ..settings_rows import put_setting, setting_value
from .conftest import Worker

LOCAL_CLASH = "تعذر تخصيص رقم ملف محلي مميز للمريض. أعد المحاولة."
OFFICIAL_CLASH = "تم منع تعارض في رقم الملف المؤسسي. راجع مركز المريض المؤسسي ثم أعد المحاولة."


def integrity(message):
    return IntegrityError("INSERT INTO patient (name) VALUES (?)", ("x",), Exception(message))


def count(session, model):
    return session.execute(select(func.count()).select_from(model)).scalar_one()


def rollbacks(session):
    seen = []
    event.listen(session, "after_rollback", lambda s: seen.append(1))
    return seen


@pytest.mark.parametrize(
    "exc, expected",
    [(integrity("UNIQUE constraint failed: patient.file_no"), True),
     (integrity('duplicate key value violates unique constraint "ix_patient_global_file_no"\n'
                "DETAIL: Key (global_file_no)=(5) already exists."), True),
     (Exception("Duplicate entry for FILE_NO"), True), (integrity("NOT NULL constraint failed: patient.file_no"), False),
     (integrity("UNIQUE constraint failed: patient.phone"), False), (None, False), (ValueError("file_no"), False)],
)
def test_is_file_no_unique_violation(cd, exc, expected):
    assert cd._is_file_no_unique_violation(exc) is expected


def test_creates_patient_with_numbers_and_identity(cd, role, session):
    payload = {"name": "Ahmed Ali Hassan", "phone": "0100"}
    patient = cd.create_patient_with_retry(session, payload)
    assert payload == {"name": "Ahmed Ali Hassan", "phone": "0100"}
    assert patient in session and patient.id is not None
    assert int(patient.file_no) == 1001 and patient.global_file_no == 1001
    assert patient.patient_uid and patient.global_uid == patient.patient_uid
    assert (patient.origin_branch_code, patient.owner_branch_code, patient.master_status) == ("LOCAL", "LOCAL", "approved")
    assert (setting_value(session, "patient.file_no_counter"), setting_value(session, "patient.file_no_start_locked")) == ("1002", "1")
    alias = session.execute(select(PatientFileAlias)).scalars().one()
    assert (alias.alias_file_no, alias.alias_kind, alias.source_branch_code, alias.patient_id) == (
        1001, "legacy_local", "LOCAL", patient.id)
    session.rollback()  # everything was committed
    assert count(session, Patient) == 1 and count(session, PatientFileNumberLedger) == 1

    second = cd.create_patient_with_retry(session, {"name": "b"}, remote_identity=True)
    assert int(second.file_no) == 1002 and second.global_file_no is None


def test_deleted_numbers_stay_reserved(cd, role, session):
    first = cd.create_patient_with_retry(session, {"name": "a"})
    session.delete(first)
    session.commit()
    assert int(cd.create_patient_with_retry(session, {"name": "b"}).file_no) == 1002


def test_local_number_taken_meanwhile_is_retried(cd, role, session, monkeypatch):
    original = cr.prepare_new_patient_identity
    calls = []

    def racing(s, data, *, remote_identity=False):
        calls.append(1)
        if len(calls) == 1:
            # another registration stores the number this attempt just chose
            s.add(Patient(name="rival", file_no=cd.peek_next_patient_file_no(s)))
            s.commit()
        return original(s, data, remote_identity=remote_identity)

    monkeypatch.setattr(cr, "prepare_new_patient_identity", racing)
    seen = rollbacks(session)
    patient = cd.create_patient_with_retry(session, {"name": "late"})
    assert (len(calls), len(seen)) == (2, 1)
    assert int(patient.file_no) == 1002
    assert sorted(int(p.file_no) for p in session.execute(select(Patient)).scalars()) == [1001, 1002]


@pytest.mark.parametrize(
    "error, message",
    [(lambda: integrity("UNIQUE constraint failed: patient.file_no"), LOCAL_CLASH),
     (lambda: integrity("duplicate key value violates unique constraint on global_file_no"), LOCAL_CLASH),
     (lambda: cr.PatientMasterConflict("global_file_number_collision"), OFFICIAL_CLASH),
     (lambda: cr.PatientMasterConflict("patient_file_alias_collision"), OFFICIAL_CLASH),
     (lambda: integrity("violates check on global_file"), OFFICIAL_CLASH)],
    ids=["local", "official-column", "ledger", "alias", "global-file"],
)
@pytest.mark.parametrize("attempts, expected_calls", [(3, 3), (5, 5), (1, 1), (0, 1), (-2, 1), (None, 1)])
def test_clash_on_every_attempt(cd, role, session, monkeypatch, error, message, attempts, expected_calls):
    calls = []

    def clashing(s, data, *, remote_identity=False):
        calls.append(1)
        raise error()

    monkeypatch.setattr(cr, "prepare_new_patient_identity", clashing)
    seen = rollbacks(session)
    with pytest.raises(HTTPException) as info:
        cd.create_patient_with_retry(session, {"name": "x"}, attempts)
    assert (info.value.status_code, info.value.detail) == (409, message)
    assert len(calls) == len(seen) == expected_calls
    assert setting_value(session, "patient.file_no_counter") is None


def test_default_is_three_attempts(cd, role, session, monkeypatch):
    calls = []

    def clashing(s, data, *, remote_identity=False):
        calls.append(1)
        raise cr.PatientMasterConflict("global_file_number_collision")

    monkeypatch.setattr(cr, "prepare_new_patient_identity", clashing)
    with pytest.raises(HTTPException):
        cd.create_patient_with_retry(session, {"name": "x"})
    assert len(calls) == 3


@pytest.mark.parametrize(
    "error",
    [lambda: cr.PatientMasterConflict("invalid_global_file_number"), lambda: cr.PatientMasterConflict("main_role_required"),
     lambda: integrity("NOT NULL constraint failed: patient.name"), lambda: RuntimeError("boom")],
    ids=["invalid-number", "main-role", "other-constraint", "other-error"],
)
def test_other_failures_are_raised_at_once(cd, role, session, monkeypatch, error):
    calls = []
    raised = error()

    def failing(s, data, *, remote_identity=False):
        calls.append(1)
        raise raised

    monkeypatch.setattr(cr, "prepare_new_patient_identity", failing)
    seen = rollbacks(session)
    with pytest.raises(type(raised)) as info:
        cd.create_patient_with_retry(session, {"name": "x"})
    assert info.value is raised
    assert len(calls) == len(seen) == 1


def test_registration_clash_rolls_back_the_attempt(cd, role, session, monkeypatch):
    def clashing(s, patient, **kw):
        raise cr.PatientMasterConflict("patient_file_alias_collision")

    monkeypatch.setattr(cr, "register_patient_identity", clashing)
    put_setting(session, "pending.key", "x")  # left pending by the caller: part of the first attempt
    with pytest.raises(HTTPException):
        cd.create_patient_with_retry(session, {"name": "x"}, 2)
    assert count(session, Patient) == 0 and count(session, PatientFileNumberLedger) == 0
    assert setting_value(session, "pending.key") is None


def test_payload_with_file_no_is_refused(cd, role, session):
    with pytest.raises(TypeError, match="multiple values for keyword argument 'file_no'"):
        cd.create_patient_with_retry(session, {"name": "x", "file_no": 5})
    assert count(session, Patient) == 0


def test_allocation_failure_is_not_rolled_back(cd, role, session):
    put_setting(session, "patient.file_no_start", "bad")
    seen = rollbacks(session)
    with pytest.raises(HTTPException) as info:
        cd.create_patient_with_retry(session, {"name": "x"})
    assert info.value.status_code == 400 and seen == []


def test_failure_after_commit_keeps_the_patient(cd, role, session, monkeypatch):
    def broken(s):
        raise RuntimeError("lock failed")

    monkeypatch.setattr(cd, "lock_patient_file_start", broken)
    with pytest.raises(RuntimeError, match="lock failed"):
        cd.create_patient_with_retry(session, {"name": "kept"})
    assert count(session, Patient) == 1


def test_patient_gone_after_the_commit_fails_the_refresh(cd, role, session):
    done = []

    def meanwhile(s):
        if not done:
            done.append(1)
            with s.get_bind().begin() as conn:
                conn.execute(Patient.__table__.delete())

    event.listen(session, "after_commit", meanwhile)
    with pytest.raises(InvalidRequestError, match="Could not refresh instance"):
        cd.create_patient_with_retry(session, {"name": "a"})


def test_concurrent_creators(cd, role, pg_engine, make_session):
    creators, each = 8, 4
    start = threading.Barrier(creators)

    def create(k):
        def run():
            session = make_session()
            start.wait()
            return [cd.create_patient_with_retry(session, {"name": f"c{k}-{i}"}).id for i in range(each)]
        return run

    workers = [Worker(create(k)) for k in range(creators)]
    for w in workers:
        w.start()
    ids = [i for w in workers for i in w.outcome()]
    check = make_session()
    rows = check.execute(select(Patient)).scalars().all()
    assert len(ids) == len(set(ids)) == len(rows) == creators * each
    assert sorted(int(p.file_no) for p in rows) == list(range(1001, 1001 + creators * each))
    assert len({p.global_file_no for p in rows}) == creators * each and None not in {p.global_file_no for p in rows}
    assert count(check, PatientFileAlias) == creators * each
