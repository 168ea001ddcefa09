"""A chart marked merged in place by a path a host's code may take other than
the ORM's flush or an UPDATE of the patient model (a bulk write, parameter
rows, SQL text, an upsert): a line moved onto that chart as the mark is about
to commit waits for it, reads the mark and is refused (PostgreSQL, two
sessions, the wait seen in pg_locks)."""

import time

import pytest
from sqlalchemy import bindparam, text
from sqlalchemy.dialects.postgresql import insert as pg_insert

from ..lockwaits import waiters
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


# (taking the patient table before such text deadlocks a total restore with a
# save racing it, and holds up every save's foreign key check meanwhile)
TEXT_UNSEEN = pytest.mark.xfail(strict=True, reason=(
    "SQL text marking a chart merged takes no lock of the row first, and the move's FOR KEY SHARE does not wait "
    "for a plain update of the mark: the move lands on the chart as it is marked merged"))

MARKED = [
    by_bulk_update_mappings,
    by_parameter_rows_of_a_bare_connection,
    by_an_upsert_of_the_chart,
    by_an_upsert_naming_a_constraint_of_the_database,
    pytest.param(by_sql_text, marks=TEXT_UNSEEN),
    pytest.param(by_driver_sql, marks=TEXT_UNSEEN),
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
