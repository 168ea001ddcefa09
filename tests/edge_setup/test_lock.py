"""The provisioning lock: a non-blocking PostgreSQL advisory lock on its own
connection; always granted elsewhere."""

import time

import pytest
from sqlalchemy import event, text

from app.models import SystemSetting
from ..lockwaits import lock_count
from ..statements import sent_statements

KEY = 5860959162775654998

# other test workers share the cluster, each with its own database
THIS_DATABASE = "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"


def _holders(engine):
    with engine.connect() as c:
        return lock_count(c, granted=True, key=KEY)


def _released(engine, timeout=120.0):
    """True once no session of this database holds the lock: the server ends a
    discarded connection's session, and with it its lock, a moment later."""
    deadline = time.monotonic() + timeout
    while _holders(engine):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def test_sqlite_grants_every_entry_and_runs_nothing(pw, tmp_path):
    from sqlmodel import Session

    from app.db import create_engine_for_url

    engine = create_engine_for_url(f"sqlite:///{tmp_path / 'lock.db'}")
    session = Session(engine)
    checkouts = []
    event.listen(engine, "checkout", lambda *a: checkouts.append(1))
    with sent_statements(engine) as statements:
        with pw._provisioning_lock(session) as first:
            with pw._provisioning_lock(session) as second:
                assert first is True and second is True
    assert statements == [] and checkouts == []
    session.close()
    engine.dispose()


def test_second_holder_and_nested_entry_are_refused(pw, make_session, pg_engine):
    one, two = make_session(), make_session()
    with pw._provisioning_lock(one) as held:
        assert held is True and _holders(pg_engine) == 1
        with pw._provisioning_lock(two) as other:
            assert other is False
        with pw._provisioning_lock(one) as nested:
            assert nested is False
        # Neither refused exit released the first holder's lock.
        assert _holders(pg_engine) == 1
        # The guarded work commits on the caller's session without releasing it.
        one.add(SystemSetting(key="x", value="1"))
        one.commit()
        assert _holders(pg_engine) == 1
        assert one.connection().execute(text("SELECT 1")).scalar() == 1
    assert _holders(pg_engine) == 0
    with pw._provisioning_lock(two) as again:
        assert again is True


def test_release_on_exception(pw, make_session, pg_engine):
    s = make_session()
    with pytest.raises(ZeroDivisionError):
        with pw._provisioning_lock(s) as held:
            assert held
            1 / 0
    assert _holders(pg_engine) == 0
    with pw._provisioning_lock(make_session()) as again:
        assert again is True


def test_lock_connection_holds_no_transaction(pw, make_session, pg_engine):
    with pw._provisioning_lock(make_session()):
        with pg_engine.connect() as c:
            states = c.execute(text(
                "SELECT state FROM pg_stat_activity a JOIN pg_locks l ON l.pid = a.pid "
                "WHERE l.locktype = 'advisory' " + THIS_DATABASE)).scalars().all()
    assert states == ["idle"]


def test_failed_unlock_discards_the_connection(pw, make_session, pg_engine, monkeypatch):
    real_text = pw.text

    def broken_unlock(sql):
        return real_text("SELECT pg_advisory_unlock_missing(:k)" if "unlock" in sql else sql)

    monkeypatch.setattr(pw, "text", broken_unlock)
    with pytest.raises(Exception) as err:
        with pw._provisioning_lock(make_session()) as held:
            assert held
    assert "pg_advisory_unlock_missing" in str(err.value)
    monkeypatch.setattr(pw, "text", real_text)
    # The connection was not pooled with the lock on it: PostgreSQL ended its session.
    assert _released(pg_engine)
    with pw._provisioning_lock(make_session()) as again:
        assert again is True


def test_failed_try_lock_closes_its_connection(pw, make_session, pg_engine, monkeypatch):
    real_text = pw.text
    monkeypatch.setattr(pw, "text", lambda sql: real_text("SELECT pg_try_advisory_lock_missing(:k)"))
    entered = []
    with pytest.raises(Exception):
        with pw._provisioning_lock(make_session()):
            entered.append(1)
    assert entered == [] and pg_engine.pool.checkedout() == 0
