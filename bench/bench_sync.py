"""Sync ledger hot paths.

  stamp_outbox          5 000 outbox rows stamped in one transaction; every
                        stamp reads the epoch file and the role file
  earlier identity      main judging a 10 000-event backlog of a branch's
                        earlier install, every event named by the new
                        install's authenticated contact, against the same
                        backlog under the branch's own identity (goal: 0.5
                        of its pace, a flat cost per event whatever the
                        number of events vouched for); for information, the
                        same with a backlog of 100 vouched events
  live sequence         N concurrent PostgreSQL transactions, each taking 10
                        live sequence numbers, against a floor doing the
                        same work: the counter row locked and loaded into
                        the session (the same SELECT ... FOR UPDATE), moved
                        on by ten once, and written by the caller's commit
                        through the session's flush (goal: 0.8 of its
                        throughput); for information, against the same
                        transactions as bare SQL (the lock taken by a bare
                        SELECT ... FOR UPDATE, the counter written by an
                        UPDATE sent as text, no goal); and against a plain
                        Python rendition

Why the floor flushes through the session: the numbers live on the session's
SyncSequenceState row (the session's entry holds it, the row's
current_sequence and updated_at move with each number, and the caller's
commit writes it, its flush hooks seeing it), so the work the caller's
transaction must do includes the session's flush of that row. The row lock's
hold, timed from the SELECT ... FOR UPDATE's answer to the commit's end (8
threads, a machine at load 36): the bare-SQL floor 0.83-0.96 ms (its UPDATE
and the commit), the module 1.70-1.78 ms, of which the ten numbers take
0.34-0.40 ms (the row's loading into the session among them; each further
number 14 us: the attribute sets through pydantic's and SQLAlchemy's
__setattr__ 6.4 us, the add 3.4 us) and the commit 1.3-1.4 ms (the session's
unit of work, then the UPDATE, then the COMMIT). Against the bare-SQL floor
the goal would ask the caller's flush to cost no more than an UPDATE sent as
text, which no caller of the session gets; against the floor that flushes the
same row the same way, what is left is the ten numbers' own work. An add
skipped for a row the session already holds would save 1.7 us a number and
is not made: the add also takes back a row marked for deletion.
Full size, the sides run in turn five times, the median run of each (three
runs of the script at load 67-72): the module 1.43-1.76 ms a transaction,
the floor through the session 1.37-1.66 ms (0.87-0.96), the bare-SQL floor
944 us-1.06 ms (0.60-0.68), the Python rendition 1.75-1.98 ms (1.11-1.24x).
With an untimed round first (every thread's pooled connection opened before
any side is timed), two runs at load 34-36: the module 1.59-1.73 ms, the
floor through the session 1.56-1.85 ms (0.98-1.07), the bare SQL 880 us-1.05
ms (0.55-0.61). One thread alone, CPU a transaction: the module 680-725 us,
the floor through the session 580 us, the bare SQL 325-370 us.
Taken as the best run of three or five rounds instead, the ratio to the floor
through the session wandered from 0.73 to 1.10 between runs of the script at
load 35-69 (a burst of load on one side's best run): the two differ by about 0.1
ms of work under a 1.3 ms lock hold.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_sync.py
PostgreSQL: BENCH_DATABASE_URL names an empty database, otherwise a throwaway
cluster is started from /usr/lib/postgresql/15/bin for the run.
The plain Python renditions of the same work are written out below.
"""

from __future__ import annotations

import json
import os
import shutil
import statistics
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
from benchlib import paired, postgres_url, report  # noqa: E402

ROWS = 5_000
THREADS = int(os.environ.get("BENCH_SYNC_THREADS", "8"))
TRANSACTIONS = int(os.environ.get("BENCH_SYNC_TRANSACTIONS", "40"))
ROUNDS = 5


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


BACKLOG = 10_000


