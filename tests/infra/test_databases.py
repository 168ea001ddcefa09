import threading
import time

from sqlalchemy import text

import app.db

from ..lockwaits import waiters


def _wait_until(predicate, timeout=120.0):  # a bound for a hang, as tests/lockwaits.py's
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def test_session_reaches_the_database_the_host_uses(db_url, engine, session):
    assert session.execute(text("SELECT 1")).scalar_one() == 1
    assert engine.dialect.name == db_url.split(":")[0].split("+")[0]
    assert app.db.engine is engine
    with app.db.new_session() as other:
        assert other.get_bind() is engine
    sessions = app.db.get_session()
    assert next(sessions).get_bind() is engine
    sessions.close()


def test_postgres_compares_text_bytewise(pg_engine):
    with pg_engine.connect() as conn:
        assert conn.execute(text("SHOW lc_collate")).scalar_one() == "C"
        assert conn.execute(text("SHOW server_encoding")).scalar_one() == "UTF8"
        # Under C collation upper case sorts before lower case.
        assert conn.execute(text("SELECT 'B' < 'a'")).scalar_one() is True


def test_second_session_waits_for_first_sessions_lock(pg_engine, make_session):
    first, second = make_session(), make_session()
    order = []
    second_locked = threading.Event()

    def contender():
        second.execute(text("SELECT pg_advisory_xact_lock(4242)"))
        order.append("second locked")
        second_locked.set()
        second.commit()

    first.execute(text("SELECT pg_advisory_xact_lock(4242)"))
    order.append("first locked")
    thread = threading.Thread(target=contender, daemon=True)
    thread.start()

    def contender_is_waiting():
        with pg_engine.connect() as probe:
            return waiters(probe, advisory=True) == 1

    assert _wait_until(contender_is_waiting)
    assert not second_locked.is_set()
    order.append("first commits")
    first.commit()
    assert second_locked.wait(120)
    thread.join(120)
    assert order == ["first locked", "first commits", "second locked"]
