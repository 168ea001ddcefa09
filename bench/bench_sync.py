"""Sync ledger hot paths.

  stamp_outbox          10 000 outbox rows stamped in one transaction; every
                        stamp reads the epoch file and the role file
  live sequence         N concurrent PostgreSQL transactions, each taking 10
                        live sequence numbers, against the same transactions
                        doing one bare SELECT ... FOR UPDATE on the counter row

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_sync.py
PostgreSQL: BENCH_DATABASE_URL names an empty database, otherwise a throwaway
cluster is started from /usr/lib/postgresql/15/bin for the run.
Prints, per case, both times and the ratio; the plain Python renditions of
the same work are written out below.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import socket
import subprocess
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

PG_BIN = Path(os.environ.get("CLINIC_TEST_PG_BINDIR", "/usr/lib/postgresql/15/bin"))
ROWS = 10_000
THREADS = int(os.environ.get("BENCH_SYNC_THREADS", "8"))
TRANSACTIONS = int(os.environ.get("BENCH_SYNC_TRANSACTIONS", "60"))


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


# ---------------------------------------------------------------- PostgreSQL

@contextlib.contextmanager
def postgres_url():
    url = os.environ.get("BENCH_DATABASE_URL")
    if url:
        yield url
        return
    folder = Path(tempfile.mkdtemp(prefix="bench-sync-pg-"))
    data, sock = folder / "data", folder / "sock"
    sock.mkdir()
    as_pg = []
    if os.geteuid() == 0:
        import pwd

        pw = pwd.getpwnam("postgres")
        for p in (folder, sock):
            os.chown(p, pw.pw_uid, pw.pw_gid)
        as_pg = ["runuser", "-u", "postgres", "--"]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    subprocess.run(as_pg + [str(PG_BIN / "initdb"), "-D", str(data), "-U", "postgres", "-A", "trust",
                            "--locale=C", "--no-sync", "--no-instructions"], check=True, capture_output=True)
    with open(data / "postgresql.conf", "a") as fh:
        fh.write(f"\nlisten_addresses = ''\nport = {port}\nunix_socket_directories = '{sock}'\n"
                 "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\nmax_connections = 100\n")
    subprocess.run(as_pg + [str(PG_BIN / "pg_ctl"), "-D", str(data), "-l", str(folder / "log"), "-w", "-s",
                            "start"], check=True, capture_output=True)
    try:
        yield f"postgresql+psycopg2://postgres@/postgres?host={sock}&port={port}"
    finally:
        subprocess.run(as_pg + [str(PG_BIN / "pg_ctl"), "-D", str(data), "-m", "immediate", "-s", "stop"],
                       capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------- cases

def report(name, ours, theirs, unit, per):
    print(f"{name:<44} module {ours / per * 1e6:9.2f} {unit}   python {theirs / per * 1e6:9.2f} {unit}"
          f"   ratio {theirs / ours:6.2f}x")


def bench_stamping():
    od.select_role("BRANCH", branch_code="B01", branch_name="Bench branch")
    sy.ensure_local_epoch_state()
    engine = db.create_engine_for_url(f"sqlite:///{_work / 'stamp.db'}")
    SQLModel.metadata.create_all(engine)
    results = {}
    for name, stamp in (("module", sy.stamp_outbox), ("python", py_stamp_outbox)):
        best = float("inf")
        for _ in range(3):
            with Session(engine) as session:
                rows = [m.SyncOutbox(entity="patient", operation="update", sequence_no=i) for i in range(ROWS)]
                start = time.perf_counter()
                for row in rows:
                    stamp(row)
                    session.add(row)
                best = min(best, time.perf_counter() - start)
                session.flush()
                session.rollback()
        results[name] = best
    report(f"stamp_outbox, {ROWS} rows, one transaction", results["module"], results["python"], "us/row", ROWS)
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
    bare = text("SELECT current_sequence FROM sync_sequence_states WHERE stream_key = :k FOR UPDATE")

    def bare_transaction(session):
        session.execute(bare, {"k": od.LIVE_OUTBOX_SEQUENCE_STREAM_KEY}).scalar()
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
    for name, work in (("bare", bare_transaction), ("module", numbered(od.next_live_outbox_sequence)),
                       ("python", numbered(py_next_live_outbox_sequence))):
        timings[name] = min(run_threads(engine, work) for _ in range(3))
    with Session(engine) as session:
        last = session.execute(select(m.SyncSequenceState.current_sequence)).scalar()
    expected = 1 + 10 * total * 3 * 2
    assert last == expected, (last, expected)
    print(f"live sequence, {THREADS} threads x {TRANSACTIONS} transactions x 10 numbers:")
    for name in ("bare", "module", "python"):
        print(f"  {name:<8} {total / timings[name]:10.0f} transactions/s")
    print(f"  module throughput / bare SELECT ... FOR UPDATE throughput: {timings['bare'] / timings['module']:.2f}")
    report("  next_live_outbox_sequence (per transaction)", timings["module"], timings["python"], "us/txn", total)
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