def bench_earlier_identity():
    """The epoch judgement at main of events under an earlier identity the branch's
    authenticated contact vouched for, per event, against its own identity's events."""
    od.select_role("MAIN", branch_code="MAIN", branch_name="Bench main")
    sy.ensure_local_epoch_state()
    old, new = "0f0e0d0c-0b0a-4909-8807-060504030201", "1f1e1d1c-1b1a-4919-8817-161514131211"

    def epochs(uid, event_uid):
        return {"engine_version": sy.V19_ENGINE_VERSION, "node_instance_uid": uid, "node_epoch": 1,
                "restore_epoch": 1, "authority_epoch": 1, "event_uid": event_uid}

    def judged(size):
        engine = db.create_engine_for_url(f"sqlite:///{_work / f'identity-{size}.db'}")
        SQLModel.metadata.create_all(engine)
        uids = [f"old-{i}" for i in range(size)]
        with Session(engine) as session:
            session.add(m.BranchRegistry(branch_code="BR1", branch_name="Bench branch", status="active"))
            session.flush()
            hello = dict(epochs(new, "contact"), earlier_identities=[
                {"node_instance_uid": old, "node_epoch": 1, "event_uids": uids}])
            sy.accept_inbound_epoch(session, source_branch_code="BR1", event=hello, allow_repair=True)
            session.commit()

        def run(uid, expected):
            def judge():
                with Session(engine) as session:
                    for n in range(BACKLOG):
                        event_uid = uids[n % size] if uid == old else f"own-{n}"
                        got = sy.accept_inbound_epoch(session, source_branch_code="BR1",
                                                      event=epochs(uid, event_uid), event_uid=event_uid)
                        assert got["reason"] == expected, got
                    session.rollback()
            return judge
        took = paired(run(old, "stale_node_epoch"), run(new, "epoch_match"))
        engine.dispose()
        return took

    earlier, own = judged(BACKLOG)
    report(f"accept_inbound_epoch, {BACKLOG} events of a vouched earlier identity / own (per event)",
           earlier / BACKLOG, own / BACKLOG, baseline="own identity", goal=0.5,
           note=f"{BACKLOG} event uids vouched for")
    small, small_own = judged(100)
    report(f"accept_inbound_epoch, {BACKLOG} events of a vouched earlier identity, 100 vouched (per event)",
           small / BACKLOG, small_own / BACKLOG, baseline="own identity", note="100 event uids vouched for")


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

    row_lock = (select(m.SyncSequenceState)
                .where(m.SyncSequenceState.stream_key == od.LIVE_OUTBOX_SEQUENCE_STREAM_KEY)
                .with_for_update().execution_options(populate_existing=True))

    def orm_floor_transaction(session):
        # the ten numbers kept on the session's row as the caller's commit
        # needs them: the row locked and loaded, moved on once, flushed
        row = session.execute(row_lock).scalars().first()
        row.current_sequence = int(row.current_sequence or 0) + 10
        row.updated_at = datetime.utcnow()
        session.add(row)
        session.commit()

    def numbered(take):
        def transaction(session):
            for _ in range(10):
                take(session)
            session.commit()
            session.info.pop(od._LIVE_SEQUENCE_SESSION_KEY, None)
        return transaction

    total = THREADS * TRANSACTIONS
    sides = (("orm", orm_floor_transaction), ("sql", floor_transaction),
             ("module", numbered(od.next_live_outbox_sequence)), ("python", numbered(py_next_live_outbox_sequence)))
    runs = {name: [] for name, _ in sides}
    # one untimed round first (every thread's pooled connection opened), then
    # the sides in turn, so that a change of the machine's load falls on all
    # of them; the median run of each, which a burst of load on one run of a
    # side moves less than it moves the best
    for round_ in range(ROUNDS + 1):
        for name, work in sides:
            took = run_threads(engine, work)
            if round_:
                runs[name].append(took)
    timings = {name: statistics.median(times) for name, times in runs.items()}
    with Session(engine) as session:
        last = session.execute(select(m.SyncSequenceState.current_sequence)).scalar()
    expected = 1 + 10 * total * (ROUNDS + 1) * len(sides)
    assert last == expected, (last, expected)
    case = f"next_live_outbox_sequence, {THREADS} threads x 10 (per transaction)"
    rates = {name: f"{total / t:.0f} transactions/s" for name, t in timings.items()}
    report(case, timings["module"] / total, timings["orm"] / total, baseline="floor", goal=0.8,
           note=f"{rates['module']} vs {rates['orm']}, the floor's row flushed by the session")
    report(f"{case}, bare SQL", timings["module"] / total, timings["sql"] / total, baseline="floor",
           note=f"{rates['module']} vs {rates['sql']}, the floor's UPDATE as text")
    report(case, timings["module"] / total, timings["python"] / total, goal=1.0,
           note=f"{rates['module']} vs {rates['python']}")
    engine.dispose()


def main():
    try:
        bench_stamping()
        bench_earlier_identity()
        with postgres_url() as url:
            bench_sequence(url)
    finally:
        shutil.rmtree(_work, ignore_errors=True)


if __name__ == "__main__":
    main()
