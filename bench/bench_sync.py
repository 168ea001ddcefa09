"""Sync ledger hot paths.

  stamp_outbox          5 000 outbox rows stamped in one transaction; every
                        stamp reads the epoch file and the role file
  live sequence         N concurrent PostgreSQL transactions, each taking 10
                        live sequence numbers, against a fair floor: the same
                        transactions taking the counter row's lock with a
                        bare SELECT ... FOR UPDATE and writing it with one
                        UPDATE (goal: 0.8 of its throughput); and against a
                        plain Python rendition

Profile of the live sequence, one thread, 300 transactions (cProfile, which
sees the module's functions): the floor 0.83 ms a transaction, the module
1.35 ms (0.61). The statements and the lock are the same (one SELECT ... FOR
UPDATE, one UPDATE at the commit's flush); the difference is the work each
number does in the session: two attribute sets on the SQLModel row (pydantic's
and SQLAlchemy's __setattr__, 0.07 ms of 0.12 ms a call) and the session's
add with its cascade, ten times a transaction, all under the row lock, so
with 8 threads it is the lock holder's time that grows.

The row lock's hold, timed from the SELECT ... FOR UPDATE's answer to the
commit's end (8 threads, a machine at load 36): the floor 0.83-0.96 ms (its
UPDATE and the commit), the module 1.70-1.78 ms, of which the ten numbers
take 0.34-0.40 ms (the first one's loading of the row into the session among
them; each further number 14 us, the attribute sets 6.4 us and the add 3.4
us of it) and the commit 1.3-1.4 ms: the session's flush of the row (its
unit of work, then the UPDATE) before the COMMIT, where the floor sends its
UPDATE as text. With the ten numbers free the hold would still be 1.3 ms
against 0.9, about 0.65 of the floor's throughput: the goal of 0.8 asks the
caller's flush to cost no more than a bare UPDATE, and the number lives on
the session's row (the caller's flush writes it, its hooks see it), so the
goal stands missed. An add skipped for a row the session already holds
would save 1.7 us a number and is not made: the add also takes back a row
marked for deletion. Full size (load 36): the module 1.31 ms, the floor
810 us (0.62), the Python rendition 1.59 ms (1.21x).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_sync.py
PostgreSQL: BENCH_DATABASE_URL names an empty database, otherwise a throwaway
cluster is started from /usr/lib/postgresql/15/bin for the run.
The plain Python renditions of the same work are written out below.
"""

from __future__ import annotations

import json
import os
import shutil
import tempfile
import threading
import time
import uuid
from datetime import datetime
from pathlib import Path

_work = Path(tempfile.mkdtemp(prefix="bench-sync-"))
os.environ["STORAGE_ROOT_PATH"] = str(_work / "storage")
os.environ.setdefault("DATABASE_URL", f"sqlite:///{_work / 'unused.db'}")

from sqlalchemy import select, text  # noqa: E402
from sqlmodel import Session, SQLModel  # noqa: E402

import app.db as db  # noqa: E402
import app.models as m  # noqa: E402
import app.services.outpostdesk as od  # noqa: E402
import app.services.switchyard as sy  # noqa: E402
from benchlib import postgres_url, report  # noqa: E402

ROWS = 5_000
THREADS = int(os.environ.get("BENCH_SYNC_THREADS", "8"))
TRANSACTIONS = int(os.environ.get("BENCH_SYNC_TRANSACTIONS", "40"))


# ---------------------------------------------------------------- renditions

def py_read_json(path):
    try:
        data = json.loads(Path(path).read_text(encoding="utf-8"))
    except Exception:
        return {}
    return data if isinstance(data, dict) else {}


def py_role_state():
    doc = py_read_json(od._ROLE_FILE)
    role = str(doc.get("role") or "").strip().upper()
    if role not in ("MAIN", "BRANCH", "STANDALONE"):
        return {"role_selected": False, "role": "", "branch_code": "", "branch_name": "", "selected_at": None,
                "enterprise_suffix": "Enterprise V57"}
    return {"role_selected": True, "role": role, "branch_code": str(doc.get("branch_code") or ""),
            "branch_name": str(doc.get("branch_name") or ""), "selected_at": doc.get("selected_at"),
            "enterprise_suffix": "Enterprise V57"}


def py_normalize(raw):
    return str(raw or "").strip().upper().replace(" ", "-")


def py_int_reading(value, default):
    return int(value) if value else default


def py_ensure_local_epoch_state():
    path = sy._EPOCH_FILE
    state = py_read_json(path)
    changed = False
    if not str(state.get("node_instance_uid") or "").strip():
        state["node_instance_uid"] = str(uuid.uuid4())
        changed = True
    for key in ("node_epoch", "restore_epoch", "authority_epoch"):
        try:
            value = py_int_reading(state.get(key), 0)
        except (TypeError, ValueError, OverflowError):
            value = 0
        if value < 1:
            state[key] = 1
            changed = True
    view = py_role_state()
    state["branch_code"] = py_normalize(view["branch_code"])
    state["role"] = view["role"]
    if changed or not Path(path).exists():
        state["updated_at"] = datetime.utcnow().isoformat()
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        tmp = Path(str(path) + ".tmp")
        tmp.write_text(json.dumps(state, ensure_ascii=False, indent=2, sort_keys=True), encoding="utf-8")
        os.replace(tmp, path)
    return state


