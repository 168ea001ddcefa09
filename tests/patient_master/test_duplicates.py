"""The migration dry run and the stored duplicate candidates."""

import json
from datetime import date, datetime

import pytest
from sqlmodel import select


@pytest.fixture
def scorer(pm, monkeypatch):
    """Replaces the contract's scorer: records its calls, returns `result`."""
    calls = []
    state = {"result": []}

    def fake(rows, *, minimum_score):
        calls.append((rows, minimum_score))
        return list(state["result"])

    monkeypatch.setattr(pm.cr, "best_duplicate_candidates", fake)
    return calls, state


def test_dry_run_report(pm, session, scorer):
    pm.legacy_local_numbers(session)
    calls, state = scorer
    add = pm.add_patient
    p = [
        add(session, full_name="A", patient_uid="u1", file_no="10", global_file_no=500, birth_date=date(2000, 1, 2)),
        add(session, full_name="B", global_uid="u1", file_no="10", is_archived=True),
        add(session, full_name="C", patient_uid="u2", file_no="x", global_file_no=500, master_status="merged"),
        add(session, full_name="D", is_archived=True, patient_uid="u3"),
        add(session, full_name="E", patient_uid="u3", is_archived=True, file_no="0", global_file_no=-4),
        add(session, full_name="F", file_no=" 9 ", global_file_no=9),
    ]
    state["result"] = [(p[0].id, p[2].id, 80, ["same_name"])]
    report = pm.cr.patient_master_migration_dry_run(session)
    assert report == {
        "dry_run": True, "mutated": False, "patient_count": 6, "missing_patient_uid": 1,
        "missing_global_file_number": 0,
        "local_file_number_conflicts": [{"file_no": 10, "patient_ids": [p[0].id, p[1].id]}],
        "global_file_number_conflicts": [{"global_file_no": 500, "patient_ids": [p[0].id, p[2].id]}],
        "patient_uid_conflicts": [{"patient_uid": "u1", "patient_ids": [p[0].id, p[1].id]},
                                  {"patient_uid": "u3", "patient_ids": [p[3].id, p[4].id]}],
        "probable_duplicate_candidates": [{"left_patient_id": p[0].id, "right_patient_id": p[2].id, "score": 80,
                                           "reasons": ["same_name"]}],
        "safe_without_review": False,
    }
    (rows, minimum), = calls
    assert minimum == 55
    assert [r["id"] for r in rows] == [p[0].id, p[2].id, p[5].id]
    assert rows[0] == {"id": p[0].id, "full_name": "A", "phone": None, "birth_date": date(2000, 1, 2),
                       "birth_year": None, "email": None}
    assert not session.new and not session.dirty


@pytest.mark.parametrize("score, passed", [(None, 55), (0, 55), (150, 100), (-10, 1), ("70", 70)])
def test_dry_run_minimum_score(pm, session, scorer, score, passed):
    calls, _ = scorer
    report = pm.cr.patient_master_migration_dry_run(session, minimum_duplicate_score=score)
    assert calls[0][1] == passed
    assert (report["patient_count"], report["safe_without_review"]) == (0, True)


@pytest.mark.parametrize("limit, kept", [(None, 200), (0, 200), (5000, 250), (-3, 1), (7, 7)])
def test_dry_run_detail_limit(pm, session, scorer, limit, kept):
    pm.legacy_local_numbers(session)
    calls, state = scorer
    for i in range(250):
        pm.add_patient(session, full_name=f"p{i}", patient_uid=f"u{i}", file_no="1000")
    state["result"] = [(i, i + 1, 60, []) for i in range(250)]
    report = pm.cr.patient_master_migration_dry_run(session, detail_limit=limit)
    (conflict,) = report["local_file_number_conflicts"]
    assert len(conflict["patient_ids"]) == 250
    assert len(report["probable_duplicate_candidates"]) == kept
    assert report["missing_global_file_number"] == 250 and not report["safe_without_review"]


def test_dry_run_bad_entry(pm, session, scorer):
    _, state = scorer
    state["result"] = [(1, 2, 3)]
    with pytest.raises(ValueError):
        pm.cr.patient_master_migration_dry_run(session)


def test_scan_creates_and_refreshes(pm, session, scorer):
    calls, state = scorer
    C = pm.m.PatientDuplicateCandidate
    add = pm.add_patient
    a = add(session, full_name="A", master_status="approved")
    b = add(session, full_name="B", master_status="pending_number")
    add(session, full_name="C", master_status="merged")
    add(session, full_name="D", master_status="approved", is_archived=True)
    add(session, full_name="E", master_status=None)
    stamp = datetime(2020, 1, 1)
    session.add_all([C(left_patient_id=a.id, right_patient_id=b.id, score=1, status="dismissed", updated_at=stamp,
                       resolved_by_user_id=4),
                     C(left_patient_id=7, right_patient_id=3, score=1)])
    session.flush()
    state["result"] = [(a.id, b.id, 90, ["same_phone"]), (3, 7, 60, {"k": 1})]
    result = pm.cr.scan_duplicate_candidates(session, minimum_score=80)
    assert result == {"scanned": 2, "candidates": 2, "created": 1, "updated": 1}
    assert [r["id"] for r in calls[0][0]] == [a.id, b.id] and calls[0][1] == 80
    got = {(c.left_patient_id, c.right_patient_id): c for c in session.exec(select(C)).all()}
    ab = got[(a.id, b.id)]
    assert (ab.score, json.loads(ab.reasons_json), ab.status, ab.resolved_by_user_id) == (90, ["same_phone"], "dismissed", 4)
    assert ab.updated_at > stamp
    assert (got[(3, 7)].status, json.loads(got[(3, 7)].reasons_json)) == ("open", {"k": 1})
    assert (7, 3) in got
    state["result"] = [(1, 2)]
    with pytest.raises(ValueError):
        pm.cr.scan_duplicate_candidates(session)


