"""Reconciliation of a mixed population: patients in every state, read back
from the database after the pass."""

import pytest

NEXT = "enterprise.v14.file_number.next"


def populate(pm, session):
    """Patients in id order, keyed by a short name."""
    pm.legacy_local_numbers(session)
    L = pm.m.PatientFileNumberLedger
    A = pm.m.PatientFileAlias
    session.add_all([
        L(file_no=20, branch_code="B2", status="reserved"),
        L(file_no=21, patient_uid="stranger", status="allocated"),
        L(file_no=22, branch_code="", status="allocated"),
        L(file_no=7000, patient_uid="num-a", status="allocated", branch_code="HQ"),
        L(file_no=7002, status="merged"),
    ])
    def add(session, **fields):
        uid = fields.get("patient_uid")
        if uid and uid.strip():
            fields.setdefault("global_uid", uid)
        return pm.add_patient(session, **fields)

    p = {}
    p["blank_uids"] = add(session, file_no="10")
    p["uid_from_global"] = add(session, file_no="11", patient_uid=" ", global_uid="g-11")
    p["twin_a"] = add(session, file_no="12", patient_uid="t-a")
    p["twin_b"] = add(session, file_no="12", patient_uid="t-b", is_archived=True)
    p["reserved"] = add(session, file_no="20")
    p["stranger"] = add(session, file_no="21")
    p["free_row"] = add(session, file_no="22", patient_uid="fr")
    p["own_row"] = add(session, file_no="23", patient_uid="own")
    p["num_a"] = add(session, file_no="30", patient_uid="num-a", global_file_no=7000, master_status="")
    p["num_b"] = add(session, file_no="31", patient_uid="num-b", global_file_no=7001, master_status="proposed")
    p["merged_row"] = add(session, file_no="32", patient_uid="mr", global_file_no=7002)
    p["merged"] = add(session, file_no="33", patient_uid="m", is_archived=True, master_status="merged")
    p["archived"] = add(session, file_no="34", patient_uid="ar", global_uid="ar", is_archived=True)
    p["text_no"] = add(session, file_no="abc", patient_uid="tx")
    p["no_number"] = add(session, file_no=None, patient_uid="nn")
    p["holds_40"] = add(session, file_no="41", patient_uid="h40", global_file_no=40)
    p["wants_40"] = add(session, file_no="40", patient_uid="w40")
    p["late_dup"] = add(session, file_no="7003", patient_uid="ld")
    p["alias_taken"] = add(session, file_no="50", patient_uid="at")
    p["alias_own"] = add(session, file_no="51", patient_uid="ao")
    session.add(L(file_no=23, patient_id=p["own_row"].id, status="reserved", branch_code="B2"))
    session.add(A(patient_id=p["blank_uids"].id, patient_uid="x", alias_file_no=50, source_branch_code="HQ"))
    session.add(A(patient_id=None, patient_uid="ao", alias_file_no=51, source_branch_code="HQ", is_active=False))
    session.flush()
    return p


# (name, official number, status) after the pass on MAIN "HQ"
MAIN_EXPECTED = {
    "blank_uids": (10, "approved"),
    "uid_from_global": (11, "approved"),
    "twin_a": (None, "pending_number"),
    "twin_b": (None, "archived"),
    "reserved": (None, "pending_number"),
    "stranger": (None, "pending_number"),
    "free_row": (22, "approved"),
    "own_row": (23, "approved"),
    "num_a": (7000, "approved"),
    "num_b": (7001, "proposed"),
    "merged_row": (7002, "approved"),
    "merged": (None, "merged"),
    "archived": (None, "archived"),
    "text_no": (7003, "approved"),
    "no_number": (7004, "approved"),
    "holds_40": (40, "approved"),
    "wants_40": (None, "pending_number"),
    "late_dup": (None, "pending_number"),
    "alias_taken": (50, "approved"),
    "alias_own": (51, "approved"),
}


def snapshot(pm, session, p):
    """Patients, ledger and aliases as plain values, read from the database."""
    session.expire_all()
    ids = {v.id: k for k, v in p.items()}
    patients = {k: (v.global_file_no, v.master_status, v.patient_uid, v.global_uid, v.owner_branch_code,
                    v.origin_branch_code) for k, v in p.items()}
    from sqlmodel import select

    ledger = {r.file_no: (r.status, r.branch_code, ids.get(r.patient_id), r.patient_uid)
              for r in session.exec(select(pm.m.PatientFileNumberLedger)).all()}
    aliases = sorted((r.source_branch_code, r.alias_file_no, ids.get(r.patient_id), r.patient_uid, r.is_active)
                     for r in session.exec(select(pm.m.PatientFileAlias)).all())
    return patients, ledger, aliases


