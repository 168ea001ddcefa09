"""PostgreSQL judges a row under another living person's uid at the commit:
what the transaction leaves is judged, not each statement on its way. A
host script merging by SQL may move a chart's rows before it marks the chart
merged; a row moved and moved back, corrected or deleted before the commit
files nothing. A row moved onto another person's chart by its patient id
alone and left there is refused at the commit, whoever writes it, and
nothing of the transaction is written; the session or connection serves
again after its rollback."""

from __future__ import annotations

import pytest
from sqlalchemy import text

import app.models as m

from .another_program import run_statement
from .test_restore_ids_given_away_held_by_the_database import PEOPLE, REFUSED, T0, rx
from .test_uid_of_another_person_held_by_the_database import charts  # noqa: F401  (the clinic's charts)

MOVE = "UPDATE prescription SET patient_id = 2 WHERE patient_id = 1"  # Ali's row (u-ali) onto Sara's chart
ALIS_ON_SARAS = ("INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
                 "VALUES (2, 'u-ali', 'a lab import', CURRENT_TIMESTAMP)")
ALI_MERGED = "UPDATE patient SET master_status = 'merged', merged_into_patient_uid = 'u-sara' WHERE id = 1"
BEFORE = sorted(PEOPLE.items(), key=str)
ALI_ON_SARAS_CHART = sorted([(2, "u-ali")] + [(i, u) for i, u in PEOPLE.items() if i != 1], key=str)
# SQLite judges each row as it is written: its triggers cannot wait for the commit
AT_ONCE_ON_SQLITE = "SQLite's triggers judge a row filed under another living person's uid at its statement"


def _committed(engine, statements):
    """The statements in one transaction of a bare connection of the driver's
    own, then its commit."""
    raw = engine.raw_connection()
    try:
        cur = raw.cursor()
        for statement in statements:
            cur.execute(statement)
        raw.commit()
    finally:
        raw.rollback()
        raw.close()


# (the statements of one transaction, the rows it leaves), each one the save
# check lets in at its end
ACCEPTED = {
    "moved and moved back": (
        [MOVE, "UPDATE prescription SET patient_id = 1 WHERE patient_uid = 'u-ali'"], BEFORE),
    "moved, then the chart marked merged": ([MOVE, ALI_MERGED], ALI_ON_SARAS_CHART),
    "the chart marked merged, then moved": ([ALI_MERGED, MOVE], ALI_ON_SARAS_CHART),
    "moved, then deleted": (
        [MOVE, "DELETE FROM prescription WHERE patient_uid = 'u-ali'"], [r for r in BEFORE if r[0] != 1]),
    "moved, then its uid corrected to the chart's": (
        [MOVE, "UPDATE prescription SET patient_uid = 'u-sara' WHERE patient_uid = 'u-ali'"],
        sorted([(2, "u-sara")] + [r for r in BEFORE if r[0] != 1], key=str)),
    "filed under another person's uid, then moved to that person's chart": (
        ["INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
         "VALUES (2, 'u-huda', 'typed on the wrong chart', CURRENT_TIMESTAMP)",
         "UPDATE prescription SET patient_id = 4 WHERE patient_uid = 'u-huda' AND patient_id = 2"],
        sorted(BEFORE + [(4, "u-huda")], key=str)),
    # (a chart opened by mistake under a uid of Ali's, nothing filed on it,
    # committed before: the test's first transaction)
    "filed under the uid of a chart removed after": (
        ["INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
         "VALUES (2, 'u-ali-dup', 'typed under the duplicate', CURRENT_TIMESTAMP)",
         "DELETE FROM patient WHERE id = 6"],
        sorted(BEFORE + [(2, "u-ali-dup")], key=str)),
}


JUDGED_AT_ONCE_ON_SQLITE = {"filed under another person's uid, then moved to that person's chart",
                            "filed under the uid of a chart removed after"}


def _accepted(case):
    marks = [pytest.mark.xfail(strict=True, reason=AT_ONCE_ON_SQLITE)] if case in JUDGED_AT_ONCE_ON_SQLITE else []
    return [pytest.param("postgresql", case, id=f"postgresql-{case}"),
            pytest.param("sqlite", case, marks=marks, id=f"sqlite-{case}")]


@pytest.mark.parametrize("db_url,case", [p for case in ACCEPTED for p in _accepted(case)], indirect=["db_url"])
def test_what_a_transaction_leaves_with_its_person_is_saved(charts, engine, make_session, case):
    statements, after = ACCEPTED[case]
    if case == "filed under the uid of a chart removed after":
        _committed(engine, ["INSERT INTO patient (id, name, patient_uid, created_at, updated_at, is_archived) "
                            "VALUES (6, 'p6', 'u-ali-dup', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, false)"])
    _committed(engine, statements)
    assert rx(make_session) == after


def _in_a_session(make_session):
    s = make_session()
    try:
        s.execute(text(MOVE))
        with pytest.raises(ValueError, match=REFUSED) as refused:
            s.commit()
        assert "prescription" not in str(refused.value)  # the refusal's text alone, for the caller
        s.rollback()
        # the session serves again: it reads, and it saves
        assert s.get(m.Prescription, 1).patient_id == 1
        s.add(m.Prescription(patient_id=2, patient_uid="u-sara", notes="the next save", created_at=T0))
        s.commit()
    finally:
        s.close()
    return [(2, "u-sara")]


