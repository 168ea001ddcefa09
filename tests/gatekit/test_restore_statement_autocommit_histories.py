"""Autocommit statements the gate judges, in histories a clinic's server
meets: a connection taken back by the pool after a statement that never
reached its cursor and then lent to a caller with a transaction of its own,
and a commit of the statement's own transaction the database refuses or
loses the server at."""

import pytest
from psycopg2.extensions import TRANSACTION_STATUS_IDLE
from sqlalchemy import create_engine, insert, text
from sqlalchemy.exc import CompileError, IntegrityError, OperationalError
from sqlalchemy.pool import QueuePool

import app.models as m

from .test_restore_handover_record import U3
from .test_restore_statement_autocommit import (BEFORE, in_autocommit_and_committing_at_once,  # noqa: F401
                                                left_in_a_transaction, seen_by_another_session,
                                                setting_seen_by_another_session)
from .test_restore_statement_saves import RIGHT, T, handed_over, prescriptions, row  # noqa: F401


@pytest.fixture(params=[False, True], ids=["1.4 connections", "future connections"])
def one_connection_engine(pg_engine, request):
    """An engine keeping one connection in its pool, given back by each
    connect, of either connection style."""
    engine = create_engine(pg_engine.url, poolclass=QueuePool, pool_size=1, max_overflow=0, future=request.param)
    yield engine
    engine.dispose()


def never_compiles(conn):
    with pytest.raises(CompileError):
        conn.execute(T.insert().values(bogus=1, **row(RIGHT)))


# a caller's transaction on the connection the pool lends next: whatever it
# wrote is undone by its rollback
TRANSACTIONS = {
    "a setting, then a prescription": [
        lambda c: c.execute(insert(m.SystemSetting).values(key="clinic.fax", value="1")),
        lambda c: c.execute(T.insert().values(**row(RIGHT, "the next line")))],
    "a prescription, then a setting": [
        lambda c: c.execute(T.insert().values(**row(RIGHT, "the next line"))),
        lambda c: c.execute(insert(m.SystemSetting).values(key="clinic.fax", value="1"))],
}


@pytest.mark.parametrize("then", list(TRANSACTIONS))
def test_a_connection_let_go_after_an_abandoned_statement_lends_the_next_caller_a_transaction(
        handed_over, pg_engine, one_connection_engine, then):
    """A doctor's tab in autocommit abandons a statement and closes; the next
    request takes the same connection for a transaction of its own and rolls
    it back: nothing of it is left, and it never ran in autocommit."""
    with one_connection_engine.connect() as tab:
        tab = tab.execution_options(isolation_level="AUTOCOMMIT")
        held = tab.connection.dbapi_connection
        never_compiles(tab)
    assert left_in_a_transaction(pg_engine) == 0
    with one_connection_engine.connect() as conn:
        assert conn.connection.dbapi_connection is held
        trans = conn.begin()
        for write in TRANSACTIONS[then]:
            write(conn)
            assert not held.autocommit
        trans.rollback()
    assert not seen_by_another_session(pg_engine, "the next line")
    assert not setting_seen_by_another_session(pg_engine, "clinic.fax")
    assert prescriptions(handed_over) == BEFORE


DEFERRED_CHECK = """
CREATE FUNCTION deferred_check() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.notes = 'refused at commit' THEN
        RAISE EXCEPTION 'refused at commit' USING ERRCODE = 'check_violation';
    END IF;
    IF NEW.notes = 'server lost at commit' THEN
        PERFORM pg_terminate_backend(pg_backend_pid());
    END IF;
    RETURN NULL;
END $$;
CREATE CONSTRAINT TRIGGER deferred_check AFTER INSERT OR UPDATE ON prescription
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION deferred_check();
"""


@pytest.fixture
def checked_at_commit(handed_over, pg_engine):
    """The prescriptions table with a check deferred to the commit (a host's
    deferrable constraint), one of whose rows loses the server there."""
    with pg_engine.begin() as c:
        c.execute(text(DEFERRED_CHECK))
    return handed_over


# (the row's notes, the error the caller sees, whether the connection is lost)
AT_COMMIT = {
    "a deferred check refusing": ("refused at commit", IntegrityError, False),
    "the server lost": ("server lost at commit", OperationalError, True),
}
WRITES = {
    "insert": lambda c, notes: c.execute(T.insert().values(**row(RIGHT, notes))),
    "executemany": lambda c, notes: c.execute(T.insert(), [row(RIGHT, "fine"), row(RIGHT, notes)]),
    "update": lambda c, notes: c.execute(T.update().where(T.c.id == 7).values(notes=notes)),
}


@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("case", list(AT_COMMIT))
def test_a_commit_of_the_statements_own_transaction_failing_is_the_statements_failure(
        checked_at_commit, pg_engine, one_connection_engine, case, write):
    """As in autocommit, the caller sees SQLAlchemy's error of the statement;
    a lost server's connection is discarded by the pool, and the next
    connection in autocommit works."""
    notes, error, lost = AT_COMMIT[case]
    with one_connection_engine.connect() as conn:
        conn = conn.execution_options(isolation_level="AUTOCOMMIT")
        held = conn.connection.dbapi_connection
        with pytest.raises(error) as raised:
            WRITES[write](conn, notes)
        assert raised.value.connection_invalidated == lost
        if not lost:
            assert held.autocommit and held.info.transaction_status == TRANSACTION_STATUS_IDLE
    assert prescriptions(checked_at_commit) == BEFORE
    with one_connection_engine.connect() as again:
        again = again.execution_options(isolation_level="AUTOCOMMIT")
        assert (again.connection.dbapi_connection is held) != lost
        in_autocommit_and_committing_at_once(again, pg_engine)


