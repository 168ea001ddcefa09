"""Concurrency test support: a thread keeping its outcome, and waiting until a
backend of the test's own database waits for a lock (test workers share one
PostgreSQL cluster, so waits of other databases must not count)."""

from __future__ import annotations

import threading
import time

from sqlalchemy import text

# A row lock wait shows as a transaction id lock, which has no database of its
# own: a waiter is counted when its backend is connected to this database.
_WAITERS = (
    "SELECT count(*) FROM pg_locks WHERE NOT granted {only_advisory} AND pid IN "
    "(SELECT pid FROM pg_stat_activity WHERE datname = current_database())"
)


def wait_for_waiter(engine, *, advisory: bool = False, timeout: float = 30.0) -> None:
    """Block until a backend of this database waits for a lock (an advisory
    one when `advisory`); fails after `timeout` seconds."""
    sql = text(_WAITERS.format(only_advisory="AND locktype = 'advisory'" if advisory else ""))
    deadline = time.monotonic() + timeout
    with engine.connect() as conn:
        while time.monotonic() < deadline:
            waiting = conn.execute(sql).scalar_one()
            conn.rollback()
            if waiting:
                return
            time.sleep(0.01)
    raise AssertionError("no session waited for " + ("an advisory lock" if advisory else "a lock"))


class Worker(threading.Thread):
    """Runs fn() on its own thread, keeping its result or error."""

    def __init__(self, fn):
        super().__init__(daemon=True)
        self.fn = fn
        self.result = None
        self.error = None

    def run(self):
        try:
            self.result = self.fn()
        except BaseException as exc:  # reported by the test
            self.error = exc

    def outcome(self, timeout: float = 120.0):
        self.join(timeout)
        assert not self.is_alive(), "worker did not finish"
        if self.error is not None:
            raise self.error
        return self.result
