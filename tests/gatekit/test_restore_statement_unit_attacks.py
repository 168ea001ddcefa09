"""Attacks on the statement gate's units and locks: the forms a host
developer's ORM habits, a doctor's second tab and a clinic's own listeners
take (ORM-enabled updates, savepoints, parameter rows in autocommit, a
listener of the host's own refusing a statement)."""

import pytest
from sqlalchemy import bindparam, event, update

from .test_restore_statement_patient_id import (  # noqa: F401  (fixtures)
    A, B, C, REFUSED, RX, clinic, people, save_or_be_kept_out, stored)

c = RX.__table__.c


def query_update(values, where, sync):
    return lambda s: s.query(RX).filter(where).update(values, synchronize_session=sync)


def orm_update(values, where, sync):
    return lambda s: s.execute(update(RX).where(where).values(values).execution_options(synchronize_session=sync))


# (name, the statement a fresh session runs, refused): line 62 of patient 3 (C)
# onto patient 2 (B), or line 63 (no uid) onto patient 2
ORM_FORMS = [
    ("Query.update by attribute, evaluate", query_update({RX.patient_id: 2}, RX.id == 62, "evaluate"), True),
    ("Query.update by name, evaluate", query_update({"patient_id": 2}, RX.id == 62, "evaluate"), True),
    ("Query.update by attribute, fetch", query_update({RX.patient_id: 2}, RX.id == 62, "fetch"), True),
    ("update() by attribute, fetch", orm_update({RX.patient_id: 2}, RX.id == 62, "fetch"), True),
    ("update() by column, no sync", orm_update({c.patient_id: 2}, RX.id == 62, False), True),
    ("update() with ordered values", lambda s: s.execute(
        update(RX).where(RX.id == 62).ordered_values((RX.patient_id, 2))
        .execution_options(synchronize_session=False)), True),
    ("a table update with ordered values", lambda s: s.execute(
        RX.__table__.update().where(c.id == 62).ordered_values((c.patient_id, 2), (c.notes, "moved"))), True),
    ("update() by attribute, onto the row's own person", orm_update({RX.patient_id: 2}, RX.id == 63, "fetch"),
     False),
]


@pytest.mark.parametrize("run, refused", [r[1:] for r in ORM_FORMS], ids=[r[0] for r in ORM_FORMS])
def test_orm_enabled_updates_of_a_patient_id_are_judged(gk, make_session, run, refused):
    clinic(make_session)
    before = stored(make_session)
    s = make_session()
    if refused:
        with pytest.raises(ValueError, match=REFUSED):
            run(s)
        s.rollback()
        assert stored(make_session) == before
    else:
        run(s)
        s.commit()
        assert stored(make_session)[63] == (2, None)


def test_a_refused_update_inside_a_savepoint_leaves_the_sessions_other_work(gk, make_session):
    """The doctor's save writes a note, then tries a move a savepoint wraps:
    the move is refused, the note commits."""
    clinic(make_session)
    s = make_session()
    s.execute(update(RX).where(RX.id == 61).values(notes="kept"))
    with pytest.raises(ValueError, match=REFUSED):
        with s.begin_nested():
            s.execute(update(RX).where(RX.id == 62).values(patient_id=2))
    s.execute(update(RX).where(RX.id == 63).values(patient_id=2))
    s.commit()
    lines = stored(make_session)
    assert lines[62] == (3, C) and lines[63] == (2, None)
    with make_session() as other:
        assert other.get(RX, 61).notes == "kept"


# (name, parameter rows (line, patient id), refused)
AUTOCOMMIT_MANY = [
    ("each on its own person", [(63, 2), (60, 2)], False),
    ("the last onto another person", [(63, 2), (62, 2)], True),
]


@pytest.mark.parametrize("rows, refused", [r[1:] for r in AUTOCOMMIT_MANY], ids=[r[0] for r in AUTOCOMMIT_MANY])
def test_parameter_rows_on_an_autocommit_connection_are_one_unit(gk, engine, make_session, rows, refused):
    clinic(make_session)
    before = stored(make_session)
    stmt = RX.__table__.update().where(c.id == bindparam("rid")).values(patient_id=bindparam("pid"))
    with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        params = [{"rid": i, "pid": p} for i, p in rows]
        if refused:
            with pytest.raises(ValueError, match=REFUSED):
                conn.execute(stmt, params)
        else:
            conn.execute(stmt, params)
        with make_session() as other:  # committed (or nothing) already, the connection still held
            expected = dict(before)
            if not refused:
                expected.update({i: (p, before[i][1]) for i, p in rows})
            assert {r.id: (r.patient_id, r.patient_uid) for r in other.query(RX)} == expected


class HostRefusal(Exception):
    pass


