"""Records under a chart's global uid, and merged charts in a "patients"
section, after what a clinic, a doctor's second tab, a host program or
another branch really does: a chart's global uid rewritten since, the two
charts of one global uid merged into each other, a branch's records under a
global uid two people here carry, a merge link spelt another way."""

import pytest
from sqlmodel import select

import app.models as m

from .people import restore_own_export
from .test_restore_global_uid_histories import G, W, _records_under_the_global_uid
from .test_restore_merged_duplicates import (
    KINDS, T0, U, V, _merge, _state, deleted_once_emptied, with_payments_of_deleted_charts_on_their_invoices)

G2 = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"  # a global uid given to chart 1 later


def _chart_with_records_under_its_global_uid(session):
    session.add_all([m.Patient(id=1, name="a", patient_uid=U, global_uid=G, created_at=T0, updated_at=T0),
                     m.Patient(id=2, name="v", patient_uid=V, created_at=T0, updated_at=T0)])
    session.flush()
    session.add_all([m.Prescription(id=1, patient_id=1, patient_uid=G, notes="warfarin"),
                     m.Invoice(id=1, patient_id=1, patient_uid=G, notes="crown", created_at=T0),
                     m.Prescription(id=2, patient_id=2, patient_uid=V, notes="v's")])
    session.commit()


def _global_uid_rewritten(session):
    # a host program re-registers chart 1 with the central index, which hands
    # it a new global uid; the records saved under the old one stay as saved
    chart = session.get(m.Patient, 1)
    chart.global_uid = G2
    session.commit()


def _global_uid_cleared(session):
    # a host program's form saves chart 1 with the global uid field left empty
    chart = session.get(m.Patient, 1)
    chart.global_uid = None
    session.commit()


REWRITTEN = {
    "the-central-index-gave-the-chart-a-new-global-uid": _global_uid_rewritten,
    "a-form-saved-the-chart-with-its-global-uid-empty": _global_uid_cleared,
}


@pytest.mark.parametrize("kind", ["json", "total", "prescriptions", "invoices"])
@pytest.mark.parametrize("since", sorted(REWRITTEN))
def test_records_under_a_global_uid_the_chart_no_longer_carries_come_back_on_it(
        gk, sr, session, chartroll, main_server, since, kind):
    _chart_with_records_under_its_global_uid(session)
    REWRITTEN[since](session)
    before = _state(session)

    restore_own_export(gk, sr, session, kind)
    session.commit()

    assert _state(session) == before


def _two_carriers(session):
    # a host program copied chart 1's fields into V's new chart, global uid included
    session.add_all([m.Patient(id=1, name="a", patient_uid=U, global_uid=G, created_at=T0, updated_at=T0),
                     m.Patient(id=2, name="v", patient_uid=V, global_uid=G, created_at=T0, updated_at=T0),
                     m.Patient(id=3, name="w", patient_uid=W, global_uid=W, created_at=T0, updated_at=T0)])
    session.flush()
    _records_under_the_global_uid(session)


def _copied_chart_records_respelt(session, spell):
    # another program rewrote the records of V's chart with the global uid in its own spelling
    for model in (m.Prescription, m.Invoice, m.Payment, m.Appointment):
        for row in session.exec(select(model).where(model.patient_id == 2)):
            row.patient_uid = spell(G)
    session.commit()


def _tab_saves(session, chart, rx_id=9):
    # a doctor's tab still open on `chart` saves under the global uid it showed
    session.add(m.Prescription(id=rx_id, patient_id=chart, patient_uid=G, notes="ibuprofen"))
    session.commit()


CARRIER_HISTORIES = {
    "the-desk-merged-the-second-carrier-into-the-first": lambda s: _merge(s, 2, 1),
    "the-desk-merged-the-first-carrier-into-the-second": lambda s: _merge(s, 1, 2),
    "second-into-a-third-person-then-a-tab-saves-on-the-third": lambda s: (_merge(s, 2, 3), _tab_saves(s, 3)),
    "second-into-a-third-person-then-a-tab-saves-on-the-merged-second":
        lambda s: (_merge(s, 2, 3), _tab_saves(s, 2)),
    "first-into-the-second-then-the-second-into-a-third-person": lambda s: (_merge(s, 1, 2), _merge(s, 2, 3)),
    "first-into-a-third-person-then-a-tab-saves-on-the-third": lambda s: (_merge(s, 1, 3), _tab_saves(s, 3)),
    "first-into-the-second-then-a-tab-saves-on-the-merged-first": lambda s: (_merge(s, 1, 2), _tab_saves(s, 1)),
    "the-copied-charts-records-in-braces-and-capitals":
        lambda s: _copied_chart_records_respelt(s, lambda u: "{" + u.upper() + "}"),
    "the-copied-charts-records-as-urn-then-it-merged-into-a-third-person":
        lambda s: (_copied_chart_records_respelt(s, lambda u: "urn:uuid:" + u), _merge(s, 2, 3)),
}


