"""The database's refusal of a row under another living person's uid, read
where the save check reads it and at what it costs: a flush that removes the
chart holding the uid while it files the row is judged as the save check
judges it, after the flush; an ordinary chart write costs the same however
many charts the clinic holds."""

from __future__ import annotations

import pytest
from sqlalchemy import text

import app.models as m

from .test_restore_ids_given_away_held_by_the_database import COLUMNS, PEOPLE, T0, U3, clinic, rx
from .test_restore_ids_given_away_read_as_the_save_check import _save_check_refuses

EMPTY_CHART = 6  # a chart opened by mistake under Ali's uid, nothing filed on it


@pytest.fixture
def charts(make_session):
    s = make_session()
    clinic(s, PEOPLE)
    s.close()


# SQLite judges each row as it is written, before the flush's deletion of the
# chart holding the uid: its triggers cannot wait for the commit
AT_ONCE_ON_SQLITE = pytest.param("sqlite", marks=pytest.mark.xfail(
    strict=True, reason="SQLite's triggers judge a row as it is written, before the flush's deletion of the chart "
                        "holding the uid: they cannot wait for the commit"))


@pytest.mark.parametrize("db_url", [AT_ONCE_ON_SQLITE, "postgresql"], indirect=True)
def test_a_flush_removing_the_charts_holder_of_the_uid_files_the_row(charts, make_session):
    """Ali's only chart is removed in the very flush that files his uid on
    Sara's chart (the unit of work inserts the row before it deletes the
    chart): once the flush is written no chart holds the uid, which names no
    one, and the save check lets it in; the database must not refuse it
    halfway through."""
    with make_session() as s:
        s.add(m.Patient(id=EMPTY_CHART, name="p6", patient_uid="u-ali-dup", created_at=T0, updated_at=T0))
        s.commit()
    with make_session() as s:
        chart = s.get(m.Patient, EMPTY_CHART)  # (loaded first: no autoflush files the row before the deletion)
        s.add(m.Prescription(patient_id=2, patient_uid="u-ali-dup", notes="typed under the duplicate", created_at=T0))
        s.delete(chart)
        s.commit()
    assert (2, "u-ali-dup") in rx(make_session)
    assert not _save_check_refuses(make_session, 2, "u-ali-dup")  # no chart holds it now


# ---- the cost of an ordinary write

def _more_charts(make_session, count):
    with make_session() as s:
        s.execute(text("INSERT INTO patient (id, name, patient_uid, global_uid, master_status, "
                       "merged_into_patient_uid, created_at, updated_at, is_archived) "
                       "VALUES (:i, :n, :u, :g, :st, :into, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, :a)"),
                  [{"i": i, "n": f"p{i}", "u": f"u-{i}", "g": f"g-{i}", "st": "merged" if i % 3 == 0 else None,
                    "into": f"u-{i + 1}" if i % 3 == 0 else None, "a": i % 3 == 0} for i in range(10, 10 + count)])
        s.commit()


# the rows of ordinary work: under the chart's own uid, its global uid, the
# uid of a chart merged into it
ROWS = {"its own uid": (11, "u-11"), "its global uid": (11, "g-11"), "a merged chart's uid": (13, "u-12")}


def _sqlite_steps(engine, pid, uid):
    raw = engine.raw_connection()
    steps = [0]

    def count():
        steps[0] += 1
        return 0

    try:
        raw.driver_connection.set_progress_handler(count, 1)
        raw.cursor().execute(f"INSERT INTO prescription {COLUMNS} VALUES (?, ?, 'x', CURRENT_TIMESTAMP)", (pid, uid))
        raw.driver_connection.set_progress_handler(None, 1)
    finally:
        raw.rollback()
        raw.close()
    return steps[0]


