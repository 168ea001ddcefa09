"""Reconciliation of restored patients (no uids, no official numbers): the
pass against the per-patient reading of the same rows, over populations
Hypothesis generates. The per-patient reading is what the pass does when the uid
source is not the module's own."""

import random
import uuid

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sqlalchemy import delete, text
from sqlmodel import select

from ..lockwaits import wait_for_waiter
from ..stateful import budget

NEXT = "enterprise.v14.file_number.next"
START = "patient.file_no_start"
CODES = [None, "", " ", "B2", "hq"]


def restored(pm, session, rng, size):
    """Patients as a restore leaves them, with unique local numbers and
    assorted branch codes; the counter's settings drawn from odd forms."""
    for n in rng.sample(range(1, 10**6), size):
        pm.add_patient(session, name=f"p{n}", file_no=n, owner_branch_code=rng.choice(CODES),
                       origin_branch_code=rng.choice(CODES), master_status=rng.choice([None, "", "proposed"]))
    for key, values in ((NEXT, [None, "", "abc", " 12 ", "2000000"]), (START, [None, "", "1500000"])):
        value = rng.choice(values)
        if value is not None:
            pm.cr._set_setting(session, key, value)
    session.commit()


def minted(uid):
    """The uid as str(uuid4()) makes it, or the uid itself."""
    try:
        made = uuid.UUID(uid)
    except (TypeError, ValueError):
        return uid
    return "uuid4" if str(made) == uid and made.version == 4 else uid


def snapshot(pm, session):
    """Patients, ledger rows (in id order) and aliases (in id order) as
    plain values, uids given as the id of the patient holding them."""
    session.expire_all()
    P, L, A = pm.m.Patient, pm.m.PatientFileNumberLedger, pm.m.PatientFileAlias
    patients = session.exec(select(P).order_by(P.id)).all()
    owner = {p.patient_uid: p.id for p in patients if p.patient_uid}
    rows = [(p.id, p.file_no, p.global_file_no, p.master_status, p.owner_branch_code, p.origin_branch_code,
             minted(p.patient_uid), p.global_uid == p.patient_uid) for p in patients]
    ledger = [(r.file_no, r.patient_id, owner.get(r.patient_uid, r.patient_uid), r.branch_code, r.block_id, r.status,
               r.merged_into_patient_uid) for r in session.exec(select(L).order_by(L.id)).all()]
    aliases = [(r.patient_id, owner.get(r.patient_uid, r.patient_uid), r.alias_file_no, r.alias_kind,
                r.source_branch_code, r.is_active) for r in session.exec(select(A).order_by(A.id)).all()]
    return rows, ledger, aliases, pm.setting(session, NEXT)


def both_readings(pm, session, monkeypatch, limit=10000):
    """(result, snapshot) of the pass and of the per-patient reading, each
    on the same committed rows."""
    own = pm.cr.new_global_uid
    with monkeypatch.context() as patched:
        patched.setattr(pm.cr, "new_global_uid", lambda: own())
        plain = pm.cr.reconcile_patient_master_foundation(session, limit=limit)
        plain_rows = snapshot(pm, session)
    session.rollback()
    held = session.exec(select(pm.m.Patient)).all()
    result = pm.cr.reconcile_patient_master_foundation(session, limit=limit)
    # the patients the session holds read what was written
    in_memory = sorted((p.id, p.global_file_no, p.master_status, p.owner_branch_code, p.origin_branch_code)
                       for p in held)
    rows = snapshot(pm, session)
    assert in_memory == sorted(r[:1] + r[2:6] for r in rows[0])
    return (result, rows), (plain, plain_rows)


@st.composite
def populations(draw):
    """(patients, counter settings, limit) of a restored population: unique
    local numbers, assorted branch codes and statuses, the counter's settings
    in odd forms, a limit at, below or above the population's size."""
    numbers = draw(st.lists(st.integers(1, 10**6), min_size=1, max_size=40, unique=True))
    patients = [dict(name=f"p{n}", file_no=n, owner_branch_code=draw(st.sampled_from(CODES)),
                     origin_branch_code=draw(st.sampled_from(CODES)),
                     master_status=draw(st.sampled_from([None, "", "proposed"]))) for n in numbers]
    counter = {NEXT: draw(st.sampled_from([None, "", "abc", " 12 ", "2000000"])),
               START: draw(st.sampled_from([None, "", "1500000"]))}
    limit = draw(st.one_of(st.just(10000), st.integers(1, len(numbers) + 1)))
    return patients, counter, limit


