"""Reconciliation of restored patients (no uids, no official numbers): the
pass against the per-patient reading of the same rows, over generated
populations. The per-patient reading is what the pass does when the uid
source is not the module's own."""

import random
import uuid

import pytest
from sqlalchemy import delete, text
from sqlmodel import select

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


@pytest.mark.parametrize("seed, size, limit", [(1, 40, 10000), (2, 25, 10), (3, 1, 1), (4, 60, 59)])
@pytest.mark.parametrize("role", [("MAIN", "HQ"), ("STANDALONE", "")])
def test_restored_population(pm, session, monkeypatch, seed, size, limit, role):
    pm.role(*role)
    restored(pm, session, random.Random(seed), size)
    ours, plain = both_readings(pm, session, monkeypatch, limit)
    assert ours == plain
    assert ours[0]["numbered"] == min(size, limit)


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