def test_a_host_listener_refusing_an_autocommit_statement_leaves_no_lock(gk, engine, make_session):
    """The clinic's own before_cursor_execute listener (a maintenance-mode
    guard, say) refuses a judged statement on an autocommit connection:
    while that connection is still held, another session writes at once,
    and the connection's own next statement commits on its own."""
    clinic(make_session)

    # not a recorder: the host's own guard, which refuses the statement after
    # the gate deferred its judgment (what a maintenance-mode listener does)
    def guard(conn, cursor, statement, parameters, context, executemany):
        if statement.startswith("UPDATE prescription") and "notes" not in statement:
            raise HostRefusal("read-only")

    event.listen(engine, "before_cursor_execute", guard)
    try:
        no_wait = "PRAGMA busy_timeout = 0" if engine.dialect.name == "sqlite" else "SET lock_timeout = '2s'"
        with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
            with pytest.raises(HostRefusal):
                conn.execute(RX.__table__.update().where(c.id == 63).values(patient_id=2))
            with make_session() as other:
                other.connection().exec_driver_sql(no_wait)
                other.execute(update(RX).where(RX.id == 61).values(notes="written meanwhile"))
                other.commit()
            raw = conn.connection.dbapi_connection
            if engine.dialect.name == "sqlite":
                assert not raw.in_transaction
    finally:
        event.remove(engine, "before_cursor_execute", guard)
    assert stored(make_session)[63] == (3, None)


def test_a_line_saved_into_the_reach_of_an_update_writing_the_uid_alone_keeps_its_person(gk, engine, make_session):
    """Lines from 63 on are given uid C (patient 3's): the one the update
    reaches when judged is patient 3's. A doctor's line 64 on patient 1
    under A commits as the update's cursor is about to run: it must not be
    given C (it is kept out until the update committed, then saved)."""
    clinic(make_session)
    armed, outcome = [True], []

    def save_line_64():
        save_or_be_kept_out(make_session, engine, outcome, "2s", id=64, patient_id=1, patient_uid=A, notes="new")

    # not a recorder: it commits the racing save once, as the update's cursor
    # is about to run (on the clinic's dialect, after the gate's hook: the
    # gate has judged the update)
    def at_cursor(cursor, statement, parameters, context):
        if armed[0] and statement.startswith("UPDATE prescription "):
            armed[0] = False
            save_line_64()

    late = make_session()
    late.connection()  # the engine's first session: the gate's hook on it
    event.listen(engine, "do_execute", at_cursor)
    try:
        late.execute(update(RX).where(RX.id >= 63).values(patient_uid=C).execution_options(synchronize_session=False))
        late.commit()
    finally:
        event.remove(engine, "do_execute", at_cursor)
        late.close()
    if outcome == ["kept out"]:
        save_line_64()
    assert outcome[-1] == "saved", outcome
    lines = stored(make_session)
    assert (lines[63], lines[64]) == ((3, C), (1, A)), outcome


# --- PostgreSQL: two writers of one table at once (two sessions, the wait seen in pg_locks)

def merge(make_session, source, target):
    import app.services.chartroll as desk

    with make_session() as s:
        desk.merge_patients(s, source_patient_id=source, target_patient_id=target, actor_user_id=None,
                            reason="same person")
        s.commit()


def while_moving_lines(engine, pg_engine, second):
    """A hook starting `second` on its own thread once, as the first
    session's move of prescription lines is about to run, and returning
    once `second` waits for a lock; the second's worker is kept in the list."""
    from ..lockwaits import Worker, wait_for_waiter

    started = []

    # not a recorder: it starts the second session once, as the first's move
    # of the lines is about to run, and returns once that session waits
    def before_cursor(conn, cursor, statement, parameters, context, executemany):
        if not started and statement.startswith("UPDATE prescription "):
            started.append(Worker(second))
            started[0].start()
            wait_for_waiter(pg_engine)

    event.listen(engine, "before_cursor_execute", before_cursor)
    return started, lambda: event.remove(engine, "before_cursor_execute", before_cursor)


def test_two_desk_merges_onto_one_chart_at_once_both_move_their_lines(gk, engine, pg_engine, make_session,
                                                                     main_server):
    """Two receptionists merge patients 1 and 3 into patient 2 at once: the
    second waits for the first, and both charts' lines end on patient 2."""
    clinic(make_session)
    started, stop = while_moving_lines(engine, pg_engine, lambda: merge(make_session, 3, 2))
    try:
        merge(make_session, 1, 2)
    finally:
        stop()
    started[0].outcome()
    lines = stored(make_session)
    assert {lines[i][0] for i in list(range(10, 60)) + [62, 63]} == {2}


