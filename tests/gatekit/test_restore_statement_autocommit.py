"""Statements on a PostgreSQL connection in autocommit, after a restore that
handed patient ids to other persons. A statement the gate judges runs in a
transaction of its own, from the gate's table lock to the statement's end:
one that passes is committed at once, as autocommit promises; one refused,
failing in the database or never reaching its cursor writes nothing and
leaves no transaction open, the connection in autocommit and its next
statements committed at once. Statements the gate does not judge run in
autocommit as they always did."""

from contextlib import ExitStack

import pytest
from psycopg2.extensions import TRANSACTION_STATUS_IDLE, TRANSACTION_STATUS_INTRANS
from sqlalchemy import event, func, insert, text
from sqlalchemy.exc import CompileError, IntegrityError
from sqlmodel import Session, select

import app.models as m

from .test_restore_handover_record import U3
from .test_restore_statement_saves import (CONTRADICTING, FORMER_HOLDER, REFUSED, RIGHT, RX, T, handed_over,  # noqa: F401
                                           prescriptions, row)

BEFORE = [(1, "u-1"), (1, "u-1")]  # prescriptions 7 and 8 after the restore


def autocommit(engine):
    return engine.connect().execution_options(isolation_level="AUTOCOMMIT")


def on_a_session(conn, write):
    """A session bound to the autocommit connection writing by `write`."""
    with Session(bind=conn) as s:
        write(s)
        s.commit()