def _copy_fixed(session):
    # the host program notices the copied field and gives V's chart its own global uid back
    chart = session.get(m.Patient, 2)
    chart.global_uid = V
    session.commit()


def _merged_duplicate_deleted(session):
    # V's chart was W's duplicate: merged into W's chart, then the emptied archived chart deleted
    _merge(session, 2, 3)
    deleted_once_emptied(session, 2)


SECOND_CARRIER_GONE = {
    "the-host-gave-the-copied-chart-its-own-global-uid-back": _copy_fixed,
    "the-copied-chart-merged-into-a-third-person-and-deleted": _merged_duplicate_deleted,
}


@pytest.mark.parametrize("kind", ["json", "total", "prescriptions", "invoices", "payments", "appointments"])
@pytest.mark.parametrize("history", sorted(SECOND_CARRIER_GONE))
def test_records_under_a_global_uid_left_by_the_second_chart_carrying_it_stay_with_their_person(
        gk, sr, session, chartroll, main_server, history, kind):
    _two_carriers(session)
    SECOND_CARRIER_GONE[history](session)
    before = _state(session)

    restore_own_export(gk, sr, session, kind)
    session.commit()

    assert _state(session) == with_payments_of_deleted_charts_on_their_invoices(before, kind)


@pytest.mark.parametrize("kind", KINDS + ["payments"])
@pytest.mark.parametrize("history", sorted(CARRIER_HISTORIES))
def test_the_clinics_own_export_comes_back_after_the_desk_worked_on_two_charts_of_one_global_uid(
        gk, sr, session, chartroll, main_server, history, kind):
    _two_carriers(session)
    CARRIER_HISTORIES[history](session)
    before = _state(session)

    restore_own_export(gk, sr, session, kind)
    session.commit()

    assert _state(session) == before


def _spelt_chart(session, global_uid, on_records):
    session.add_all([m.Patient(id=1, name="a", patient_uid=U, global_uid=global_uid, created_at=T0, updated_at=T0),
                     m.Patient(id=2, name="v", patient_uid=V, created_at=T0, updated_at=T0)])
    session.flush()
    session.add_all([m.Prescription(id=1, patient_id=1, patient_uid=on_records, notes="warfarin"),
                     m.Invoice(id=1, patient_id=1, patient_uid=on_records, notes="crown", created_at=T0),
                     m.Prescription(id=2, patient_id=2, patient_uid=V, notes="v's")])
    session.commit()


# the chart's global uid as a host program stored it, and as the records name it
SPELLINGS = {
    "chart-in-capitals-records-in-lower-case": (G.upper(), G),
    "chart-in-braces-records-plain": ("{" + G + "}", G),
    "chart-as-urn-records-in-capitals": ("urn:uuid:" + G, G.upper()),
    "the-chart-carries-the-other-persons-patient-uid-as-its-global-uid": (V, V),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("spelling", sorted(SPELLINGS))
def test_records_under_a_global_uid_spelt_otherwise_on_the_chart_come_back_on_it(
        gk, sr, session, chartroll, main_server, spelling, kind):
    _spelt_chart(session, *SPELLINGS[spelling])
    before = _state(session)

    restore_own_export(gk, sr, session, kind)
    session.commit()

    assert _state(session) == before


KEPT_OPEN = "لم يُسترجع ملف المريض لأنه مدموج في النسخة ومفتوح في هذا الخادم؛ الدمج يُجرى من شاشة الدمج لتنتقل سجلاته: "
GV = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"  # V's global uid
# how another program's "patients" section names the survivor U's chart was merged into
SURVIVOR_SPELT = {
    "in-capitals": V.upper(),
    "in-braces": "{" + V + "}",
    "as-urn": "urn:uuid:" + V,
    "by-the-survivors-global-uid": GV,
}


@pytest.mark.parametrize("into", sorted(SURVIVOR_SPELT))
def test_a_merged_chart_naming_its_survivor_spelt_otherwise_never_closes_the_chart_open_here(
        sr, session, chartroll, into):
    session.add_all([m.Patient(id=2, name="v", patient_uid=V, global_uid=GV, created_at=T0, updated_at=T0),
                     m.Patient(id=5, name="a", patient_uid=U, created_at=T0, updated_at=T0)])
    session.flush()
    session.add(m.Prescription(id=1, patient_id=5, patient_uid=U, notes="warfarin"))
    session.commit()
    before = _state(session)
    chart = {"id": 1, "name": "a", "patient_uid": U, "master_status": "merged",
             "merged_into_patient_uid": SURVIVOR_SPELT[into], "is_archived": True,
             "created_at": "2024-03-01T09:00:00"}

    result = sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": [chart]}},
                                            "patients")
    session.commit()

    assert _state(session) == before
    assert [w for w in result["normalized"] if w.startswith(KEPT_OPEN)] == [KEPT_OPEN + "5"]