def test_scan_with_the_contract_scorer(pm, session):
    a = pm.add_patient(session, full_name="Mona Ali", phone="01001234567", master_status="approved")
    b = pm.add_patient(session, full_name="mona  ali", phone="+201001234567", master_status="approved")
    assert pm.cr.scan_duplicate_candidates(session)["created"] == 1
    (row,) = pm.cr.list_duplicate_candidates(session)
    assert {row["left"]["id"], row["right"]["id"]} == {a.id, b.id}
    assert pm.cr.scan_duplicate_candidates(session) == {"scanned": 2, "candidates": 1, "created": 0, "updated": 1}


def test_listing(pm, session):
    C = pm.m.PatientDuplicateCandidate
    a = pm.add_patient(session, full_name="A")
    session.add_all([C(left_patient_id=a.id, right_patient_id=999, score=70, reasons_json=""),
                     C(left_patient_id=a.id, right_patient_id=a.id + 1, score=90, status="merged"),
                     C(left_patient_id=a.id, right_patient_id=a.id + 2, score=70),
                     C(left_patient_id=a.id, right_patient_id=a.id + 3, score=50, status="dismissed")])
    session.flush()
    ids = [c.id for c in session.exec(select(C).order_by(C.id)).all()]
    lst = pm.cr.list_duplicate_candidates
    rows = lst(session)
    assert [r["id"] for r in rows] == [ids[0], ids[2]]
    assert list(rows[0]) == ["id", "score", "reasons", "status", "left", "right", "created_at"]
    assert (rows[0]["reasons"], rows[0]["right"], rows[0]["left"]["id"]) == ([], None, a.id)
    assert isinstance(rows[0]["created_at"], str)
    assert [r["id"] for r in lst(session, status="")] == [ids[1], ids[0], ids[2], ids[3]]
    assert [r["id"] for r in lst(session, status="merged")] == [ids[1]]
    assert len(lst(session, status="", limit=0)) == 1 and len(lst(session, status=None, limit=-2)) == 1
    with pytest.raises(TypeError):
        lst(session, limit="5")


def test_the_scorer_reads_phone_digits_by_value(pm, session, scorer):
    """Arabic-Indic, Persian and full-width digits and bidi marks reach the scorer as the number they spell;
    the other fields as stored."""
    calls, _ = scorer
    typed = ["٠١٠٠١٢٣٤٥٦٧", "\u200f+۲۰ ۱۰۰ ۱۲۳ ۴۵۶۷\u200e", "０１００１２３４５６７", "01001234567", None, "Reception"]
    for n, phone in enumerate(typed):
        pm.add_patient(session, full_name=f"Mona Ali {n}", phone=phone, master_status="approved")
    pm.cr.scan_duplicate_candidates(session)
    rows = calls[-1][0]
    assert [r["phone"] for r in rows] == ["01001234567", "+20 100 123 4567", "01001234567", "01001234567", None,
                                          "Reception"]
    assert [r["full_name"] for r in rows] == [f"Mona Ali {n}" for n in range(len(typed))]


@pytest.mark.parametrize("left, right", [
    ("Mona Ali", "Mona\u200b Ali"),                 # a zero-width space pasted into the name
    ("علی\u200cاکبر رضا", "علیاکبر رضا"),           # a Persian name with and without its non-joiner
    ("محمد علي", "مح\u200dمد علي"),                 # a joiner inside an Arabic word
    ("Mona Ali\u202e", "\u200eMona Ali"),           # bidi marks and controls at either end
])
def test_names_reach_the_scorer_without_format_characters(pm, session, left, right):
    a = pm.add_patient(session, full_name=left, phone="01001234567", master_status="approved")
    b = pm.add_patient(session, full_name=right, phone="0100 123 4567", master_status="approved")
    assert pm.cr.scan_duplicate_candidates(session)["created"] == 1
    (row,) = pm.cr.list_duplicate_candidates(session)
    assert {row["left"]["id"], row["right"]["id"]} == {a.id, b.id} and "same_name" in row["reasons"]
    assert (row["left"]["full_name"], row["right"]["full_name"]) in ((left, right), (right, left))  # stored as typed


def test_the_contract_scorer_pairs_one_phone_in_two_scripts(pm, session):
    a = pm.add_patient(session, full_name="Mona Ali", phone="٠١٠٠١٢٣٤٥٦٧", master_status="approved")
    b = pm.add_patient(session, full_name="mona  ali", phone="+201001234567", master_status="approved")
    assert pm.cr.scan_duplicate_candidates(session)["created"] == 1
    (row,) = pm.cr.list_duplicate_candidates(session)
    assert {row["left"]["id"], row["right"]["id"]} == {a.id, b.id} and "same_phone" in row["reasons"]