def _on_a_connection(engine):
    with pytest.raises(ValueError, match=REFUSED):
        with engine.begin() as c:
            c.execute(text(MOVE))
    with engine.begin() as c:  # the pool's connection serves again
        c.execute(text("INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
                       "VALUES (2, 'u-sara', 'the next save', CURRENT_TIMESTAMP)"))
    return [(2, "u-sara")]


def _on_the_drivers_own_connection(engine):
    with pytest.raises(Exception) as refused:
        _committed(engine, [MOVE])
    # the server's text (psycopg2's own text of an error at a COMMIT has every
    # character beyond ASCII replaced)
    assert REFUSED in refused.value.pgerror and "prescription" in refused.value.pgerror, refused.value.pgerror
    return []


def _by_another_program(engine):
    refusal = run_statement(engine, MOVE)
    assert refusal and REFUSED in refusal and "prescription" in refusal, refusal
    return []


def _set_immediate(first):
    def write(make_session):
        s = make_session()
        try:
            with pytest.raises(ValueError, match=REFUSED):  # at the statement, as the host asked
                s.execute(text(first[0]))
                s.execute(text(first[1]))
            s.rollback()
        finally:
            s.close()
        return []
    return write


def _then_given_another_key(first):
    def write(make_session, engine):
        # the commit reads a queued row by its key: a row given another one
        # after its filing is judged under the new key
        with pytest.raises(Exception) as refused:
            _committed(engine, [first, "UPDATE prescription SET id = id + 1000 WHERE patient_uid = 'u-ali'"])
        assert REFUSED in refused.value.pgerror, refused.value.pgerror
        return []
    return write


# each moves Ali's row onto Sara's chart by its patient id alone and commits;
# returns the rows it saved after the refusal
WRITERS = {
    "SQL text in a session": lambda make_session, engine: _in_a_session(make_session),
    "a connection of the clinic's engine": lambda make_session, engine: _on_a_connection(engine),
    "the driver's own connection": lambda make_session, engine: _on_the_drivers_own_connection(engine),
    "another program": lambda make_session, engine: _by_another_program(engine),
    "SET CONSTRAINTS ALL IMMEDIATE, then the move": lambda make_session, engine: _set_immediate(
        ["SET CONSTRAINTS ALL IMMEDIATE", MOVE])(make_session),
    "the move, then SET CONSTRAINTS ALL IMMEDIATE": lambda make_session, engine: _set_immediate(
        [MOVE, "SET CONSTRAINTS ALL IMMEDIATE"])(make_session),
    "the move, then the row given another key": _then_given_another_key(MOVE),
    "filed on Sara's chart, then given another key": _then_given_another_key(ALIS_ON_SARAS),
}


@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_row_moved_by_its_patient_id_alone_is_refused_at_the_commit(charts, engine, make_session, writer):
    saved = WRITERS[writer](make_session, engine)
    assert rx(make_session) == sorted(BEFORE + saved, key=str)


def _older_immediate_form(session):
    """The check as a database made by the older form holds it: the uid of
    another living person judged by the one row trigger, at the statement,
    and no check deferred to the commit."""
    from app.patienthandover import _another_persons

    for name in ("patient_id_handover_person_check() CASCADE", "patient_id_handover_queued(bigint, text)"):
        session.execute(text(f"DROP FUNCTION {name}"))
    session.connection().exec_driver_sql(
        "CREATE OR REPLACE FUNCTION patient_id_handover_check() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        f"IF TG_OP = 'INSERT' AND {_another_persons('postgresql', 'NEW.')} THEN "
        "RAISE EXCEPTION USING ERRCODE = 'check_violation', "
        "MESSAGE = 'patient_id_handover_refused ' || TG_TABLE_NAME || ': " + REFUSED + " at the statement'; "
        "END IF; RETURN NULL; END $$")
    session.commit()


@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
def test_the_migration_step_defers_an_older_databases_check_to_the_commit(charts, engine, make_session):
    from app.patienthandover import upgrade_patient_handovers

    with make_session() as s:
        _older_immediate_form(s)
        with pytest.raises(ValueError, match="at the statement"):  # the older form, as it stood
            s.execute(text(ALIS_ON_SARAS))
        s.rollback()
    with engine.begin() as conn:
        checked = upgrade_patient_handovers(conn)
        deferred = conn.execute(text(
            "SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'patient\\_id\\_handover\\_%\\_person\\_%' "
            "AND tgdeferrable AND tginitdeferred")).scalar()
    assert deferred == 2 * len(checked)
    with make_session() as s:
        s.execute(text(ALIS_ON_SARAS))  # passes its statement now
        with pytest.raises(ValueError, match=REFUSED) as refused:
            s.commit()
        assert "at the statement" not in str(refused.value)
        s.rollback()
    _committed(engine, [MOVE, ALI_MERGED])  # a merge by SQL, its rows moved first
    assert rx(make_session) == ALI_ON_SARAS_CHART