def left_in_a_transaction(engine):
    """Backends of this database other than the asking one idle inside a transaction."""
    with engine.connect() as probe:
        return probe.execute(text(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND pid <> pg_backend_pid() AND state LIKE 'idle in transaction%'")).scalar_one()


def seen_by_another_session(engine, notes):
    with Session(engine) as other:
        return other.exec(select(RX).where(RX.notes == notes)).first() is not None


def setting_seen_by_another_session(engine, key):
    with Session(engine) as other:
        return other.get(m.SystemSetting, key) is not None


def in_autocommit_and_committing_at_once(conn, engine, idle=True):
    """The connection holds no transaction and is in autocommit (`idle`),
    and its next statements (one the gate judges, one it does not) are seen
    by another session before the connection is let go."""
    raw = conn.connection.dbapi_connection
    if idle:
        assert raw.autocommit and raw.info.transaction_status == TRANSACTION_STATUS_IDLE
    conn.execute(T.insert().values(**row(RIGHT, "the next line")))
    assert seen_by_another_session(engine, "the next line")
    conn.execute(insert(m.SystemSetting).values(key="clinic.fax", value="1"))
    assert setting_seen_by_another_session(engine, "clinic.fax")
    assert raw.autocommit and raw.info.transaction_status == TRANSACTION_STATUS_IDLE
    assert left_in_a_transaction(engine) == 0


@pytest.fixture
def cursor_states(pg_engine):
    """(the statement's first words, the connection's transaction status) at
    each cursor an autocommit connection of the engine runs, as it runs."""
    seen = []

    def note(cursor, statement, parameters, context):
        conn = context.root_connection
        if conn.get_execution_options().get("isolation_level") == "AUTOCOMMIT":
            seen.append((" ".join(statement.split()[:3]), conn.connection.dbapi_connection.info.transaction_status))

    for when in ("do_execute", "do_executemany"):
        event.listen(pg_engine, when, note)
    yield seen
    for when in ("do_execute", "do_executemany"):
        event.remove(pg_engine, when, note)


PASSING = {
    "insert statement": lambda c: c.execute(T.insert().values(**row(RIGHT, "saved"))),
    "executemany insert": lambda c: c.execute(T.insert(), [row(RIGHT, "saved"), row((1, "u-1"), "saved")]),
    "update statement": lambda c: c.execute(
        T.update().where(T.c.id == 7).values(patient_id=RIGHT[0], patient_uid=RIGHT[1], notes="saved")),
    "bulk_insert_mappings on a session": lambda c: on_a_session(
        c, lambda s: s.bulk_insert_mappings(RX, [row(RIGHT, "saved"), row(RIGHT, "saved")])),
    "bulk_save_objects on a session": lambda c: on_a_session(
        c, lambda s: s.bulk_save_objects([RX(**row(RIGHT, "saved"))])),
    "bulk_update_mappings on a session": lambda c: on_a_session(
        c, lambda s: s.bulk_update_mappings(RX, [{"id": 7, "patient_id": 4, "patient_uid": U3, "notes": "saved"},
                                                 {"id": 8, "patient_id": 4, "patient_uid": U3, "notes": "saved"}])),
}


@pytest.mark.parametrize("form", list(PASSING))
def test_a_passing_statement_runs_with_the_gates_lock_held_and_is_committed_at_once(
        handed_over, pg_engine, cursor_states, form):
    with autocommit(pg_engine) as conn:
        PASSING[form](conn)
        assert seen_by_another_session(pg_engine, "saved")
        written = [state for words, state in cursor_states if words.startswith(("INSERT INTO prescription",
                                                                                "UPDATE prescription"))]
        assert written and set(written) == {TRANSACTION_STATUS_INTRANS}
        in_autocommit_and_committing_at_once(conn, pg_engine)
    assert RIGHT in prescriptions(handed_over)


UNJUDGED = {
    "a setting": lambda c: c.execute(insert(m.SystemSetting).values(key="clinic.phone", value="1")),
    "a read of the patient-bound table": lambda c: c.execute(select(RX)).all(),
    "sql text writing the table": lambda c: c.execute(text("UPDATE prescription SET notes = 'by text' WHERE id = 7")),
    "a delete on a bare connection": lambda c: c.execute(T.delete().where(T.c.id == 99)),
}


def test_statements_the_gate_does_not_judge_run_in_autocommit(handed_over, pg_engine, cursor_states):
    with autocommit(pg_engine) as conn:
        for form in UNJUDGED.values():
            form(conn)
        assert len(cursor_states) == len(UNJUDGED)
        assert {state for _, state in cursor_states} == {TRANSACTION_STATUS_IDLE}, cursor_states
        with Session(pg_engine) as other:
            assert other.get(m.SystemSetting, "clinic.phone") is not None
            assert sorted(r.notes for r in other.exec(select(RX))) == ["by text", "u-1's too"]


REFUSALS = {
    "former holder": lambda c: c.execute(T.insert().values(**row(FORMER_HOLDER))),
    "contradicting": lambda c: c.execute(T.insert().values(**row(CONTRADICTING))),
    "executemany with one former holder": lambda c: c.execute(T.insert(), [row(RIGHT), row(FORMER_HOLDER)]),
    "update onto a former holder": lambda c: c.execute(
        T.update().where(T.c.id == 7).values(patient_id=FORMER_HOLDER[0], patient_uid=FORMER_HOLDER[1])),
    "a uid alone its patient does not hold": lambda c: c.execute(T.update().where(T.c.id == 7).values(patient_uid=U3)),
    # refused just before its cursor runs
    "an expression for the uid": lambda c: c.execute(
        T.insert().values(patient_id=RIGHT[0], patient_uid=func.lower(U3), notes="x")),
    "bulk_insert_mappings on a session": lambda c: on_a_session(
        c, lambda s: s.bulk_insert_mappings(RX, [row(RIGHT), row(FORMER_HOLDER)])),
}


@pytest.mark.parametrize("form", list(REFUSALS))
def test_a_refused_statement_writes_nothing_and_leaves_the_connection_in_autocommit(handed_over, pg_engine, form):
    with autocommit(pg_engine) as conn:
        with pytest.raises(ValueError, match=REFUSED):
            REFUSALS[form](conn)
        assert prescriptions(handed_over) == BEFORE
        in_autocommit_and_committing_at_once(conn, pg_engine)


FAILURES = {
    "a duplicate id": lambda c: c.execute(T.insert().values(id=7, **row(RIGHT))),
    "a patient id no patient holds": lambda c: c.execute(T.insert().values(**row((99, "u-99")))),
    "executemany with a duplicate id": lambda c: c.execute(
        T.insert(), [dict(row(RIGHT), id=50), dict(row(RIGHT), id=8)]),
    "bulk_insert_mappings with a duplicate id": lambda c: on_a_session(
        c, lambda s: s.bulk_insert_mappings(RX, [dict(row(RIGHT), id=50), dict(row(RIGHT), id=8)])),
}


@pytest.mark.parametrize("form", list(FAILURES))
def test_a_statement_failing_in_the_database_leaves_no_transaction_open(handed_over, pg_engine, form):
    with autocommit(pg_engine) as conn:
        with pytest.raises(IntegrityError):
            FAILURES[form](conn)
        assert prescriptions(handed_over) == BEFORE
        in_autocommit_and_committing_at_once(conn, pg_engine)


def refuse_after_the_gate(cursor, statement, parameters, context):
    """A host's own check at the cursor, listened on the clinic's engine after the gate's hook."""
    if context.execution_options.get("refused_by_the_host"):
        raise RuntimeError("refused by the host")


def refused_by_the_money_bound(conn):
    """An invoice (patient-bound, and a money table) over the money bound,
    refused by the database's constraint once the gate passed it (its refusal
    raised as coinrelay's)."""
    from datetime import datetime

    import app.services.coinrelay  # noqa: F401

    conn.execute(m.Invoice.__table__.insert().values(patient_id=RIGHT[0], patient_uid=RIGHT[1], total=0, discount=1e13,
                                                     status="unpaid", created_at=datetime(2024, 3, 1)))


ABANDONED = {
    "refused by the money bound after the gate": (ValueError, refused_by_the_money_bound),
    "refused by a host listener after the gate": (
        RuntimeError, lambda c: c.execute(T.insert().values(**row(RIGHT)).execution_options(refused_by_the_host=True))),
    "a statement that does not compile": (
        CompileError, lambda c: c.execute(T.insert().values(bogus=1, **row(RIGHT)))),
}
# what follows on the connection: (the statement, the words of its write,
# whether it runs in a transaction of its own), None where the connection is let go
THEN = {
    "a statement the gate judges": (
        lambda c: c.execute(T.insert().values(**row(RIGHT, "the next line"))), "INSERT INTO prescription", True),
    "a statement it does not judge": (
        lambda c: c.execute(insert(m.SystemSetting).values(key="clinic.fax", value="1")), "INSERT INTO systemsetting",
        False),
    "the connection let go": None,
}


@pytest.fixture
def autocommit_engine(pg_engine):
    """The clinic's engine in autocommit for every connection, with a host's
    own check at the cursor after the gate's, and the listeners a test adds
    at the cursor (`autocommit_engine.listen(when, fn)`) taken off its
    dialect at the end."""
    engine = pg_engine.execution_options(isolation_level="AUTOCOMMIT")
    listened = []

    def listen(when, fn):
        # on the clinic's dialect, which its copies share: after the gate's hook
        event.listen(engine, when, fn)
        listened.append((when, fn))

    engine.listen = listen
    # not a recorder: a host's own check that refuses a statement after the gate passed it
    for when in ("do_execute", "do_executemany"):
        listen(when, refuse_after_the_gate)
    yield engine
    for when, fn in listened:
        event.remove(engine, when, fn)


def taken_again(stack, engine, held):
    """A connection of `engine` on the pooled `held`, every connection the
    pool lends before it kept out (held by `stack`) until the test's end."""
    for _ in range(engine.pool.size() + engine.pool._max_overflow + 1):
        again = stack.enter_context(engine.connect())
        if again.connection.dbapi_connection is held:
            return again
    raise AssertionError("the connection let go is not in the pool")


@pytest.mark.parametrize("then", list(THEN))
@pytest.mark.parametrize("form", list(ABANDONED))
def test_a_judged_statement_that_never_reaches_its_cursor_leaves_no_transaction_behind(
        handed_over, pg_engine, autocommit_engine, form, then):
    """Its transaction holds the gate's lock until the connection's next
    statement or its end: the next statement runs as it would have, and a
    connection let go goes back to the pool idle and in autocommit."""
    error, write = ABANDONED[form]
    states = []
    for when in ("do_execute", "do_executemany"):
        autocommit_engine.listen(when, lambda cursor, statement, parameters, context: states.append(
            (" ".join(statement.split()[:3]), cursor.connection.info.transaction_status)))
    with autocommit_engine.connect() as conn:
        held = conn.connection.dbapi_connection
        with pytest.raises(error):
            write(conn)
        if THEN[then] is not None:
            run, words, own = THEN[then]
            run(conn)
            assert [state for written, state in states if written == words] == [
                TRANSACTION_STATUS_INTRANS if own else TRANSACTION_STATUS_IDLE]
            assert (seen_by_another_session(pg_engine, "the next line") if own else
                    setting_seen_by_another_session(pg_engine, "clinic.fax"))
            assert held.autocommit and held.info.transaction_status == TRANSACTION_STATUS_IDLE
    assert left_in_a_transaction(pg_engine) == 0
    with ExitStack() as stack:
        again = taken_again(stack, autocommit_engine, held)
        assert held.autocommit and held.info.transaction_status == TRANSACTION_STATUS_IDLE
        again.execute(T.insert().values(**row(RIGHT, "taken again")))
        assert seen_by_another_session(pg_engine, "taken again")
    assert sorted(set(prescriptions(handed_over))) == sorted(set(BEFORE + [RIGHT]))
