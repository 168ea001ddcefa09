"""Patient-master hot paths against the same work done as plain bulk SQL.

  reserve block     reserve_file_number_block_for_branch of one block of
                    100 000 numbers (block row, counter, 100 000 ledger rows,
                    outbox row), on PostgreSQL and on SQLite; time, and the
                    peak memory traced by tracemalloc in a separate run
  reconciliation    reconcile_patient_master_foundation over 10 000 restored
                    patients without uids or official numbers, each adopting
                    its local number

The floor is a handful of set-based statements doing the same writes. Goal
of reconciliation: within 1.5x of the floor in time and in peak memory.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_chartroll.py
PostgreSQL: BENCH_DATABASE_URL names an empty database, otherwise a throwaway
cluster is started from /usr/lib/postgresql/15/bin for the run.
"""

from __future__ import annotations

import json
import os
import shutil
import tempfile
import time
import tracemalloc
from datetime import datetime
from pathlib import Path

_work = Path(tempfile.mkdtemp(prefix="bench-chartroll-"))
os.environ["STORAGE_ROOT_PATH"] = str(_work / "storage")
os.environ.setdefault("DATABASE_URL", f"sqlite:///{_work / 'unused.db'}")

from sqlalchemy import text  # noqa: E402
from sqlmodel import Session, SQLModel  # noqa: E402

import app.db as db  # noqa: E402
import app.models as m  # noqa: E402
import app.services.chartroll as cr  # noqa: E402
import app.services.outpostdesk as od  # noqa: E402
from benchlib import postgres_url, report  # noqa: E402

BLOCK = 100_000
PATIENTS = int(os.environ.get("BENCH_CHARTROLL_PATIENTS", "10000"))
LEDGER = m.PatientFileNumberLedger.__table__.name
BLOCKS = m.PatientFileNumberBlock.__table__.name
ALIASES = m.PatientFileAlias.__table__.name
PATIENT = m.Patient.__table__.name
OUTBOX = m.SyncOutbox.__table__.name
SETTINGS = m.SystemSetting.__table__.name


# ---------------------------------------------------------------- the floor


def floor_reserve(session, code, size):
    """The reservation as bulk statements: block row, counter, ledger, outbox."""
    pg = session.get_bind().dialect.name == "postgresql"
    now = datetime.utcnow()
    start = session.execute(text(
        f"SELECT GREATEST(1001, COALESCE((SELECT MAX(block_end) FROM {BLOCKS}), 0) + 1)" if pg else
        f"SELECT MAX(1001, COALESCE((SELECT MAX(block_end) FROM {BLOCKS}), 0) + 1)")).scalar_one()
    end = start + size - 1
    block_id = session.execute(text(
        f"INSERT INTO {BLOCKS} (branch_code, block_start, block_end, next_number, status, created_at, updated_at) "
        "VALUES (:c, :s, :e, :s, 'active', :now, :now) RETURNING id"), {"c": code, "s": start, "e": end, "now": now}
    ).scalar_one()
    session.execute(text(f"INSERT INTO {SETTINGS} (key, value, updated_at) VALUES (:k, :v, :now)"),
                    {"k": cr.V14_FILE_NUMBER_NEXT_KEY, "v": str(end + 1), "now": now})
    series = ("SELECT n FROM generate_series(CAST(:s AS BIGINT), CAST(:e AS BIGINT)) AS g(n)" if pg else
              "WITH RECURSIVE g(n) AS (SELECT CAST(:s AS INTEGER) UNION ALL SELECT n + 1 FROM g WHERE n < :e) "
              "SELECT n FROM g")
    session.execute(text(
        f"INSERT INTO {LEDGER} (file_no, branch_code, block_id, status, updated_at) "
        f"SELECT n, :c, :b, 'reserved', :now FROM ({series}) AS r"),
        {"s": start, "e": end, "c": code, "b": block_id, "now": now})
    doc = {"id": block_id, "branch_code": code, "block_start": start, "block_end": end, "next_number": start,
           "status": "active", "remaining": size, "created_at": now.isoformat(), "exhausted_at": None}
    session.execute(text(
        f"INSERT INTO {OUTBOX} (event_uid, branch_code, target_branch_code, entity, entity_id, operation, payload, "
        "status, attempts, shadow_only, created_at, updated_at) VALUES (:u, 'HQ', :c, 'patient_file_number_block', "
        ":b, 'assign', :p, 'hub', 0, false, :now, :now)"),
        {"u": os.urandom(16).hex(), "c": code, "b": block_id, "p": json.dumps(doc), "now": now})


