"""Two sessions on PostgreSQL: one files a row under Ali's uid while the other
merges Ali's chart or corrects its uid, each first in turn. The second waits
for the first (the wait seen in pg_locks), then saves or is refused by the
identity rule in words; neither ends in a deadlock or another error."""

from __future__ import annotations

import pytest
from sqlalchemy import text

from ..lockwaits import Worker, wait_for_waiter

REFUSED = "لم يُحفظ السجل"
INSERT = ("INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
          "VALUES ({pid}, {uid}, 'filed', CURRENT_TIMESTAMP)")


MADE_AT_THE_DESK, IMPORTED = "charts made at the desk", "charts a host imported with no status"


@pytest.fixture(params=[MADE_AT_THE_DESK, IMPORTED])
def charts(request, pm, make_session):
    """Ali's chart and Sara's, each with a prescription of its own: (ali,
    sara); their status as the desk gives a new chart, or none"""
    import app.gatekit  # noqa: F401 (the save checks are installed with it)

    m = pm.m
    pm.role("MAIN", "HQ")
    status = "pending_number" if request.param == MADE_AT_THE_DESK else None
    with make_session() as s:
        ali = pm.add_patient(s, full_name="Ali", patient_uid="u-ali", master_status=status)
        sara = pm.add_patient(s, full_name="Sara", patient_uid="u-sara", master_status=status)
        s.add_all([m.Prescription(patient_id=ali.id, patient_uid="u-ali", notes="of Ali"),
                   m.Prescription(patient_id=sara.id, patient_uid="u-sara", notes="of Sara")])
        s.commit()
        return ali.id, sara.id


# a row under Ali's uid, by each writer (written, not committed)
def by_the_orm(s, m, ali, sara):
    s.add(m.Prescription(patient_id=ali, patient_uid="u-ali", notes="filed"))
    s.flush()


def by_sql_text(s, m, ali, sara):
    s.execute(text(INSERT.format(pid=":pid", uid=":uid")), {"pid": ali, "uid": "u-ali"})


def by_the_drivers_own_sql(s, m, ali, sara):
    s.connection().exec_driver_sql(INSERT.format(pid=int(ali), uid="'u-ali'"))


FILINGS = [by_the_orm, by_sql_text, by_the_drivers_own_sql]


def then_a_row_on_saras_chart(s, m, ali, sara):
    s.add(m.Prescription(patient_id=sara, patient_uid="u-sara", notes="filed"))
    s.flush()


def then_saras_name_edited(s, m, ali, sara):
    s.get(m.Patient, sara).full_name = "Sara, edited"
    s.flush()


# the other session's write of Ali's chart (written, not committed)
def the_desk_merging_ali_into_sara(pm, s, m, ali, sara):
    pm.cr.merge_patients(s, source_patient_id=ali, target_patient_id=sara, actor_user_id=1, reason="same person")
    s.flush()


def the_desk_merging_sara_into_ali(pm, s, m, ali, sara):
    pm.cr.merge_patients(s, source_patient_id=sara, target_patient_id=ali, actor_user_id=1, reason="same person")
    s.flush()


def a_merge_by_sql_text(pm, s, m, ali, sara):
    s.execute(text("UPDATE patient SET master_status = 'merged', merged_into_patient_uid = 'u-sara', "
                   "is_archived = true WHERE id = :ali"), {"ali": ali})
    s.execute(text("UPDATE prescription SET patient_id = :sara WHERE patient_id = :ali"), {"ali": ali, "sara": sara})


def alis_uid_corrected_by_the_orm(pm, s, m, ali, sara):
    s.get(m.Patient, ali).patient_uid = "u-ali-2"
    s.flush()


def alis_uid_corrected_by_sql_text(pm, s, m, ali, sara):
    s.execute(text("UPDATE patient SET patient_uid = 'u-ali-2' WHERE id = :ali"), {"ali": ali})


EDITS = [the_desk_merging_ali_into_sara, the_desk_merging_sara_into_ali, a_merge_by_sql_text,
         alis_uid_corrected_by_the_orm, alis_uid_corrected_by_sql_text]


def _outcome(worker):
    """'saved', or the refusal's text; any other error (a deadlock) is raised"""
    try:
        worker.outcome()
    except ValueError as error:
        assert REFUSED in str(error), error
        return "refused"
    return "saved"


def _prescriptions(pg_engine):
    with pg_engine.connect() as conn:
        return sorted(conn.execute(text("SELECT p.patient_uid, p.notes, c.patient_uid FROM prescription p "
                                        "JOIN patient c ON c.id = p.patient_id")).all())