def test_mixed_population_on_main(pm, session):
    pm.role("MAIN", "HQ")
    p = populate(pm, session)
    before = {k: v.updated_at for k, v in p.items()}
    result = pm.cr.reconcile_patient_master_foundation(session)
    assert result == {"updated": 13, "numbered": 8, "pending": 5, "conflicts": 5}
    in_memory = {k: (v.global_file_no, v.master_status, v.patient_uid) for k, v in p.items()}
    patients, ledger, aliases = snapshot(pm, session, p)
    # the objects in the session hold what the database holds
    assert {k: v[:3] for k, v in patients.items()} == in_memory
    assert {k: v[:2] for k, v in patients.items()} == MAIN_EXPECTED
    for name, (_, _, uid, guid, owner, origin) in patients.items():
        assert uid and guid, name
        assert (owner, origin) == ("HQ", "HQ"), name
    assert patients["uid_from_global"][2:4] == ("g-11", "g-11")
    assert patients["blank_uids"][2] == patients["blank_uids"][3]
    stamped = {k for k, v in p.items() if v.updated_at != before[k]}
    assert stamped == {"blank_uids", "uid_from_global", "twin_a", "reserved", "stranger", "free_row", "own_row",
                       "text_no", "no_number", "wants_40", "late_dup", "alias_taken", "alias_own"}
    assert pm.setting(session, NEXT) == "7005"
    uid = {k: v[2] for k, v in patients.items()}
    assert ledger == {
        10: ("allocated", "HQ", "blank_uids", uid["blank_uids"]),
        11: ("allocated", "HQ", "uid_from_global", "g-11"),
        20: ("reserved", "B2", None, None),
        21: ("allocated", "", None, "stranger"),
        22: ("allocated", "HQ", "free_row", "fr"),
        23: ("allocated", "B2", "own_row", "own"),
        40: ("allocated", "HQ", "holds_40", "h40"),
        50: ("allocated", "HQ", "alias_taken", "at"),
        51: ("allocated", "HQ", "alias_own", "ao"),
        7000: ("allocated", "HQ", "num_a", "num-a"),
        7001: ("allocated", "HQ", "num_b", "num-b"),
        7002: ("merged", "HQ", "merged_row", "mr"),
        7003: ("allocated", "HQ", "text_no", "tx"),
        7004: ("allocated", "HQ", "no_number", "nn"),
    }
    expected_aliases = [("HQ", n, k, uid[k], True) for k, n in [
        ("blank_uids", 10), ("uid_from_global", 11), ("twin_a", 12), ("twin_b", 12), ("reserved", 20),
        ("stranger", 21), ("free_row", 22), ("own_row", 23), ("num_a", 30), ("num_b", 31), ("merged_row", 32),
        ("merged", 33), ("archived", 34), ("wants_40", 40), ("holds_40", 41), ("alias_own", 51),
        ("late_dup", 7003)]]
    # 12: the archived twin's alias stays with the first; 50 stays with its holder
    expected_aliases = [a for a in expected_aliases if a[2] != "twin_b"]
    expected_aliases.append(("HQ", 50, "blank_uids", "x", True))
    assert aliases == sorted(expected_aliases)
    # a second pass changes no number and counts only the waiting patients
    assert pm.cr.reconcile_patient_master_foundation(session) == {
        "updated": 5, "numbered": 0, "pending": 5, "conflicts": 5}
    assert {k: v[:2] for k, v in snapshot(pm, session, p)[0].items()} == MAIN_EXPECTED


@pytest.mark.parametrize("blocks, numbers", [
    # lowest range first; an exhausted block and another branch's block are skipped
    ([("B1", 900, 901, 900, "active"), ("B1", 800, 800, 800, "active"), ("B1", 700, 710, 700, "exhausted"),
      ("B2", 600, 610, 600, "active")], [800, 900, 901, None]),
    ([], [None, None, None, None]),
])
def test_branch_population(pm, session, blocks, numbers):
    pm.role("BRANCH", "B1")
    made = []
    for code, start, end, nxt, status in blocks:
        b = pm.m.PatientFileNumberBlock(branch_code=code, block_start=start, block_end=end, next_number=nxt,
                                        status=status)
        session.add(b)
        session.flush()
        made.append(b)
        session.add(pm.m.PatientFileNumberLedger(file_no=start, branch_code=code, block_id=b.id, status="reserved"))
    done = pm.add_patient(session, file_no="1", patient_uid="d", global_uid="d", global_file_no=5)
    waiting = [pm.add_patient(session, file_no=n) for n in (2, 3, 4, 5)]
    result = pm.cr.reconcile_patient_master_foundation(session)
    given = sum(n is not None for n in numbers)
    assert result == {"updated": 4, "numbered": given, "pending": 4 - given, "conflicts": 0}
    session.expire_all()
    assert [w.global_file_no for w in waiting] == numbers
    assert done.global_file_no == 5
    ledger = pm.ledger(session)
    by_start = {b.block_start: b for b in made}
    for w, n in zip(waiting, numbers):
        if n is None:
            assert w.master_status == "pending_number"
            continue
        block = next(b for b in made if b.block_start <= n <= b.block_end)
        # a reserved row keeps its block; a new row takes the allocating block
        assert ledger[n] == ("allocated", "B1", w.id, block.id)
    assert ledger[5] == ("allocated", "B1", done.id, None)
    if blocks:
        assert (by_start[800].status, by_start[800].next_number) == ("exhausted", 801)
        assert by_start[800].exhausted_at is not None
        assert (by_start[900].status, by_start[900].next_number) == ("exhausted", 902)
        assert by_start[600].next_number == 600 and by_start[700].next_number == 700