def floor_reconcile(session):
    """Reconciliation of restored patients as bulk statements: uids, adopted
    numbers, ledger rows, aliases and the counter."""
    pg = session.get_bind().dialect.name == "postgresql"
    now = datetime.utcnow()
    uid = "gen_random_uuid()::text" if pg else "lower(hex(randomblob(16)))"
    as_int = "CAST(file_no AS INTEGER)"
    session.execute(text(
        f"UPDATE {PATIENT} SET patient_uid = {uid}, master_status = 'approved', updated_at = :now, "
        f"global_file_no = {as_int} WHERE global_file_no IS NULL AND NOT is_archived"), {"now": now})
    session.execute(text(f"UPDATE {PATIENT} SET global_uid = patient_uid, owner_branch_code = 'HQ', "
                         "origin_branch_code = 'HQ'"))
    session.execute(text(
        f"INSERT INTO {LEDGER} (file_no, patient_id, patient_uid, branch_code, status, updated_at) "
        f"SELECT global_file_no, id, patient_uid, 'HQ', 'allocated', :now FROM {PATIENT}"), {"now": now})
    session.execute(text(
        f"INSERT INTO {ALIASES} (patient_id, patient_uid, alias_file_no, alias_kind, source_branch_code, is_active, "
        f"created_at) SELECT id, patient_uid, {as_int}, 'legacy_local', 'HQ', true, :now FROM {PATIENT}"),
        {"now": now})
    top = session.execute(text(f"SELECT MAX(global_file_no) FROM {PATIENT}")).scalar_one()
    session.execute(text(f"INSERT INTO {SETTINGS} (key, value, updated_at) VALUES (:k, :v, :now)"),
                    {"k": cr.V14_FILE_NUMBER_NEXT_KEY, "v": str(top + 1), "now": now})


# ---------------------------------------------------------------- databases


def fresh_engine(url):
    engine = db.create_engine_for_url(url)
    SQLModel.metadata.drop_all(engine)
    SQLModel.metadata.create_all(engine)
    return engine


def measure(engine, setup, work, repeat=3, memory=True):
    """Best time of work(session) in a transaction rolled back afterwards
    (setup(session) runs and commits first), and the peak traced memory of
    one more run (tracing slows allocation, so it is not timed)."""

    def once(trace):
        with Session(engine) as session:
            setup(session)
            session.commit()
            if trace:
                tracemalloc.start()
            started = time.perf_counter()
            work(session)
            session.flush()
            elapsed = time.perf_counter() - started
            peak = tracemalloc.get_traced_memory()[1] if trace else 0
            if trace:
                tracemalloc.stop()
            session.rollback()
            for table in reversed(SQLModel.metadata.sorted_tables):
                session.execute(table.delete())
            session.commit()
        return elapsed, peak

    best = min(once(False)[0] for _ in range(repeat))
    return best, (once(True)[1] if memory else None)


def report_pair(name, ours, floor, goal=None):
    (t_ours, m_ours), (t_floor, m_floor) = ours, floor
    report(name, t_ours, t_floor, baseline="floor", memory=(m_ours, m_floor), goal=goal, memory_goal=goal)


# ---------------------------------------------------------------- cases


def add_branch(session):
    session.add(m.BranchRegistry(branch_code="BR1", status="active"))


def bench_reserve(label, url):
    engine = fresh_engine(url)
    ours = measure(engine, add_branch,
                   lambda s: cr.reserve_file_number_block_for_branch(s, branch_code="BR1", size=BLOCK), repeat=2)
    floor = measure(engine, add_branch, lambda s: floor_reserve(s, "BR1", BLOCK), repeat=2)
    report_pair(f"reserve one {BLOCK} block ({label})", ours, floor)
    engine.dispose()


def restored_patients(session):
    session.execute(m.Patient.__table__.insert(), [
        {"name": f"p{i}", "file_no": str(5000 + i), "is_archived": False, "revision": 0,
         "created_at": datetime(2024, 1, 1), "updated_at": datetime(2024, 1, 1)} for i in range(PATIENTS)])


def bench_reconcile(label, url):
    engine = fresh_engine(url)
    ours = measure(engine, restored_patients, lambda s: cr.reconcile_patient_master_foundation(s), repeat=1)
    floor = measure(engine, restored_patients, floor_reconcile, repeat=1)
    report_pair(f"reconcile {PATIENTS} patients ({label})", ours, floor, goal=1 / 1.5)
    engine.dispose()


def main():
    od.select_role("MAIN", branch_code="HQ")
    sqlite_url = f"sqlite:///{_work / 'bench.db'}"
    with postgres_url() as pg_url:
        bench_reserve("PostgreSQL", pg_url)
        bench_reserve("SQLite", sqlite_url)
        bench_reconcile("PostgreSQL", pg_url)
        bench_reconcile("SQLite", sqlite_url)
    shutil.rmtree(_work, ignore_errors=True)


if __name__ == "__main__":
    main()
