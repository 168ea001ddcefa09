"""A chart merged at the desk beside its person's open chart, in the forms a
clinic's own history gives it: a doctor's second tab still on the merged
chart, a chart merged into another person, merges in a chain, another
program's document without ids."""

import json

import pytest
from sqlmodel import select

import app.models as m

from .people import restore_own_export
from .test_restore_merged_duplicates import KINDS, T0, U, V, _merge, _registered_twice, _state


def _restore_own_export(gk, sr, session, kind):
    restore_own_export(gk, sr, session, kind)
    session.commit()


def _second_tab(session):
    # a doctor's tab opened on chart 3 before the merge saves after it
    session.add(m.Prescription(id=9, patient_id=3, patient_uid=U, notes="ibuprofen"))
    session.commit()


def _paid_and_linked(session):
    # the duplicate's invoice was paid and the duplicate linked to V before the merge
    session.add_all([m.Payment(id=1, invoice_id=1, patient_id=3, patient_uid=U, amount=5.0, note="cash", created_at=T0),
                     m.PatientFamilyLink(left_patient_id=2, right_patient_id=3, relation="sibling")])
    session.commit()


def _in_capitals(session):
    # the duplicate was registered by a program writing uids in capitals
    for model in (m.Patient, m.Prescription, m.Invoice):
        for row in session.exec(select(model).where(model.patient_uid == U)):
            if (row.id if model is m.Patient else row.patient_id) == 3:
                row.patient_uid = U.upper()
    session.commit()


def _second_tab_books_and_bills(session):
    # the tab on chart 3 books a visit and takes a payment after the merge
    session.add_all([m.Appointment(id=7, patient_id=3, patient_uid=U, notes="late visit", start_at=T0, created_at=T0),
                     m.Payment(id=8, invoice_id=1, patient_id=3, patient_uid=U, amount=2.0, note="card",
                               created_at=T0)])
    session.commit()


