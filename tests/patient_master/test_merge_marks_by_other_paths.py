"""A chart marked merged in place by a path a host's code may take other than
the ORM's flush or an UPDATE of the patient model (a bulk write, parameter
rows, SQL text, an upsert): a line moved onto that chart as the mark is about
to commit waits for it, reads the mark and is refused; a mark written while a
save holds the chart waits for that save, which may still edit the chart
(PostgreSQL, two sessions, the wait seen in pg_locks)."""

import time

import pytest
from sqlalchemy import bindparam, text
from sqlalchemy.dialects.postgresql import insert as pg_insert

from ..lockwaits import wait_for_waiter, waiters
from .test_merge_moves import a_move_racing_a_mark_is_refused, merged, third  # noqa: F401

MARK = {"master_status": "merged", "merged_into_patient_uid": "tgt-uid", "is_archived": True}


def by_bulk_update_mappings(s, m, chart):
    s.bulk_update_mappings(m.Patient, [dict(MARK, id=chart)])
    s.commit()


def by_parameter_rows_of_a_bare_connection(s, m, chart):
    t = m.Patient.__table__
    conn = s.connection()
    conn.execute(t.update().where(t.c.id == bindparam("chart")).values(
        master_status=bindparam("status"), merged_into_patient_uid=bindparam("into")),
        [{"chart": chart, "status": "merged", "into": "tgt-uid"}, {"chart": -1, "status": "merged", "into": "x"}])
    s.commit()


def upserted(s, m, chart, **target):
    t = m.Patient.__table__
    row = s.connection().execute(t.select().where(t.c.id == chart)).mappings().one()
    statement = pg_insert(t).values(dict(row, **MARK))
    s.connection().execute(statement.on_conflict_do_update(set_=MARK, **target))
    s.commit()


def by_an_upsert_of_the_chart(s, m, chart):
    upserted(s, m, chart, index_elements=[m.Patient.__table__.c.id])


def by_an_upsert_naming_a_constraint_of_the_database(s, m, chart):
    """(a name the gate does not find among the table's own: the rows it runs into are not known)"""
    upserted(s, m, chart, constraint="patient_pkey")


def by_sql_text(s, m, chart):
    s.execute(text("UPDATE patient SET master_status = 'merged', merged_into_patient_uid = 'tgt-uid' "
                   "WHERE id = :chart"), {"chart": chart})
    s.commit()


def by_driver_sql(s, m, chart):
    s.connection().exec_driver_sql("UPDATE patient SET merged_into_patient_uid = 'tgt-uid', master_status = "
                                   f"'merged' WHERE id = {int(chart)}")
    s.commit()


MARKED = [
    by_bulk_update_mappings,
    by_parameter_rows_of_a_bare_connection,
    by_an_upsert_of_the_chart,
    by_an_upsert_naming_a_constraint_of_the_database,
    by_sql_text,
    by_driver_sql,
]


def started_when_it_waits_or_ends(worker, engine):
    """start the move and come back once it waits for a lock or ended"""
    worker.start()
    deadline = time.monotonic() + 30
    with engine.connect() as conn:
        while worker.is_alive() and time.monotonic() < deadline:
            if waiters(conn):
                return
            conn.rollback()
            time.sleep(0.01)


@pytest.mark.parametrize("mark", MARKED, ids=lambda f: f.__name__.replace("_", " "))
@pytest.mark.parametrize("table", ["message log (no uid)", "prescription (id and uid)"])
def test_a_move_started_as_a_mark_written_by_another_path_commits_waits_and_is_refused(
        pm, pg_engine, make_session, merged, third, table, mark):
    a_move_racing_a_mark_is_refused(pm, pg_engine, make_session, merged, third, table, mark,
                                    lambda worker: started_when_it_waits_or_ends(worker, pg_engine))


def uid_by_sql_text(s, m, chart):
    s.execute(text("UPDATE patient SET patient_uid = 'third-uid-respelt' WHERE id = :chart"), {"chart": chart})
    s.commit()


def link_by_driver_sql(s, m, chart):
    s.connection().exec_driver_sql(f"UPDATE patient SET merged_into_patient_uid = 'tgt-uid' WHERE id = {int(chart)}")
    s.commit()


def a_line_of_its_own(s, m, chart):
    s.add(m.Prescription(patient_id=chart, patient_uid="third-uid", notes="x"))


def a_line_moved_onto_it(s, m, chart):
    line = m.WhatsAppMessageLog(phone="0100")
    s.add(line)
    s.flush()
    line.patient_id = chart


@pytest.mark.parametrize("mark", [by_sql_text, by_driver_sql, uid_by_sql_text, link_by_driver_sql],
                         ids=lambda f: f.__name__.replace("_", " "))
@pytest.mark.parametrize("save", [a_line_of_its_own, a_line_moved_onto_it], ids=lambda f: f.__name__.replace("_", " "))
def test_an_identity_written_by_sql_text_waits_for_a_save_holding_the_chart_which_then_edits_it(
        pm, pg_engine, make_session, third, save, mark):
    """The save holds the chart for its line (the save check's FOR KEY SHARE),
    then edits the chart itself as the text waits: both commit, neither is
    refused as a deadlock."""
    m = pm.m
    saving = make_session()
    save(saving, m, third)
    saving.flush()
    xact = saving.execute(text("SELECT txid_current()")).scalar_one()
    marking = make_session()
    worker = pm.Worker(lambda: mark(marking, m, third))
    worker.start()
    try:
        wait_for_waiter(pg_engine, xact=xact)
        saving.get(m.Patient, third).full_name = "Third, edited"
        saving.commit()
        worker.outcome()
    finally:
        saving.close()
        marking.close()
    with pg_engine.connect() as conn:
        row = conn.execute(text("SELECT full_name, master_status, merged_into_patient_uid, patient_uid "
                                "FROM patient WHERE id = :id"), {"id": third}).one()
    assert row.full_name == "Third, edited"
    assert (row.master_status, row.merged_into_patient_uid, row.patient_uid) != (None, None, "third-uid")


def a_mark_by_sql_text_holds_the_chart(engine, chart) -> bool:
    """Whether SQL text marking `chart` merged, not yet committed, keeps
    another session from reading the chart FOR KEY SHARE (NOWAIT: refused at
    once where it would wait)."""
    from sqlalchemy.exc import OperationalError

    with engine.connect() as marking, engine.connect() as reading:
        marking.execute(text("UPDATE patient SET master_status = 'merged' WHERE id = :id"), {"id": chart})
        try:
            reading.execute(text("SELECT 1 FROM patient WHERE id = :id FOR KEY SHARE NOWAIT"), {"id": chart})
            return False
        except OperationalError as error:
            assert error.orig.pgcode == "55P03", error  # lock_not_available
            return True
        finally:
            reading.rollback()
            marking.rollback()


def test_an_existing_database_takes_the_lock_of_a_mark_from_its_migration(pg_engine, session, third):
    from app.patienthandover import upgrade_patient_handovers

    session.close()  # (its transaction holds the tables the migration alters)

    assert a_mark_by_sql_text_holds_the_chart(pg_engine, third)  # a database made now
    with pg_engine.begin() as conn:
        conn.execute(text("DROP INDEX patient_identity_key"))  # one made before the lock
    assert not a_mark_by_sql_text_holds_the_chart(pg_engine, third)
    for _ in range(2):  # again, without harm
        with pg_engine.begin() as conn:
            upgrade_patient_handovers(conn)
    assert a_mark_by_sql_text_holds_the_chart(pg_engine, third)