@pytest.mark.parametrize("write", list(WRITES))
def test_the_server_lost_while_the_statement_waits_for_the_gates_lock_is_a_lost_connection(
        handed_over, pg_engine, one_connection_engine, write):
    """A restore holds the table; the tab's statement waits at the gate's
    lock and the server goes (its backend ended): the caller sees the lost
    connection, the pool gives a working one next, nothing was written."""
    from ..lockwaits import Worker, wait_for_waiter

    with pg_engine.connect() as restore:
        restore.execute(text("LOCK TABLE prescription IN EXCLUSIVE MODE"))
        with one_connection_engine.connect() as tab:
            tab = tab.execution_options(isolation_level="AUTOCOMMIT")
            pid = tab.execute(text("SELECT pg_backend_pid()")).scalar_one()
            held = tab.connection.dbapi_connection
            worker = Worker(lambda: WRITES[write](tab, "lost"))
            worker.start()
            wait_for_waiter(pg_engine, pid=pid)
            with pg_engine.connect() as admin:
                admin.execute(text("SELECT pg_terminate_backend(:pid)"), {"pid": pid})
            with pytest.raises(OperationalError) as raised:
                worker.outcome()
            assert raised.value.connection_invalidated
        restore.rollback()
    assert prescriptions(handed_over) == BEFORE
    with one_connection_engine.connect() as again:
        again = again.execution_options(isolation_level="AUTOCOMMIT")
        assert again.connection.dbapi_connection is not held
        in_autocommit_and_committing_at_once(again, pg_engine)


def a_flushed_row(s):
    from .test_restore_statement_saves import FORMER_HOLDER, RX

    s.add(RX(**row(FORMER_HOLDER)))


def test_a_flush_on_an_autocommit_session_waiting_on_a_json_restore_is_judged_against_what_it_wrote(
        gk, sr, pg_engine, chartroll):  # noqa: F811
    from .test_restore_statement_attacks import written_behind_a_json_restore_in_autocommit
    from .test_restore_statement_autocommit import on_a_session
    from .test_restore_statement_saves import REFUSED

    refused, rows = written_behind_a_json_restore_in_autocommit(gk, sr, pg_engine,
                                                                lambda conn: on_a_session(conn, a_flushed_row))
    assert rows == [(1, "u-1"), (1, "u-1")]
    assert refused is not None and REFUSED in str(refused)


def edited(s, change):
    from .test_restore_statement_saves import RX

    change(s, s.get(RX, 7))


# a tab's ordinary flushes on an autocommit session after a restore, each
# one committed at once: (the change, the prescriptions after it)
FLUSHES = {
    "a new row of the right patient": (
        lambda s: s.add(__import__("app.models", fromlist=["Prescription"]).Prescription(**row(RIGHT, "saved"))),
        sorted(BEFORE + [RIGHT])),
    "a loaded row's notes": (lambda s: edited(s, lambda s, rx: setattr(rx, "notes", "saved")), BEFORE),
    "a loaded row moved to the right patient": (
        lambda s: edited(s, lambda s, rx: (setattr(rx, "patient_id", RIGHT[0]), setattr(rx, "patient_uid", RIGHT[1]))),
        sorted([(1, "u-1"), RIGHT])),
    "a loaded row deleted": (lambda s: edited(s, lambda s, rx: s.delete(rx)), [(1, "u-1")]),
}


@pytest.mark.parametrize("form", list(FLUSHES))
def test_a_flush_on_an_autocommit_session_after_a_restore_saves_at_once(handed_over, pg_engine, form):
    from sqlmodel import Session

    change, after = FLUSHES[form]
    with pg_engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        with Session(bind=conn) as s:
            change(s)
            s.flush()
            assert sorted(prescriptions(handed_over)) == after
            s.commit()
        in_autocommit_and_committing_at_once(conn, pg_engine)


def test_a_statement_refused_by_the_money_bound_leaves_no_lock_on_a_tab_kept_open(handed_over, pg_engine):
    from .test_restore_statement_autocommit import refused_by_the_money_bound

    with pg_engine.connect().execution_options(isolation_level="AUTOCOMMIT") as tab:
        pid = tab.execute(text("SELECT pg_backend_pid()")).scalar_one()
        with pytest.raises(ValueError):
            refused_by_the_money_bound(tab)
        with pg_engine.connect() as probe:
            held = probe.execute(text("SELECT count(*) FROM pg_locks WHERE pid = :pid AND relation = "
                                      "'invoice'::regclass"), {"pid": pid}).scalar_one()
        assert held == 0


@pytest.mark.parametrize("write", list(WRITES))
def test_a_statement_a_host_refuses_at_its_cursor_after_the_gate_leaves_nothing_open(
        handed_over, pg_engine, one_connection_engine, write):
    """A host's own check at the cursor, run after the gate's (class-wide) one."""
    from sqlalchemy import event

    refusing = [True]

    def refuse_at_the_cursor(conn, cursor, statement, parameters, context, executemany):
        if refusing[0] and statement.startswith(("INSERT INTO prescription", "UPDATE prescription")):
            raise RuntimeError("refused at the cursor")

    # not a recorder: a host's own check that refuses at the cursor, after the gate's judgment
    event.listen(one_connection_engine, "before_cursor_execute", refuse_at_the_cursor)
    with one_connection_engine.connect() as tab:
        tab = tab.execution_options(isolation_level="AUTOCOMMIT")
        with pytest.raises(RuntimeError):
            WRITES[write](tab, "refused")
        refusing[0] = False
        held = tab.connection.dbapi_connection
        assert held.autocommit and held.info.transaction_status == TRANSACTION_STATUS_IDLE
        assert left_in_a_transaction(pg_engine) == 0
        in_autocommit_and_committing_at_once(tab, pg_engine)
    assert not seen_by_another_session(pg_engine, "refused")