def py_stamp_outbox(row):
    state = py_ensure_local_epoch_state()
    fields = {
        "engine_version": sy.V19_ENGINE_VERSION,
        "node_instance_uid": str(state["node_instance_uid"]),
        "node_epoch": int(state["node_epoch"]),
        "restore_epoch": int(state["restore_epoch"]),
        "authority_epoch": int(state["authority_epoch"]),
    }
    for key, value in fields.items():
        setattr(row, key, value)
    row.shadow_only = False
    return row


def py_next_live_outbox_sequence(session):
    key = od._LIVE_SEQUENCE_SESSION_KEY
    txn = session.get_transaction()
    entry = session.info.get(key)
    row = None
    if isinstance(entry, tuple) and len(entry) == 2 and entry[0] is txn and isinstance(entry[1], m.SyncSequenceState):
        row = entry[1]
    if row is None:
        stmt = (select(m.SyncSequenceState)
                .where(m.SyncSequenceState.stream_key == od.LIVE_OUTBOX_SEQUENCE_STREAM_KEY)
                .with_for_update().execution_options(populate_existing=True))
        row = session.execute(stmt).scalars().first()
        if row is None:
            from sqlalchemy import func

            seed = session.execute(select(func.max(m.SyncOutbox.sequence_no))
                                   .where(m.SyncOutbox.shadow_only == False)).scalar()  # noqa: E712
            row = m.SyncSequenceState(stream_key=od.LIVE_OUTBOX_SEQUENCE_STREAM_KEY, current_sequence=int(seed or 0))
            session.add(row)
        session.info[key] = (txn if txn is not None else session.get_transaction(), row)
    row.current_sequence = int(row.current_sequence or 0) + 1
    row.updated_at = datetime.utcnow()
    session.add(row)
    return row.current_sequence


# ---------------------------------------------------------------- cases

def bench_stamping():
    od.select_role("BRANCH", branch_code="B01", branch_name="Bench branch")
    sy.ensure_local_epoch_state()
    engine = db.create_engine_for_url(f"sqlite:///{_work / 'stamp.db'}")
    SQLModel.metadata.create_all(engine)
    results = {}
    for name, stamp in (("module", sy.stamp_outbox), ("python", py_stamp_outbox)):
        best = float("inf")
        for run in range(3):
            with Session(engine) as session:
                rows = [m.SyncOutbox(entity="patient", operation="update", sequence_no=i) for i in range(ROWS)]
                start = time.perf_counter()
                for row in rows:
                    stamp(row)
                    session.add(row)
                best = min(best, time.perf_counter() - start)
                if run == 0:  # the stamped rows are insertable
                    session.flush()
                session.rollback()
        results[name] = best
    report(f"stamp_outbox, {ROWS} rows, one transaction (per row)", results["module"] / ROWS,
           results["python"] / ROWS, goal=1.0)
    engine.dispose()


def run_threads(engine, work):
    barrier = threading.Barrier(THREADS)
    errors = []

    def worker():
        try:
            with Session(engine) as session:
                barrier.wait()
                for _ in range(TRANSACTIONS):
                    work(session)
        except Exception as exc:  # pragma: no cover
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return elapsed


def bench_sequence(url):
    engine = db.create_engine_for_url(url, pool_size=THREADS + 2)
    SQLModel.metadata.create_all(engine)
    with Session(engine) as session:
        od.next_live_outbox_sequence(session)
        session.commit()
    lock = text("SELECT current_sequence FROM sync_sequence_states WHERE stream_key = :k FOR UPDATE")
    write = text("UPDATE sync_sequence_states SET current_sequence = :v, updated_at = :now WHERE stream_key = :k")

    def floor_transaction(session):
        key = od.LIVE_OUTBOX_SEQUENCE_STREAM_KEY
        current = session.execute(lock, {"k": key}).scalar()
        session.execute(write, {"k": key, "v": int(current or 0) + 10, "now": datetime.utcnow()})
        session.commit()

    def numbered(take):
        def transaction(session):
            for _ in range(10):
                take(session)
            session.commit()
            session.info.pop(od._LIVE_SEQUENCE_SESSION_KEY, None)
        return transaction

    total = THREADS * TRANSACTIONS
    timings = {}
    for name, work in (("floor", floor_transaction), ("module", numbered(od.next_live_outbox_sequence)),
                       ("python", numbered(py_next_live_outbox_sequence))):
        timings[name] = min(run_threads(engine, work) for _ in range(3))
    with Session(engine) as session:
        last = session.execute(select(m.SyncSequenceState.current_sequence)).scalar()
    expected = 1 + 10 * total * 3 * 3
    assert last == expected, (last, expected)
    case = f"next_live_outbox_sequence, {THREADS} threads x 10 (per transaction)"
    rates = {name: f"{total / t:.0f} transactions/s" for name, t in timings.items()}
    report(case, timings["module"] / total, timings["floor"] / total, baseline="floor", goal=0.8,
           note=f"{rates['module']} vs {rates['floor']}")
    report(case, timings["module"] / total, timings["python"] / total, goal=1.0,
           note=f"{rates['module']} vs {rates['python']}")
    engine.dispose()


def main():
    try:
        bench_stamping()
        with postgres_url() as url:
            bench_sequence(url)
    finally:
        shutil.rmtree(_work, ignore_errors=True)


if __name__ == "__main__":
    main()
