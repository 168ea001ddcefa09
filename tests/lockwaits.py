"""Concurrency test support: a thread keeping its outcome, and waiting until a
backend of the test's own database waits for a lock (test workers share one
PostgreSQL cluster, so waits of other databases must not count)."""

from __future__ import annotations

import threading
import time

from sqlalchemy import text

# A row lock wait shows as a transaction id lock, which has no database of its
# own: a waiter is counted when its backend is connected to this database.
_THIS_DATABASE = "pid IN (SELECT pid FROM pg_stat_activity WHERE datname = current_database())"


def _lock_filter(*, advisory=False, pid=None, key=None, namespace=None, xact=None):
    """The WHERE terms and parameters choosing locks of this database: only
    advisory ones (`advisory`, implied by `key` and `namespace`), of one
    backend (`pid`), of one key (`key`: the bigint of pg_advisory_xact_lock(k),
    or the pair (a, b) of pg_advisory_xact_lock(a, b)), of any pair whose
    first number is `namespace`, or on one transaction (`xact`: its
    txid_current(), as a row of that transaction met by another's write
    is waited for; or a list of them, any one of them)."""
    terms, params = [_THIS_DATABASE], {}
    if xact is not None:
        # pg_locks names a transaction by its 32-bit id, txid_current() adds the epoch
        xacts = xact if isinstance(xact, (list, tuple)) else [xact]
        names = ", ".join(f":xact{i}" for i in range(len(xacts)))
        terms.append(f"locktype = 'transactionid' AND transactionid::text::bigint IN ({names})")
        params.update({f"xact{i}": x % 2**32 for i, x in enumerate(xacts)})
    if advisory or key is not None or namespace is not None:
        terms.append("locktype = 'advisory'")
    if pid is not None:
        terms.append("pid = :pid")
        params["pid"] = pid
    if isinstance(key, tuple):
        namespace, key = key
    if namespace is not None:
        # classid and objid are unsigned 32-bit: a negative int key is its two's complement
        terms.append("objsubid = 2 AND classid::bigint = :lock_ns")
        params["lock_ns"] = namespace % 2**32
        if key is not None:
            terms.append("objid::bigint = :lock_id")
            params["lock_id"] = key % 2**32
    elif key is not None:
        terms.append("objsubid = 1 AND ((classid::bigint << 32) | objid::bigint) = :lock_key")
        params["lock_key"] = key
    return " AND ".join(terms), params


def lock_count(conn, *, granted: bool, **filters) -> int:
    """The number of locks of this database, held (`granted`) or waited for,
    chosen by the filters of `_lock_filter`."""
    where, params = _lock_filter(**filters)
    state = "granted" if granted else "NOT granted"
    return conn.execute(text(f"SELECT count(*) FROM pg_locks WHERE {state} AND {where}"), params).scalar_one()


def waiters(conn, **filters) -> int:
    """The number of waits for a lock in this database (filters as `_lock_filter`)."""
    return lock_count(conn, granted=False, **filters)


def wait_for_waiter(engine, *, advisory: bool = False, pid=None, key=None, namespace=None, xact=None,
                    count: int = 1, timeout: float = 120.0) -> None:
    """Block until `count` waits for a lock show in this database (an advisory
    one when `advisory`; of backend `pid`; of one `key` or `namespace`; on
    transaction `xact`, or any of a list, as `_lock_filter` reads them);
    fails after `timeout` seconds, a bound for a wait that never comes (as long as a worker's
    outcome), not for one that a loaded machine is slow to reach."""
    filters = {"advisory": advisory, "pid": pid, "key": key, "namespace": namespace, "xact": xact}
    deadline = time.monotonic() + timeout
    with engine.connect() as conn:
        while time.monotonic() < deadline:
            waiting = waiters(conn, **filters)
            conn.rollback()
            if waiting >= count:
                return
            time.sleep(0.01)
    what = ", ".join(f"{k}={v!r}" for k, v in filters.items() if v not in (None, False)) or "any lock"
    raise AssertionError(f"no session waited for a lock ({what})")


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