# each history ends with the clinic's own export restored: nothing changes
HISTORIES = {
    "second-into-first-then-a-tab-saves-on-the-merged-chart": lambda s: (_merge(s, 3, 1), _second_tab(s)),
    "first-into-another-person": lambda s: _merge(s, 1, 2),
    "paid-and-linked-then-second-into-first": lambda s: (_paid_and_linked(s), _merge(s, 3, 1)),
    "paid-and-linked-then-first-into-second": lambda s: (_paid_and_linked(s), _merge(s, 1, 3)),
    "second-in-capitals-then-into-first": lambda s: (_in_capitals(s), _merge(s, 3, 1)),
    "second-into-first-then-a-tab-books-and-bills-on-it": lambda s: (_merge(s, 3, 1), _second_tab_books_and_bills(s)),
    "second-into-first-then-first-into-another-person": lambda s: (_merge(s, 3, 1), _merge(s, 1, 2)),
    "first-into-second-then-second-into-another-person": lambda s: (_merge(s, 1, 3), _merge(s, 3, 2)),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("history", sorted(HISTORIES))
def test_the_clinics_own_export_comes_back_after_the_desk_merged_a_duplicate(
        gk, sr, session, chartroll, main_server, history, kind):
    _registered_twice(session)
    HISTORIES[history](session)
    before = _state(session)

    _restore_own_export(gk, sr, session, kind)

    assert _state(session) == before


@pytest.mark.parametrize("open_id", [None, 1], ids=["no-chart-has-an-id", "only-the-open-chart-has-an-id"])
def test_a_document_without_ids_restored_twice_adds_no_second_merged_chart(sr, session, chartroll, open_id):
    session.add(m.Patient(id=5, name="a", patient_uid=U, created_at=T0, updated_at=T0))
    session.flush()
    session.add(m.Prescription(id=1, patient_id=5, patient_uid=U, notes="warfarin"))
    session.commit()
    charts = [{"id": open_id, "name": "a", "patient_uid": U, "created_at": "2024-03-01T09:00:00"},
              {"name": "a again", "patient_uid": U, "master_status": "merged", "merged_into_patient_uid": U,
               "is_archived": True, "created_at": "2024-03-01T09:00:00"}]
    doc = {"section": "patients", "tables": {"patients": charts}}

    sr.restore_partial_json_backup(session, json.loads(json.dumps(doc)), "patients")
    session.commit()
    once = _state(session)
    sr.restore_partial_json_backup(session, json.loads(json.dumps(doc)), "patients")
    session.commit()

    assert _state(session) == once


def _respelt(value, how):
    if isinstance(value, dict):
        return {k: (_SPELL[how](v) if k in ("patient_uid", "merged_into_patient_uid") and isinstance(v, str) and v
                    else _respelt(v, how)) for k, v in value.items()}
    if isinstance(value, list):
        return [_respelt(v, how) for v in value]
    return value


_SPELL = {"upper": str.upper, "braces": lambda u: "{" + u.upper() + "}", "urn": lambda u: "urn:uuid:" + u}


def _person(uid):
    return uid.lower().removeprefix("urn:uuid:").strip("{}") if uid else uid


def _people_state(session):
    state = _state(session)
    state["charts"] = {k: (_person(u), st, _person(into), arch) for k, (u, st, into, arch) in state["charts"].items()}
    return state


@pytest.mark.parametrize("how", sorted(_SPELL))
@pytest.mark.parametrize("kind", ["json", "patients", "prescriptions"])
@pytest.mark.parametrize("history", sorted(HISTORIES))
def test_the_clinics_own_export_respelt_by_another_program_comes_back(
        gk, sr, session, chartroll, main_server, history, kind, how):
    _registered_twice(session)
    HISTORIES[history](session)
    before = _people_state(session)
    if kind == "json":
        gk._restore_json_backup(session, _respelt(sr.build_json_backup_payload(session), how))
    else:
        sr.restore_partial_json_backup(session, _respelt(sr.build_partial_json_backup_payload(session, kind), how),
                                       kind)
    session.commit()

    assert _people_state(session) == before


W = "0b9e3c4d-5a6f-4e7d-8c9b-1a2b3c4d5e6f"
# what this server holds at chart 3: another person, open or merged into chart 2
HELD_AT_3 = {"another-person-open": (None, None), "another-person-merged": ("merged", V)}


@pytest.mark.parametrize("held", sorted(HELD_AT_3))
def test_another_clinics_merged_chart_never_lands_on_a_chart_of_another_person(sr, session, chartroll, held):
    status, into = HELD_AT_3[held]
    session.add_all([m.Patient(id=2, name="v", patient_uid=V, created_at=T0, updated_at=T0),
                     m.Patient(id=3, name="w", patient_uid=W, master_status=status, merged_into_patient_uid=into,
                               is_archived=bool(status), created_at=T0, updated_at=T0)])
    session.flush()
    session.add(m.Prescription(id=1, patient_id=3 if status is None else 2, patient_uid=W, notes="warfarin"))
    session.commit()
    before = _state(session)
    charts = [{"id": 1, "name": "a", "patient_uid": U, "created_at": "2024-03-01T09:00:00"},
              {"id": 3, "name": "a again", "patient_uid": U, "master_status": "merged",
               "merged_into_patient_uid": U, "is_archived": True, "created_at": "2024-03-01T09:00:00"}]

    sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": charts}}, "patients")
    session.commit()

    after = _state(session)
    assert after["rx"] == before["rx"]
    assert after["charts"][2] == before["charts"][2]
    assert after["charts"][3] == before["charts"][3]
    assert after["charts"][1] == (U, None, None, False)  # the person's open chart comes in


# charts of U, every one merged into V: another clinic's (merged at its desk),
# or this server's own chart as a copy marks it (a desk merge moves the
# chart's records, a restore cannot)
KEPT_OPEN = "لم يُسترجع ملف المريض لأنه مدموج في النسخة ومفتوح في هذا الخادم؛ الدمج يُجرى من شاشة الدمج لتنتقل سجلاته: "
MERGED_ONLY = {"one-merged-chart": [1], "two-merged-charts": [1, 3], "the-open-charts-own-id": [5]}


@pytest.mark.parametrize("shape", sorted(MERGED_ONLY))
def test_a_patients_section_marking_a_persons_charts_merged_never_closes_an_open_chart_here(sr, session, chartroll, shape):
    session.add_all([m.Patient(id=2, name="v", patient_uid=V, created_at=T0, updated_at=T0),
                     m.Patient(id=5, name="a", patient_uid=U, created_at=T0, updated_at=T0)])
    session.flush()
    session.add(m.Prescription(id=1, patient_id=5, patient_uid=U, notes="warfarin"))
    session.commit()
    charts = [{"id": i, "name": "a", "patient_uid": U, "master_status": "merged", "merged_into_patient_uid": V,
               "is_archived": True, "created_at": "2024-03-01T09:00:00"} for i in MERGED_ONLY[shape]]

    result = sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": charts}},
                                            "patients")
    session.commit()

    after = _state(session)
    assert after["charts"][5] == (U, None, None, False)
    assert after["charts"][2] == (V, None, None, False)
    assert after["rx"] == [(1, 5, "warfarin")]
    # named by the chart open here that a desk merge would close
    assert [w for w in result["normalized"] if w.startswith(KEPT_OPEN)] == [KEPT_OPEN + "5"]


# another clinic's charts of U, none of them open there: every one merged into V, or one joined into the
# other and that one into V (document id -> where it was merged)
ALL_MERGED_ELSEWHERE = {"both-into-another-person": {1: V, 3: V}, "joined-then-into-another-person": {1: V, 3: U}}


