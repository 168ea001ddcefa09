"""Statements past the flush in the forms a host's code writes them beside
the gate's own cases: an update or upsert naming the uid alone (the row's
patient id is only in the database), parameter rows overriding the
statement's own values, and a session whose flush a host listener stopped."""

import pytest
from sqlalchemy import bindparam, event, insert, update
from sqlmodel import select

import app.models as m

from .test_restore_handover_record import U3
from .test_restore_statement_saves import (CONTRADICTING, FORMER_HOLDER, REFUSED, RIGHT, RX, T, handed_over,  # noqa: F401
                                           on_bare_connection, prescriptions, row, upsert)

# after the restore prescriptions 7 and 8 are u-1's, at patient 1: each
# form gives one of them U3's uid while its patient id stays 1
UID_ALONE = {
    "update statement": lambda s: s.execute(update(RX).where(RX.id == 7).values(patient_uid=U3)),
    "update reaching every row": lambda s: s.execute(update(RX).values(patient_uid=U3)),
    "update in ordered values": lambda s: s.execute(update(RX).where(RX.id == 7).ordered_values((RX.patient_uid, U3))),
    "bulk_update_mappings": lambda s: s.bulk_update_mappings(RX, [{"id": 7, "patient_uid": U3}]),
    "query update keyed by attribute": lambda s: s.query(RX).filter(RX.id == 7).update(
        {RX.patient_uid: U3}, synchronize_session=False),
    "update with a named parameter": lambda s: s.execute(
        update(RX).where(RX.id == 7).values(patient_uid=bindparam("uid")), {"uid": U3}),
    "executemany reaching rows by parameter": lambda s: s.execute(
        T.update().where(T.c.id == bindparam("rx")).values(patient_uid=bindparam("uid")),
        [{"rx": 8, "uid": "u-1"}, {"rx": 7, "uid": U3}]),
    "update with parameter rows": lambda s: s.execute(
        T.update().where(T.c.id == 7), [{"patient_uid": U3}]),
    "core update on a bare connection": lambda s: on_bare_connection(
        s, T.update().where(T.c.id == 8).values(patient_uid=U3)),
    "upsert setting the uid": lambda s: s.execute(upsert(s, row(RIGHT)).on_conflict_do_update(
        index_elements=["id"], set_={"patient_uid": U3})),
    "upsert setting the inserted row's uid": lambda s: s.execute(
        (lambda u: u.on_conflict_do_update(index_elements=["id"], set_={"patient_uid": u.excluded.patient_uid}))(
            upsert(s, row(RIGHT)))),
    "parameter row overriding the statement's id": lambda s: s.execute(
        insert(RX).values(**row(RIGHT)), {"patient_id": 1}),
}


@pytest.mark.parametrize("form", list(UID_ALONE))
def test_a_statement_giving_a_row_a_uid_its_patient_does_not_hold_is_refused(handed_over, form):
    late = handed_over()
    with pytest.raises(ValueError, match=REFUSED):
        UID_ALONE[form](late)
        late.commit()
    late.rollback()
    late.close()
    assert prescriptions(handed_over) == [(1, "u-1"), (1, "u-1")]


def test_a_uid_alone_naming_the_rows_own_person_saves(handed_over):
    s = handed_over()
    s.execute(update(RX).where(RX.patient_id == 1).values(patient_uid="u-1"))
    s.execute(update(RX).where(RX.id == 99).values(patient_uid=U3))  # reaches no row
    s.commit()
    s.close()
    assert prescriptions(handed_over) == [(1, "u-1"), (1, "u-1")]


def test_a_flush_a_host_listener_stopped_leaves_the_sessions_statements_judged(handed_over):
    late = handed_over()

    def host_validation(session, flush_context, instances):
        raise RuntimeError("host validation")

    event.listen(late, "before_flush", host_validation)
    late.add(m.SystemSetting(key="clinic.fax", value="1"))
    with pytest.raises(RuntimeError):
        late.flush()
    event.remove(late, "before_flush", host_validation)
    late.expunge_all()
    with pytest.raises(ValueError, match=REFUSED):
        late.execute(insert(RX).values(**row(FORMER_HOLDER)))
        late.commit()
    late.rollback()
    late.close()
    assert prescriptions(handed_over) == [(1, "u-1"), (1, "u-1")]


def test_a_bare_connection_on_the_pooled_connection_a_stale_session_let_go_is_not_read_as_that_session(
        gk, sr, make_session, chartroll):  # noqa: F811
    """The connection's link to a session ends with the session's
    transaction: a bare connection reusing it edits as a fresh writer, while
    the stale session's own next edit is still refused."""
    from sqlalchemy import delete

    from .test_restore_handover_record import clinic, handing_over

    from sqlalchemy import create_engine
    from sqlalchemy.pool import QueuePool
    from sqlmodel import Session

    document = handing_over(clinic(make_session, sr))
    # one pooled connection kept: the desk is sure to take up the doctor's
    engine = create_engine(make_session().get_bind().url, poolclass=QueuePool, pool_size=1, max_overflow=1,
                           future=True)
    doctor = Session(engine)
    opened = doctor.get(RX, 7)  # noqa: F841 (held from before the restore)
    held = doctor.connection().connection.dbapi_connection
    gk._restore_json_backup(make_session(), document)
    doctor.rollback()  # the stale session lets its pooled connection go
    with engine.connect() as conn:  # the desk takes it up
        assert conn.connection.dbapi_connection is held
        doctor.get(RX, 8)  # the stale session begins again, on another connection
        conn.execute(T.update().where(T.c.id == 8).values(notes="by the desk"))
        conn.commit()
    with pytest.raises(ValueError, match=REFUSED):
        doctor.execute(delete(RX).where(RX.id == 8))
    doctor.rollback()
    doctor.close()
    engine.dispose()
    with make_session() as check:
        assert [r.notes for r in check.exec(select(RX).where(RX.id == 8))] == ["by the desk"]


