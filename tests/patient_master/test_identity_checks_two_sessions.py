"""Two sessions on PostgreSQL: one files a row under Ali's uid while the other
merges Ali's chart or corrects its uid, each first in turn. The second waits
for the first (the wait seen in pg_locks), then saves or is refused by the
identity rule in words; neither ends in a deadlock or another error."""

from __future__ import annotations

import pytest
from sqlalchemy import text

from ..lockwaits import Worker, wait_for_waiter, waiters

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


def _race(make_session, pg_engine, hold, race, then=lambda s: None):
    """`hold(holding)` in one session; `race(racing)` and its commit on a
    thread, seen waiting in pg_locks for the holder; then `then(holding)` and
    the holder's commit. Returns the racing side's outcome (as `_outcome`)."""
    holding, racing = make_session(), make_session()
    try:
        hold(holding)
        xact = holding.execute(text("SELECT txid_current()")).scalar_one()
        worker = Worker(lambda: (race(racing), racing.commit()))
        worker.start()
        wait_for_waiter(pg_engine, xact=xact)
        then(holding)
        holding.commit()
        return _outcome(worker)
    finally:
        racing.rollback()
        holding.close()
        racing.close()


def _prescriptions(pg_engine):
    with pg_engine.connect() as conn:
        return sorted(conn.execute(text("SELECT p.patient_uid, p.notes, c.patient_uid FROM prescription p "
                                        "JOIN patient c ON c.id = p.patient_id")).all())


# the chart whose rows an edit moves, and the chart they go to (by uid)
MOVES = {the_desk_merging_ali_into_sara: ("u-ali", "u-sara"), a_merge_by_sql_text: ("u-ali", "u-sara"),
         the_desk_merging_sara_into_ali: ("u-sara", "u-ali")}


def _filed_rows_end(first, edit):
    """(uid, chart's uid) of the two rows filed, once both committed: a merge
    that waited for the filing moves the rows it filed on the source"""
    ali_now = "u-ali" if edit in MOVES else "u-ali-2"
    rows = [("u-ali", ali_now), ("u-sara", "u-sara")]
    if first == "the filing first" and edit in MOVES:
        source, target = MOVES[edit]
        rows = [(uid, target if chart == source else chart) for uid, chart in rows]
    return sorted(rows)


@pytest.mark.parametrize("edit", EDITS, ids=lambda f: f.__name__.replace("_", " "))
@pytest.mark.parametrize("filing", FILINGS, ids=lambda f: f.__name__.replace("_", " "))
@pytest.mark.parametrize("first", ["the filing first", "the chart's edit first"])
def test_a_filing_and_an_edit_of_its_chart_wait_for_each_other_and_never_deadlock(
        pm, pg_engine, make_session, charts, first, filing, edit):
    """Whichever holds Ali's chart first goes on writing once the other
    waits for it: the filing files a row on Sara's chart too, the edit's
    session saves Sara's chart"""
    ali, sara = charts
    m = pm.m
    file = lambda s: (filing(s, m, ali, sara), then_a_row_on_saras_chart(s, m, ali, sara))  # noqa: E731
    change = lambda s: (edit(pm, s, m, ali, sara), then_saras_name_edited(s, m, ali, sara))  # noqa: E731
    if first == "the filing first":
        hold, race, then = (lambda s: filing(s, m, ali, sara)), change, (
            lambda s: then_a_row_on_saras_chart(s, m, ali, sara))
    else:
        hold, race, then = (lambda s: edit(pm, s, m, ali, sara)), file, (
            lambda s: then_saras_name_edited(s, m, ali, sara))
    # (a desk merge of Sara's chart into Ali's waits for the filing on
    # Ali's too: the merge takes both charts before it writes either)
    outcome = _race(make_session, pg_engine, hold, race, then)
    assert outcome == "saved"
    filed = [(uid, chart) for uid, notes, chart in _prescriptions(pg_engine) if notes == "filed"]
    assert sorted(filed) == _filed_rows_end(first, edit), filed
    with pg_engine.connect() as conn:
        assert conn.execute(text("SELECT full_name FROM patient WHERE id = :sara"), {"sara": sara}).scalar_one() == (
            "Sara, edited")