def test_two_sessions_each_moving_a_line_they_saved_by_patient_id_both_commit(gk, engine, pg_engine, make_session):
    """Two doctors' tabs each save a line on patient 3 (C), then file it by
    patient id on patient 3 again (a host's correction step): each move
    writes only the line it reached when judged, so neither waits for the
    other's saved line and neither is rolled back as a deadlock."""
    from ..lockwaits import Worker, waiters

    clinic(make_session)
    first, second = make_session(), make_session()
    for s, rx in [(first, 70), (second, 71)]:
        s.add(RX(id=rx, patient_id=3, patient_uid=C, notes="saved"))
        s.flush()
    moving = Worker(lambda: first.execute(update(RX).where(RX.id == 70).values(patient_id=3)))
    moving.start()
    waited = False
    with pg_engine.connect() as watch:
        while moving.is_alive() and not waited:
            waited = waiters(watch) > 0  # the first tab's move held up by the second tab's saved line
            watch.rollback()
            moving.join(0.01)
    second.execute(update(RX).where(RX.id == 71).values(patient_id=3))  # (where the first waits, a deadlock)
    second.commit()
    moving.outcome()
    first.commit()
    assert not waited
    lines = stored(make_session)
    assert lines[70] == (3, C) and lines[71] == (3, C)


# --- an ORM session on an autocommit connection: each flush's statements are
# judged by the gate too, each committed at once (the desk merge is not among
# them: it runs in one transaction of its caller)
def add_line(s):
    s.add(RX(id=70, patient_id=3, patient_uid=C, notes="new"))


def edit_line(s):
    s.get(RX, 62).notes = "edited"


def move_line(s):
    line = s.get(RX, 63)
    line.patient_id, line.patient_uid = 2, B


def delete_line(s):
    s.delete(s.get(RX, 61))


# (name, the session's work, what another session sees of lines 61-63 and 70 once it flushed)
AUTOCOMMIT_SESSION_WORK = [
    ("a new line", add_line, {70: (3, C)}),
    ("a line's notes edited", edit_line, {62: (3, C)}),
    ("a line moved with its uid", move_line, {63: (2, B)}),
    ("a line deleted", delete_line, {61: None}),
]


@pytest.mark.parametrize("work, seen", [r[1:] for r in AUTOCOMMIT_SESSION_WORK],
                         ids=[r[0] for r in AUTOCOMMIT_SESSION_WORK])
def test_an_orm_session_on_an_autocommit_connection_saves_at_once(gk, engine, make_session, work, seen):
    from sqlmodel import Session

    clinic(make_session)
    with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        with Session(bind=conn) as s:
            work(s)
            s.flush()
            lines = stored(make_session)  # another session, the autocommit one still open
            assert {rx: lines.get(rx) for rx in seen} == seen
            s.commit()
        raw = conn.connection.dbapi_connection
        if engine.dialect.name == "sqlite":
            assert raw.isolation_level is None and not raw.in_transaction
        else:
            assert raw.autocommit is True


# --- a listener of the host's own running a statement of its own on the
# connection as an autocommit statement is on its way to its cursor (an audit
# trigger's actor set, a configuration read)
def actor_set_by(event_name, own="a read"):
    running = []

    def listener(conn, *args):
        if running:
            return
        running.append(True)
        try:
            if own == "a line's note":  # a statement the gate judges in its turn
                conn.execute(RX.__table__.update().where(c.id == 61).values(notes="touched"))
            elif conn.dialect.name == "postgresql":
                conn.exec_driver_sql("SELECT set_config('app.actor', 'desk', false)")
            else:
                conn.exec_driver_sql("SELECT 1")
        finally:
            running.clear()
    if event_name == "before_cursor_execute":
        # not a recorder: the host's listener, running a statement of its own
        # on the connection before the judged one's cursor
        def at_cursor(conn, cursor, statement, parameters, context, executemany):
            if statement.startswith("UPDATE prescription"):
                listener(conn)
        return at_cursor

    def at_execute(conn, clauseelement, multiparams, params, execution_options):
        if getattr(clauseelement, "table", None) is RX.__table__:
            listener(conn)
    return at_execute


@pytest.mark.parametrize("own", ["a read", "a line's note"])
@pytest.mark.parametrize("event_name", ["before_execute", "before_cursor_execute"])
def test_an_autocommit_statement_is_judged_though_a_host_listener_runs_a_statement_before_its_cursor(
        gk, engine, make_session, event_name, own):
    """Line 62 of patient 3 (C) onto patient 2 (B) is refused, and nothing
    of it is written."""
    clinic(make_session)
    before = stored(make_session)
    listener = actor_set_by(event_name, own)
    event.listen(engine, event_name, listener)
    try:
        with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
            with pytest.raises(ValueError, match=REFUSED):
                conn.execute(RX.__table__.update().where(c.id == 62).values(patient_id=2))
    finally:
        event.remove(engine, event_name, listener)
    assert stored(make_session) == before