def test_a_statement_a_host_listener_runs_inside_a_flush_is_judged(handed_over):
    """A host's after_insert listener copying a line by a statement writes a
    row the flush check never sees: the gate judges it."""
    late = handed_over()

    def copy_line(mapper, connection, target):
        connection.execute(insert(RX).values(**row(FORMER_HOLDER, "copied")))

    event.listen(RX, "after_insert", copy_line)
    try:
        late.add(RX(**row(RIGHT, "a fresh line")))
        with pytest.raises(ValueError, match=REFUSED):
            late.commit()
    finally:
        event.remove(RX, "after_insert", copy_line)
    late.rollback()
    late.close()
    assert prescriptions(handed_over) == [(1, "u-1"), (1, "u-1")]


# a patient id spelt as the database reads a number (SQLite's integer
# affinity takes "3.0" and "3e0" for 3) but Python's int() does not
ODD_IDS = ["3.0", "3e0", 3.0]
ODD_FORMS = {
    "insert statement": lambda s, pid: s.execute(insert(RX).values(**row((pid, U3)))),
    "bulk_insert_mappings": lambda s, pid: s.bulk_insert_mappings(RX, [row((pid, U3))]),
    "update statement": lambda s, pid: s.execute(
        update(RX).where(RX.id == 7).values(patient_id=pid, patient_uid=U3)),
}


@pytest.mark.parametrize("pid", ODD_IDS, ids=repr)
@pytest.mark.parametrize("form", list(ODD_FORMS))
def test_a_former_holders_id_spelt_as_the_database_reads_it_is_refused(handed_over, form, pid):
    late = handed_over()
    try:
        ODD_FORMS[form](late, pid)
        late.commit()
    except Exception:  # refused, or a database that takes no such spelling
        late.rollback()
    late.close()
    assert prescriptions(handed_over) == [(1, "u-1"), (1, "u-1")]


def test_a_statement_on_an_autocommit_connection_is_judged_and_the_right_one_saves(handed_over, pg_engine):
    """On a connection in autocommit (no transaction block for the gate's
    table lock) the right patient's line saves and a former holder's is
    refused."""
    with pg_engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        conn.execute(T.insert().values(**row(RIGHT, "autocommitted")))
        with pytest.raises(ValueError, match=REFUSED):
            conn.execute(T.insert().values(**row(FORMER_HOLDER)))
    assert sorted(prescriptions(handed_over)) == sorted([(1, "u-1"), (1, "u-1"), RIGHT])


def on_a_session(conn, write):
    from sqlmodel import Session

    with Session(bind=conn) as s:
        write(s)
        s.commit()


# the forms of a save on an autocommit connection naming U3 at id 3, its id
# until the restore commits
RACING_AUTOCOMMIT = {
    "insert statement": lambda c: c.execute(T.insert().values(**row(FORMER_HOLDER))),
    "executemany insert": lambda c: c.execute(T.insert(), [row((1, "u-1")), row(FORMER_HOLDER)]),
    "update statement": lambda c: c.execute(
        T.update().where(T.c.id == 7).values(patient_id=FORMER_HOLDER[0], patient_uid=FORMER_HOLDER[1])),
    "bulk_insert_mappings on a session": lambda c: on_a_session(
        c, lambda s: s.bulk_insert_mappings(RX, [row(FORMER_HOLDER)])),
}


def written_behind_a_json_restore_in_autocommit(gk, sr, pg_engine, write):
    """`write(conn)` on an autocommit connection, waiting on a JSON restore's
    locks (seen in pg_locks) that hands id 1's former holder over: the refusal
    it ended in (None if it saved), and the prescriptions' (patient id, uid)
    after both."""
    from sqlmodel import Session

    from ..lockwaits import Worker, wait_for_waiter
    from .test_restore_statement_saves import json_restore_held_by_a_desk

    desk, restorer, restoring = json_restore_held_by_a_desk(gk, sr, pg_engine)

    def save():
        with pg_engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
            write(conn)

    saving = Worker(save)
    saving.start()
    wait_for_waiter(pg_engine, count=2)
    desk.rollback()
    desk.close()
    restoring.outcome()
    refused = None
    try:
        saving.outcome()
    except ValueError as e:
        refused = e
    restorer.close()
    with Session(pg_engine) as check:
        return refused, sorted((r.patient_id, r.patient_uid) for r in check.exec(select(RX)))


@pytest.mark.parametrize("form", list(RACING_AUTOCOMMIT))
def test_an_autocommit_statement_waiting_on_a_json_restore_is_judged_against_what_it_wrote(
        gk, sr, pg_engine, chartroll, form):  # noqa: F811
    refused, rows = written_behind_a_json_restore_in_autocommit(gk, sr, pg_engine, RACING_AUTOCOMMIT[form])
    assert refused is not None and REFUSED in str(refused)
    assert rows == [(1, "u-1"), (1, "u-1")]