@pytest.mark.parametrize("shape", sorted(ALL_MERGED_ELSEWHERE))
def test_a_patients_section_merging_a_person_open_here_adds_no_chart_leading_elsewhere(sr, session, chartroll, shape):
    # U's chart 5 is open here: no chart of U merged into V comes in beside it, or a search for U would
    # bring V's chart up, and U's records would have two survivors once the desk merges chart 5
    import app.services.chartroll as desk  # the stand-in's resolution is the real one; search is not stood in

    session.add_all([m.Patient(id=2, name="v", full_name="v", patient_uid=V, created_at=T0, updated_at=T0),
                     m.Patient(id=5, name="a", full_name="a", patient_uid=U, created_at=T0, updated_at=T0)])
    session.commit()
    before = _state(session)
    charts = [{"id": i, "name": "a", "full_name": "a", "patient_uid": U, "master_status": "merged",
               "merged_into_patient_uid": into, "is_archived": True, "created_at": "2024-03-01T09:00:00"}
              for i, into in ALL_MERGED_ELSEWHERE[shape].items()]

    result = sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": charts}},
                                            "patients")
    session.commit()

    assert _state(session) == before
    assert [p.id for p in desk.institutional_search(session, U)] == [5]
    assert [w for w in result["normalized"] if w.startswith(KEPT_OPEN)] == [KEPT_OPEN + "5"]


OTHER_PERSON = "لم يُسترجع المريض لأن رقمه يخص مريضًا آخر في هذا الخادم: "
SAME_UID_OTHER = "لم يُسترجع المريض لأن معرّفه الموحد يخص شخصًا آخر في هذا الخادم (رقم ملف رسمي آخر، أو اسم وتاريخ ميلاد آخران): "
# another clinic's chart of U merged into V, left out: what this server holds, the document chart's id and
# number, and the warning it gets. Its words are what the clinic acts on: one sending it to the merge screen
# must name the chart open here that the merge would close, never a chart of another person
LEFT_OUT_MERGED = {
    # chart 5 here is W: the chart is left out as another person's id, not as a chart to merge here
    "its-id-holds-another-person": ([(5, "w", W, None)], 5, None, OTHER_PERSON + "5"),
    # U here is another person (another official number): nothing here is theirs to merge
    "its-uid-held-here-by-another-person": ([(5, "a", U, 1500)], 7, 2700, SAME_UID_OTHER + "7"),
    # it lands by its uid on chart 5; chart 1 here is W, whom a merge of "1" would close
    "lands-by-uid-while-its-id-holds-another-person": ([(1, "w", W, None), (5, "a", U, None)], 1, None,
                                                       KEPT_OPEN + "5"),
}


@pytest.mark.parametrize("form", sorted(LEFT_OUT_MERGED))
def test_a_merged_chart_left_out_is_named_for_why_and_by_the_chart_here(sr, session, chartroll, form):
    held, doc_id, number, warning = LEFT_OUT_MERGED[form]
    session.add(m.Patient(id=2, name="v", patient_uid=V, created_at=T0, updated_at=T0))
    session.add_all([m.Patient(id=i, name=name, full_name=name, patient_uid=uid, global_file_no=no, created_at=T0,
                               updated_at=T0) for i, name, uid, no in held])
    session.commit()
    before = _state(session)
    chart = {"id": doc_id, "name": "a", "patient_uid": U, "global_file_no": number, "master_status": "merged",
             "merged_into_patient_uid": V, "is_archived": True, "created_at": "2024-03-01T09:00:00"}

    result = sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": [chart]}},
                                            "patients")
    session.commit()

    assert _state(session) == before
    assert [w for w in result["normalized"] if w.startswith((KEPT_OPEN, OTHER_PERSON, SAME_UID_OTHER))] == [warning]


@pytest.mark.parametrize("order", [(3, 1), (1, 3)], ids=["merged-chart-first", "open-chart-first"])
def test_another_clinics_merged_duplicate_at_the_id_of_this_servers_open_chart_leaves_it_open(
        sr, session, chartroll, order):
    session.add(m.Patient(id=3, name="a", patient_uid=U, created_at=T0, updated_at=T0))
    session.flush()
    session.add(m.Prescription(id=1, patient_id=3, patient_uid=U, notes="warfarin"))
    session.commit()
    rows = {3: {"id": 3, "name": "a again", "patient_uid": U, "master_status": "merged", "merged_into_patient_uid": U,
                "is_archived": True, "created_at": "2024-03-01T09:00:00"},
            1: {"id": 1, "name": "a", "patient_uid": U, "created_at": "2024-03-01T09:00:00"}}

    sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": [rows[i] for i in order]}},
                                   "patients")
    session.commit()

    after = _state(session)
    assert after["charts"][3] == (U, None, None, False)
    assert after["rx"] == [(1, 3, "warfarin")]
    assert [c for c in after["charts"].values() if c[0] == U and c[1] is None] == [(U, None, None, False)]


def test_an_export_merging_the_duplicate_elsewhere_keeps_this_servers_merge_link(sr, session, chartroll, main_server):
    # the desk here merged the duplicate into V; the patients section comes from a copy where it went into
    # the person's first chart
    _registered_twice(session)
    _merge(session, 3, 1)
    doc = sr.build_partial_json_backup_payload(session, "patients")
    session.rollback()
    chart = session.get(m.Patient, 3)
    chart.merged_into_patient_uid = V
    session.commit()
    before = _state(session)

    sr.restore_partial_json_backup(session, doc, "patients")
    session.commit()

    assert _state(session) == before