def _pg_patient_reads(engine, pid, uid):
    """Rows of the patient table a write read by scanning it whole, in the
    write's own transaction (pg_stat_xact_user_tables)."""
    raw = engine.raw_connection()
    try:
        cur = raw.cursor()
        cur.execute("ANALYZE patient")
        cur.execute("SELECT seq_tup_read FROM pg_stat_xact_user_tables WHERE relname = 'patient'")
        before = cur.fetchone()[0]
        cur.execute(f"INSERT INTO prescription {COLUMNS} VALUES (%s, %s, 'x', CURRENT_TIMESTAMP)", (pid, uid))
        cur.execute("SELECT seq_tup_read FROM pg_stat_xact_user_tables WHERE relname = 'patient'")
        return cur.fetchone()[0] - before
    finally:
        raw.rollback()
        raw.close()


@pytest.mark.parametrize("row", list(ROWS))
def test_an_ordinary_write_costs_the_same_however_many_charts(charts, engine, make_session, row):
    pid, uid = ROWS[row]
    _more_charts(make_session, 30)
    if engine.dialect.name == "sqlite":
        few = _sqlite_steps(engine, pid, uid)
        _more_charts_after(make_session, 3000)
        many = _sqlite_steps(engine, pid, uid)
        assert many <= few * 1.2 + 50, f"{few} VM steps with 35 charts, {many} with 3035"
    else:
        _more_charts_after(make_session, 3000)
        assert _pg_patient_reads(engine, pid, uid) == 0


def _more_charts_after(make_session, count):
    with make_session() as s:
        start = s.execute(text("SELECT max(id) FROM patient")).scalar() + 10
        s.execute(text("INSERT INTO patient (id, name, patient_uid, created_at, updated_at, is_archived) "
                       "VALUES (:i, :n, :u, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, false)"),
                  [{"i": i, "n": f"p{i}", "u": f"w-{i}"} for i in range(start, start + count)])
        s.commit()


# ---- every refusal of the database is the save check's, over chart histories
# of uid edits, second charts of one uid, charts removed and marks without a link

from hypothesis import HealthCheck, example, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from ..stateful import budget  # noqa: E402
from .test_restore_ids_given_away_read_as_the_save_check import _database_refuses  # noqa: E402
from .test_uid_of_another_person_held_by_the_database import TEXTS, _spelt  # noqa: E402

NEW_CHART = ("INSERT INTO patient (id, name, patient_uid, master_status, merged_into_patient_uid, created_at, "
             "updated_at, is_archived) VALUES (:i, 'p', :u, :st, :into, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, false)")


@st.composite
def histories(draw):
    edits = []
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(1, 7))
        named = _spelt(draw, draw(st.sampled_from(TEXTS)))
        kind = draw(st.sampled_from(["uid", "chart", "gone", "mark", "merge", "global"]))
        if kind == "uid":
            edits.append(("UPDATE patient SET patient_uid = :u WHERE id = :i", {"u": named, "i": at}))
        elif kind == "chart":
            merged = draw(st.booleans())
            edits.append((NEW_CHART, {"i": draw(st.integers(6, 7)), "u": named,
                                      "st": "merged" if merged else draw(st.sampled_from([None, "approved"])),
                                      "into": _spelt(draw, draw(st.sampled_from(TEXTS))) if merged else None}))
        elif kind == "gone":
            edits.append(("DELETE FROM prescription WHERE patient_id = :i", {"i": at}))
            edits.append(("DELETE FROM patient WHERE id = :i", {"i": at}))
        elif kind == "mark":
            edits.append(("UPDATE patient SET master_status = 'merged' WHERE id = :i", {"i": at}))
        elif kind == "merge":
            edits.append(("UPDATE patient SET master_status = 'merged', merged_into_patient_uid = :u WHERE id = :i",
                          {"u": named, "i": at}))
        else:
            edits.append(("UPDATE patient SET global_uid = :u WHERE id = :i", {"u": named, "i": at}))
    pid = draw(st.integers(1, 7))
    uid = _spelt(draw, draw(st.sampled_from(TEXTS)))
    return edits, (pid, uid)