DESK_MERGES = [the_desk_merging_ali_into_sara, the_desk_merging_sara_into_ali]


@pytest.mark.parametrize("merge", DESK_MERGES, ids=lambda f: f.__name__.replace("_", " "))
@pytest.mark.parametrize("filing", FILINGS, ids=lambda f: f.__name__.replace("_", " "))
def test_the_desk_merge_waits_for_a_filing_that_holds_sara_then_files_on_ali(
        pm, pg_engine, make_session, charts, filing, merge):
    """The filing files on Sara's chart first, then on Ali's, as the desk
    merges the two either way: the merge waits for it holding neither chart,
    so its row on Ali's saves, and the merge moves both filed rows"""
    ali, sara = charts
    m = pm.m
    outcome = _race(make_session, pg_engine, lambda s: then_a_row_on_saras_chart(s, m, ali, sara),
                    lambda s: merge(pm, s, m, ali, sara), lambda s: filing(s, m, ali, sara))
    assert outcome == "saved"
    target = "u-sara" if merge == the_desk_merging_ali_into_sara else "u-ali"
    filed = [(uid, chart) for uid, notes, chart in _prescriptions(pg_engine) if notes == "filed"]
    assert sorted(filed) == [("u-ali", target), ("u-sara", target)], filed


@pytest.mark.parametrize("merge", DESK_MERGES, ids=lambda f: f.__name__.replace("_", " "))
def test_the_desk_merge_waits_for_each_chart_in_turn_holding_neither(pm, pg_engine, make_session, charts, merge):
    """One filing holds Ali's chart, another Sara's, as the desk merges the
    two: the merge waits for one of them; once it ends, the merge waits for
    the other still holding neither chart, so that filing's row on the
    first one's chart saves, and the merge moves every filed row"""
    ali, sara = charts
    m = pm.m
    on_ali, on_sara, merging = make_session(), make_session(), make_session()
    try:
        by_the_orm(on_ali, m, ali, sara)
        then_a_row_on_saras_chart(on_sara, m, ali, sara)
        xact = {s: s.execute(text("SELECT txid_current()")).scalar_one() for s in (on_ali, on_sara)}
        worker = Worker(lambda: (merge(pm, merging, m, ali, sara), merging.commit()))
        worker.start()
        wait_for_waiter(pg_engine, xact=list(xact.values()))
        with pg_engine.connect() as conn:
            first = on_ali if waiters(conn, xact=xact[on_ali]) else on_sara
        then = on_sara if first is on_ali else on_ali
        first.commit()
        wait_for_waiter(pg_engine, xact=xact[then])
        (by_sql_text if first is on_ali else then_a_row_on_saras_chart)(then, m, ali, sara)
        then.commit()
        outcome = _outcome(worker)
    finally:
        merging.rollback()
        for s in (on_ali, on_sara, merging):
            s.close()
    assert outcome == "saved"
    target = "u-sara" if merge == the_desk_merging_ali_into_sara else "u-ali"
    extra = "u-ali" if first is on_ali else "u-sara"
    filed = [(uid, chart) for uid, notes, chart in _prescriptions(pg_engine) if notes == "filed"]
    assert sorted(filed) == sorted([("u-ali", target), ("u-sara", target), (extra, target)]), filed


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
    if first == "the filing first":
        hold, race = (lambda s: filing(s, m, ali)), (lambda s: the_merge_undone_by_sql_text(s, ali))
    else:
        hold, race = (lambda s: the_merge_undone_by_sql_text(s, ali)), (lambda s: filing(s, m, ali))
    outcome = _race(make_session, pg_engine, hold, race)
    filed = [row for row in _prescriptions(pg_engine) if row[1] == "filed"]
    assert (outcome, filed) == (("saved", [("u-sara", "filed", "u-ali")]) if first == "the filing first"
                                else ("refused", [])), (outcome, filed)