def emptied(pm, session):
    """The patient master as an example finds it: no patients, numbers or settings."""
    session.rollback()
    for model in (pm.m.PatientFileAlias, pm.m.PatientFileNumberLedger, pm.m.Patient, pm.m.SystemSetting):
        session.execute(delete(model))
    session.commit()


# both numberings over one database, emptied before each example
@pytest.mark.parametrize("role", [("MAIN", "HQ"), ("STANDALONE", "")])
@settings(budget(ci=12, local=400), suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(population=populations())
def test_restored_population(pm, session, monkeypatch, role, population):
    patients, counter, limit = population
    pm.role(*role)
    emptied(pm, session)
    for fields in patients:
        pm.add_patient(session, **fields)
    for key, value in counter.items():
        if value is not None:
            pm.cr._set_setting(session, key, value)
    session.commit()
    ours, plain = both_readings(pm, session, monkeypatch, limit)
    assert ours == plain
    assert ours[0]["numbered"] == min(len(patients), limit)


# One row unlike a restored population's of 12 patients (the per-patient
# reading decides every patient), and the limit of the pass: the holder of a
# number is left out of the pass, so that only its number stands out.
def shared_number(pm, session, first):
    pm.legacy_local_numbers(session)
    pm.add_patient(session, file_no=first.file_no)


def held_number(pm, session, first):
    pm.add_patient(session, patient_uid="h", global_uid="h", global_file_no=first.file_no)


def ledger_row(status, branch_code, patient_uid=None):
    def add(pm, session, first):
        session.add(pm.m.PatientFileNumberLedger(file_no=first.file_no, status=status, branch_code=branch_code,
                                                 patient_uid=patient_uid))
    return add


def alias_row(pm, session, first):
    # under the source the patient's own alias would take
    source = first.origin_branch_code or first.owner_branch_code or "HQ"
    session.add(pm.m.PatientFileAlias(patient_id=None, patient_uid="x", alias_file_no=first.file_no,
                                      source_branch_code=source, is_active=False))


def patient_with(**fields):
    def add(pm, session, first):
        pm.add_patient(session, **fields)
    return add


def stored_as(value):
    """A patient whose local number SQLite keeps as written (an integer
    column holds any value there)."""
    def add(pm, session, first):
        if session.get_bind().dialect.name != "sqlite":
            pytest.skip("only SQLite keeps a non-integer in an integer column")
        p = pm.add_patient(session)
        session.execute(text(f"UPDATE patient SET file_no = {value} WHERE id = :id"), {"id": p.id})
    return add


ODD_ONES = {
    "shared local number": (shared_number, 10000),
    "number held by another patient": (held_number, 12),
    "free ledger row": (ledger_row("allocated", ""), 10000),
    "ledger row of another patient": (ledger_row("allocated", "", "someone"), 10000),
    "reserved ledger row": (ledger_row("reserved", "B2"), 10000),
    "inactive alias": (alias_row, 10000),
    "archived": (patient_with(file_no=777, is_archived=True), 10000),
    "merged": (patient_with(file_no=778, is_archived=True, master_status="merged"), 10000),
    "uid": (patient_with(file_no=779, patient_uid="u-779"), 10000),
    "blank uid": (patient_with(file_no=780, patient_uid=" "), 10000),
    "global uid only": (patient_with(file_no=781, global_uid="g-781"), 10000),
    "official number": (patient_with(file_no=782, global_file_no=9_000_000), 10000),
    "no local number": (patient_with(file_no=None), 10000),
    "zero": (patient_with(file_no=0), 10000),
    "negative": (patient_with(file_no=-4), 10000),
    "text local number": (stored_as("'abc'"), 10000),
    "fractional local number": (stored_as("12.5"), 10000),
}


@pytest.mark.parametrize("odd", list(ODD_ONES), ids=list(ODD_ONES))
def test_population_with_an_odd_patient(pm, session, monkeypatch, odd):
    pm.role("MAIN", "HQ")
    restored(pm, session, random.Random(7), 12)
    first = session.exec(select(pm.m.Patient).order_by(pm.m.Patient.id)).first()
    add, limit = ODD_ONES[odd]
    add(pm, session, first)
    session.commit()
    ours, plain = both_readings(pm, session, monkeypatch, limit)
    assert ours == plain


def test_replaced_uid_source_is_used(pm, session, monkeypatch):
    pm.role("MAIN", "HQ")
    restored(pm, session, random.Random(5), 3)
    made = iter(f"00000000-0000-4000-8000-00000000000{i}" for i in range(3))
    monkeypatch.setattr(pm.cr, "new_global_uid", lambda: next(made))
    pm.cr.reconcile_patient_master_foundation(session)
    session.expire_all()
    uids = [p.patient_uid for p in session.exec(select(pm.m.Patient).order_by(pm.m.Patient.id))]
    assert uids == [f"00000000-0000-4000-8000-00000000000{i}" for i in range(3)]


@pytest.mark.parametrize("key, held", [(START, "3000000"), (NEXT, "3000000"), (NEXT, "5")])
def test_counter_rows_the_session_holds(pm, session, key, held):
    """A counter setting the session holds is read and written through it
    (as session.get answers), even where the database row changed since."""
    pm.role("MAIN", "HQ")
    restored(pm, session, random.Random(9), 5)
    session.execute(delete(pm.m.SystemSetting))
    pm.cr._set_setting(session, key, held)
    session.flush()
    row = pm.cr._setting_row(session, key)
    session.execute(text("UPDATE systemsetting SET value = '4000000' WHERE key = :k"), {"k": key})
    pm.cr.reconcile_patient_master_foundation(session)
    top = max(p.file_no for p in session.exec(select(pm.m.Patient)))
    expected = str(max(int(held), top + 1))
    assert pm.cr._setting_row(session, key) is row
    assert pm.cr._setting_row(session, NEXT).value == expected


@pytest.mark.parametrize("official", [None, 900])
def test_patient_committed_into_an_id_gap_meanwhile_is_left_alone(pm, make_session, pg_engine, official):
    """A patient another connection commits, with an id below the pass's last
    one, while the pass waits on a row lock: the pass writes only the patients
    it read."""
    pm.role("MAIN", "HQ")
    reconciling, other = make_session(), make_session()
    for pid in (1, 2, 4, 5):
        pm.add_patient(reconciling, id=pid, name=f"p{pid}", file_no=100 + pid)
    reconciling.commit()
    other.execute(text("SELECT id FROM patient WHERE id = 1 FOR UPDATE"))
    pm.add_patient(other, id=3, name="late", file_no=103, global_file_no=official, patient_uid="kept",
                   global_uid="kept", is_archived=True, master_status="archived")
    worker = pm.Worker(lambda: pm.cr.reconcile_patient_master_foundation(reconciling))
    worker.start()
    wait_for_waiter(pg_engine)
    other.commit()
    assert worker.outcome() == {"updated": 4, "numbered": 4, "pending": 0, "conflicts": 0}
    reconciling.commit()
    assert sorted(pm.ledger(reconciling)) == [101, 102, 104, 105]
    A = pm.m.PatientFileAlias
    assert sorted(a.patient_id for a in reconciling.exec(select(A))) == [1, 2, 4, 5]
    late = reconciling.get(pm.m.Patient, 3)
    assert (late.patient_uid, late.global_file_no, late.master_status) == ("kept", official, "archived")


def test_patient_committed_into_an_id_gap_after_the_probe_is_left_alone(pm, session):
    """Another connection commits a patient into an id gap between the pass's
    probe and its writes (injected at the pass's counter read): the pass does
    not give that patient new uids (SQLite refuses the other write while the
    pass holds the write lock)."""
    pm.role("MAIN", "HQ")
    for pid in (1, 2, 4, 5):
        pm.add_patient(session, id=pid, name=f"p{pid}", file_no=100 + pid)
    session.commit()
    bind = session.get_bind()
    late = "INSERT INTO patient (id, name, file_no, patient_uid, global_uid, is_archived, revision, created_at, " \
           "updated_at) VALUES (3, 'late', 103, 'kept', 'kept', true, 0, '2024-01-01', '2024-01-01')"
    refused = []

    def commit_late_patient():
        if bind.dialect.name == "sqlite":
            import sqlite3
            other = sqlite3.connect(bind.url.database, timeout=0)
            try:
                other.execute(late)
                other.commit()
            except sqlite3.OperationalError as exc:
                refused.append(str(exc))
            finally:
                other.close()
        else:
            with bind.connect() as other:
                other.execute(text(late))
                other.commit()

    execute = session.execute

    def injected(stmt, *args, **kwargs):
        if 'FROM systemsetting WHERE "key" IN' in str(stmt):
            commit_late_patient()
        return execute(stmt, *args, **kwargs)

    session.execute = injected
    pm.cr.reconcile_patient_master_foundation(session)
    session.commit()
    row = session.execute(text("SELECT patient_uid, global_uid FROM patient WHERE id = 3")).all()
    assert row == ([] if refused else [("kept", "kept")])
    assert refused in ([], ["database is locked"]) and bool(refused) == (bind.dialect.name == "sqlite")