@settings(budget(ci=60, local=1500), suppress_health_check=[HealthCheck.function_scoped_fixture], deadline=None)
@given(case=histories())
def test_every_refusal_of_the_database_is_the_save_checks_over_chart_histories(charts, engine, make_session, case):
    edits, (pid, uid) = case
    s = make_session()
    try:
        for edit, params in edits:
            try:
                with s.begin_nested():
                    s.execute(text(edit), params)
            except Exception:  # an id already taken, a chart already gone
                pass
        s.commit()
        held = s.execute(text("SELECT count(*) FROM patient WHERE id = :i"), {"i": pid}).scalar()
        if held:  # a row on no chart is the foreign key's
            database = _database_refuses(engine, pid, uid)
            save_check = _save_check_refuses(make_session, pid, uid)
            assert save_check or not database, f"the database alone refused {uid!r} on {pid} after {edits}"
    finally:
        s.rollback()
        s.close()
        clinic_again = make_session()
        clinic(clinic_again, PEOPLE)
        clinic_again.close()


# ---- a row moved under its own uid onto another living person's chart

MOVED_AT_ONCE_ON_SQLITE = pytest.param("sqlite", marks=pytest.mark.xfail(
    strict=True, reason="a row moved by its patient id alone is left to the save check on SQLite: a host merging by "
                        "SQL may move a chart's rows before it marks the chart merged, and SQLite's triggers cannot "
                        "wait for the mark"))


@pytest.mark.parametrize("db_url", [MOVED_AT_ONCE_ON_SQLITE, "postgresql"], indirect=True)
def test_a_row_moved_under_its_uid_onto_another_persons_chart_is_refused_by_every_writer(charts, engine, make_session):
    from .test_restore_ids_given_away_held_by_the_database import REFUSED

    with make_session() as s:
        ali = s.query(m.Prescription).filter(m.Prescription.patient_id == 1).one()
        ali.patient_id = 2
        with pytest.raises(ValueError, match=REFUSED):
            s.flush()  # the save check's refusal
        s.rollback()
    raw = engine.raw_connection()
    try:
        # at the commit (PostgreSQL judges what the transaction leaves), read
        # in the server's text where the driver has it (psycopg2's own text
        # of an error at a COMMIT has every character beyond ASCII replaced)
        with pytest.raises(Exception) as refused:
            raw.cursor().execute("UPDATE prescription SET patient_id = 2 WHERE patient_id = 1")
            raw.commit()
        assert REFUSED in (getattr(refused.value, "pgerror", None) or str(refused.value)), refused.value
    finally:
        raw.rollback()
        raw.close()
    assert (1, "u-ali") in rx(make_session)


# ---- a chart written by a writer of another search path

CHART_WRITES = {
    "a new chart": "INSERT INTO {s}.patient (id, name, patient_uid, global_uid, created_at, updated_at, is_archived) "
                   "VALUES (8, 'p8', ' u-\u200bnew ', 'g-new', now(), now(), false)",
    "a uid corrected": "UPDATE {s}.patient SET patient_uid = 'u-ali2 ' WHERE id = 1",
    "a merge marked": "UPDATE {s}.patient SET master_status = 'merged', merged_into_patient_uid = 'U-SARA ' "
                      "WHERE id = 1",
}


@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
@pytest.mark.parametrize("search_path", ["pg_catalog", "''"])
@pytest.mark.parametrize("write", list(CHART_WRITES))
def test_a_chart_written_by_a_writer_of_another_search_path_is_saved(charts, engine, search_path, write):
    raw = engine.raw_connection()
    try:
        cur = raw.cursor()
        cur.execute("SELECT quote_ident(current_schema())")
        clinic = cur.fetchone()[0]
        cur.execute(f"SET search_path = {search_path}")
        cur.execute(CHART_WRITES[write].format(s=clinic))
    finally:
        raw.rollback()
        raw.close()