def _person(uid):
    return uid.lower().removeprefix("urn:uuid:").strip("{}") if uid else uid


# another branch's charts of U (this server holds U open at chart 3, where the branch has a merged one):
# the branch's open chart and the link of its merged chart, each as that branch's program spells U
BRANCH_SPELT = {
    "open-chart-in-capitals": (U.upper(), U),
    "merge-link-in-braces": (U, "{" + U + "}"),
    "open-chart-as-urn-merge-link-in-capitals": ("urn:uuid:" + U, U.upper()),
}


@pytest.mark.parametrize("order", [(3, 1), (1, 3)], ids=["merged-chart-first", "open-chart-first"])
@pytest.mark.parametrize("spelt", sorted(BRANCH_SPELT))
def test_a_branchs_merged_duplicate_spelt_otherwise_at_the_id_of_the_open_chart_here_leaves_it_open(
        sr, session, chartroll, spelt, order):
    session.add(m.Patient(id=3, name="a", patient_uid=U, created_at=T0, updated_at=T0))
    session.flush()
    session.add(m.Prescription(id=1, patient_id=3, patient_uid=U, notes="warfarin"))
    session.commit()
    open_uid, link = BRANCH_SPELT[spelt]
    rows = {3: {"id": 3, "name": "a again", "patient_uid": U, "master_status": "merged",
                "merged_into_patient_uid": link, "is_archived": True, "created_at": "2024-03-01T09:00:00"},
            1: {"id": 1, "name": "a", "patient_uid": open_uid, "created_at": "2024-03-01T09:00:00"}}

    sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": [rows[i] for i in order]}},
                                   "patients")
    session.commit()

    after = _state(session)
    uid, status, into, archived = after["charts"][3]  # the branch's spelling may come in: the person stays
    assert (_person(uid), status, into, archived) == (U, None, None, False)
    assert after["rx"] == [(1, 3, "warfarin")]
    assert [i for i, c in after["charts"].items() if _person(c[0]) == U and c[1] is None] == [3]


# another branch knows chart 5's person by chart 5's global uid: its merged chart of them (document id 1)
# led to the survivor it names, or was joined into their own chart there (document id 3, open there)
BY_GLOBAL_UID = {
    "merged-into-another-person": ([{"id": 1, "name": "a", "patient_uid": G, "master_status": "merged",
                                     "merged_into_patient_uid": V, "is_archived": True}], True),
    "joined-into-their-chart-open-there": ([{"id": 1, "name": "a", "patient_uid": G, "master_status": "merged",
                                             "merged_into_patient_uid": G, "is_archived": True},
                                            {"id": 3, "name": "a", "patient_uid": G}], False),
}


@pytest.mark.parametrize("form", sorted(BY_GLOBAL_UID))
def test_a_branchs_merged_chart_naming_the_person_by_their_global_uid_never_closes_their_chart_here(
        sr, session, chartroll, form):
    session.add_all([m.Patient(id=2, name="v", patient_uid=V, created_at=T0, updated_at=T0),
                     m.Patient(id=5, name="a", patient_uid=U, global_uid=G, created_at=T0, updated_at=T0)])
    session.flush()
    session.add(m.Prescription(id=1, patient_id=5, patient_uid=U, notes="warfarin"))
    session.commit()
    before = _state(session)
    charts, named = BY_GLOBAL_UID[form]
    for chart in charts:
        chart["created_at"] = "2024-03-01T09:00:00"

    result = sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": charts}},
                                            "patients")
    session.commit()

    after = _state(session)
    assert after["charts"][5] == before["charts"][5] and after["charts"][2] == before["charts"][2]
    assert after["rx"] == before["rx"]
    # no chart of the person merged elsewhere comes in beside their open chart
    assert not [c for i, c in after["charts"].items() if i not in (2, 5) and c[1] == "merged" and c[2] == V]
    if named:
        assert [w for w in result["normalized"] if w.startswith(KEPT_OPEN)] == [KEPT_OPEN + "5"]


@pytest.mark.parametrize("kind", ["json", "total", "prescriptions", "invoices"])
def test_records_under_a_global_uid_that_was_another_persons_uid_stay_on_their_chart_once_it_is_corrected(
        gk, sr, session, chartroll, main_server, kind):
    _spelt_chart(session, V, V)
    chart = session.get(m.Patient, 1)
    chart.global_uid = G
    session.commit()
    before = _state(session)

    restore_own_export(gk, sr, session, kind)
    session.commit()

    assert _state(session) == before