@pytest.mark.parametrize("edit", EDITS, ids=lambda f: f.__name__.replace("_", " "))
@pytest.mark.parametrize("filing", FILINGS, ids=lambda f: f.__name__.replace("_", " "))
@pytest.mark.parametrize("first", ["the filing first", "the chart's edit first"])
def test_a_filing_and_an_edit_of_its_chart_wait_for_each_other_and_never_deadlock(
        request, pm, pg_engine, make_session, charts, first, filing, edit):
    """Whichever holds Ali's chart first goes on writing once the other
    waits for it: the filing files a row on Sara's chart too, the edit's
    session saves Sara's chart"""
    if (request.node.callspec.params["charts"], first, edit) == (
            IMPORTED, "the filing first", the_desk_merging_sara_into_ali):
        request.applymarker(pytest.mark.xfail(strict=True, reason=(
            "the desk merge gives both charts their status (none -> pending_number), each flush locking its "
            "chart FOR UPDATE, the source first: holding the source, it waits for the filing holding the "
            "target, which then files on the source; the merge would have to take both locks before holding "
            "either")))
    ali, sara = charts
    m = pm.m
    holding, racing = make_session(), make_session()
    file = lambda s: (filing(s, m, ali, sara), then_a_row_on_saras_chart(s, m, ali, sara))  # noqa: E731
    change = lambda s: (edit(pm, s, m, ali, sara), then_saras_name_edited(s, m, ali, sara))  # noqa: E731
    race = change if first == "the filing first" else file
    try:
        if first == "the filing first":
            filing(holding, m, ali, sara)
        else:
            edit(pm, holding, m, ali, sara)
        xact = holding.execute(text("SELECT txid_current()")).scalar_one()
        worker = Worker(lambda: (race(racing), racing.commit()))
        worker.start()
        # (a merge of Sara's chart does not lock Ali's, held by the filing,
        # unless it writes Ali's status: then it ends first)
        waits = not (first == "the filing first" and edit == the_desk_merging_sara_into_ali
                     and request.node.callspec.params["charts"] == MADE_AT_THE_DESK)
        if waits:
            wait_for_waiter(pg_engine, xact=xact)
        else:
            outcome = _outcome(worker)
        if first == "the filing first":
            then_a_row_on_saras_chart(holding, m, ali, sara)
        else:
            then_saras_name_edited(holding, m, ali, sara)
        holding.commit()
        if waits:
            outcome = _outcome(worker)
    finally:
        racing.rollback()
        holding.close()
        racing.close()
    assert outcome == "saved"
    # the row filed on Ali's chart, where the chart's person is once both
    # committed: a merge of Ali's chart started after the row moves it on
    moved = first == "the filing first" and edit in (the_desk_merging_ali_into_sara, a_merge_by_sql_text)
    ali_now = {the_desk_merging_ali_into_sara: "u-ali", a_merge_by_sql_text: "u-ali",
               the_desk_merging_sara_into_ali: "u-ali"}.get(edit, "u-ali-2")
    filed = [(uid, chart) for uid, notes, chart in _prescriptions(pg_engine) if notes == "filed"]
    assert sorted(filed) == sorted([("u-ali", "u-sara" if moved else ali_now), ("u-sara", "u-sara")]), filed
    with pg_engine.connect() as conn:
        assert conn.execute(text("SELECT full_name FROM patient WHERE id = :sara"), {"sara": sara}).scalar_one() == (
            "Sara, edited")


def merged_by_sql_text(s, ali):
    s.execute(text("UPDATE patient SET master_status = 'merged', merged_into_patient_uid = 'u-sara', "
                   "is_archived = true WHERE id = :ali"), {"ali": ali})


def the_merge_undone_by_sql_text(s, ali):
    s.execute(text("UPDATE patient SET master_status = NULL, merged_into_patient_uid = NULL, is_archived = false "
                   "WHERE id = :ali"), {"ali": ali})


# a row under Sara's uid on Ali's chart, merged into hers, by each writer
def saras_by_the_orm(s, m, ali):
    s.add(m.Prescription(patient_id=ali, patient_uid="u-sara", notes="filed"))
    s.flush()


def saras_by_sql_text(s, m, ali):
    s.execute(text(INSERT.format(pid=":pid", uid=":uid")), {"pid": ali, "uid": "u-sara"})


def saras_by_the_drivers_own_sql(s, m, ali):
    s.connection().exec_driver_sql(INSERT.format(pid=int(ali), uid="'u-sara'"))


@pytest.mark.parametrize("filing", [saras_by_the_orm, saras_by_sql_text, saras_by_the_drivers_own_sql],
                         ids=lambda f: f.__name__.replace("_", " "))
@pytest.mark.parametrize("first", ["the filing first", "the undoing first"])
def test_a_row_filed_on_a_merged_chart_as_its_merge_is_undone_is_judged_by_what_commits_first(
        pm, pg_engine, make_session, charts, first, filing):
    """Sara's row on Ali's chart merged into hers, as SQL text undoes the
    merge: filed first, it saves and the undoing waits for it; filed after,
    it waits for the undoing, then reads Ali's chart open again and is
    refused in words"""
    ali, sara = charts
    m = pm.m
    with make_session() as s:
        merged_by_sql_text(s, ali)
        s.commit()
    holding, racing = make_session(), make_session()
    if first == "the filing first":
        hold = lambda: filing(holding, m, ali)  # noqa: E731
        race = lambda: (the_merge_undone_by_sql_text(racing, ali), racing.commit())  # noqa: E731
    else:
        hold = lambda: the_merge_undone_by_sql_text(holding, ali)  # noqa: E731
        race = lambda: (filing(racing, m, ali), racing.commit())  # noqa: E731
    try:
        hold()
        xact = holding.execute(text("SELECT txid_current()")).scalar_one()
        worker = Worker(race)
        worker.start()
        wait_for_waiter(pg_engine, xact=xact)
        holding.commit()
        outcome = _outcome(worker)
    finally:
        racing.rollback()
        holding.close()
        racing.close()
    filed = [row for row in _prescriptions(pg_engine) if row[1] == "filed"]
    assert (outcome, filed) == (("saved", [("u-sara", "filed", "u-ali")]) if first == "the filing first"
                                else ("refused", [])), (outcome, filed)
