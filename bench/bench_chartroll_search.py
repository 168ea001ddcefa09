"""Patient search and merge of the patient master on PostgreSQL.

  search    institutional_search over 100 000 patients, for a name and for an
            all-digit query (which adds the alias look-up); p50 and p95 of
            the module against the one equivalent SQL statement run through
            psycopg2 directly (the floor), fetching the same rows; goal:
            within 1.5x of the floor at the median, and a peak memory within
            1.5x of the floor's plus the returned documents' own size
  merge     merge_patients with 100 000 family links in the clinic, against
            a plain Python rendition of the same ORM work

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_chartroll_search.py
PostgreSQL: BENCH_DATABASE_URL names an empty database, otherwise a throwaway
cluster is started from /usr/lib/postgresql/15/bin for the run.
"""

from __future__ import annotations

import json
import os
import random
import shutil
import tempfile
import time
from datetime import datetime
from pathlib import Path

_work = Path(tempfile.mkdtemp(prefix="bench-chartroll-search-"))
os.environ["STORAGE_ROOT_PATH"] = str(_work / "storage")
os.environ.setdefault("DATABASE_URL", f"sqlite:///{_work / 'unused.db'}")

import psycopg2  # noqa: E402
from sqlalchemy import delete, insert, or_, select, update  # noqa: E402
from sqlalchemy.engine import make_url  # noqa: E402
from sqlmodel import Session, SQLModel  # noqa: E402

import app.db as db  # noqa: E402
import app.models as m  # noqa: E402
import app.services.chartroll as cr  # noqa: E402
import app.services.outpostdesk as od  # noqa: E402
from benchlib import best_of, peak_memory, postgres_url, report, sampled, traced  # noqa: E402

PATIENTS = int(os.environ.get("BENCH_CHARTROLL_SEARCH_PATIENTS", "100000"))
LINKS = int(os.environ.get("BENCH_CHARTROLL_SEARCH_LINKS", "100000"))
RUNS = int(os.environ.get("BENCH_CHARTROLL_SEARCH_RUNS", "25"))
FIRST = ["Mona", "Ahmed", "Sara", "Omar", "Laila", "Youssef", "Nour", "Karim", "Hana", "Tarek"]
LAST = ["Ali", "Hassan", "Farouk", "Saleh", "Mansour", "Nabil", "Fathy", "Zaki", "Gamal", "Rizk"]


# ---------------------------------------------------------------- databases


def set_role(name, code):
    folder = _work / "storage" / "enterprise"
    folder.mkdir(parents=True, exist_ok=True)
    od._ROLE_DIR = folder
    od._ROLE_FILE = folder / "server_role.json"
    (folder / "server_role.json").write_text(json.dumps({"role": name, "branch_code": code}))


def seed(engine):
    rng = random.Random(7)
    now = datetime.utcnow()
    rows = []
    for i in range(1, PATIENTS + 1):
        rows.append({
            "id": i, "name": "", "full_name": f"{rng.choice(FIRST)} {rng.choice(LAST)} {i}",
            "phone": f"010{rng.randrange(10**8):08d}", "email": f"p{i}@example.org", "patient_uid": f"uid-{i:08d}",
            "global_uid": f"uid-{i:08d}", "global_file_no": None if i % 20 == 0 else 100000 + i,
            "file_no": str(i), "is_archived": i % 50 == 0, "master_status": "approved", "revision": 0,
            "created_at": now, "updated_at": now,
        })
    aliases = [{"patient_id": i, "patient_uid": f"uid-{i:08d}", "alias_file_no": 500000 + i,
                "alias_kind": "legacy_local", "source_branch_code": "HQ", "is_active": True, "created_at": now}
               for i in range(1, PATIENTS + 1, 10)]
    with engine.begin() as conn:
        for start in range(0, len(rows), 5000):
            conn.execute(insert(m.Patient), rows[start:start + 5000])
        conn.execute(insert(m.PatientFileAlias), aliases)
        # a few merged patients, so that resolution has hops to follow
        for i in range(3, PATIENTS, 997):
            conn.execute(update(m.Patient).where(m.Patient.id == i).values(
                master_status="merged", merged_into_patient_uid=f"uid-{i + 1:08d}", is_archived=True))
        conn.exec_driver_sql("SELECT setval(pg_get_serial_sequence('patient', 'id'), (SELECT max(id) FROM patient))")
        conn.exec_driver_sql("ANALYZE")


# ---------------------------------------------------------------- the floor

FLOOR_SQL = """
SELECT * FROM patient
 WHERE lower(coalesce(full_name, '')) LIKE %(t)s OR lower(coalesce(phone, '')) LIKE %(t)s
    OR lower(coalesce(email, '')) LIKE %(t)s OR lower(coalesce(patient_uid, '')) LIKE %(t)s
    OR CAST(global_file_no AS VARCHAR) LIKE %(n)s OR CAST(file_no AS VARCHAR) LIKE %(n)s
    OR CAST(id AS VARCHAR) LIKE %(n)s {alias}
 ORDER BY is_archived ASC, global_file_no ASC NULLS LAST, id ASC
 LIMIT %(limit)s
"""
ALIAS_SQL = "OR id IN (SELECT patient_id FROM patientfilealias WHERE alias_file_no = %(a)s AND is_active)"


def floor_search(conn, query, limit=50):
    text = " ".join(query.split()).lower()
    compact = text.replace(" ", "")
    params = {"t": f"%{text}%", "n": f"%{compact}%", "limit": min(limit * 4, 600)}
    sql = FLOOR_SQL.format(alias=ALIAS_SQL if compact.isdecimal() else "")
    if compact.isdecimal():
        params["a"] = int(compact)
    with conn.cursor() as cur:
        cur.execute(sql, params)
        rows = cur.fetchall()
    conn.rollback()
    return rows[:limit]


def bench_search(engine, url):
    u = make_url(url)
    conn = psycopg2.connect(host=u.query["host"], port=u.query["port"], user=u.username, dbname=u.database)
    for label, query in [("name 'mona ali'", "mona ali"), ("digits '5001'", "5001")]:
        with Session(engine) as session:
            def ours():
                found = cr.institutional_search(session, query)
                session.rollback()
                session.expunge_all()
                return found

            o50, o95 = sampled(ours, RUNS)
            _, m_ours, documents = traced(ours)
        f50, f95 = sampled(lambda: floor_search(conn, query), RUNS)
        m_floor = peak_memory(lambda: floor_search(conn, query))
        report(f"institutional_search {label} p50", o50, f50, baseline="floor", memory=(m_ours, m_floor + documents),
               goal=1 / 1.5, memory_goal=1 / 1.5,
               note=f"memory baseline: floor {m_floor / 1024:.0f} KiB + documents {documents / 1024:.0f} KiB")
        report(f"institutional_search {label} p95", o95, f95, baseline="floor")
    conn.close()


# ---------------------------------------------------------------- merge

RELATIONS = [(m.Attachment, "patient_id"), (m.Appointment, "patient_id"), (m.ToothEntry, "patient_id"),
             (m.DiagnosisRecord, "patient_id"), (m.TreatmentPlanItem, "patient_id"), (m.Prescription, "patient_id"),
             (m.Invoice, "patient_id"), (m.WhatsAppMessageLog, "patient_id"), (m.Expense, "related_patient_id"),
             (m.PatientFamilyLink, "left_patient_id"), (m.PatientFamilyLink, "right_patient_id")]


def python_merge(session, source_id, target_id, actor, reason):
    """The same merge written in plain Python over the same ORM."""
    from app.patient_master_v14_contract import canonical_json, ordered_patient_pair

    P, A, L, F = m.Patient, m.PatientFileAlias, m.PatientFileNumberLedger, m.PatientFamilyLink
    source, target = session.get(P, source_id), session.get(P, target_id)
    if source.master_status == "merged" or source.is_archived:
        raise cr.PatientMasterConflict("source_patient_not_mergeable")
    pending = select(m.PatientChangeRequest.id).where(
        m.PatientChangeRequest.patient_id.in_((source_id, target_id)), m.PatientChangeRequest.status == "pending")
    if session.execute(pending.limit(1)).first():
        raise cr.PatientMasterConflict("pending_change_request_blocks_merge")
    cr.register_patient_identity(session, source)
    cr.register_patient_identity(session, target)
    snapshot = {"source": cr._patient_identity_dict(source), "target": cr._patient_identity_dict(target)}
    for model, column in RELATIONS:
        session.execute(update(model).where(getattr(model, column) == source_id).values({column: target_id}))
    session.execute(delete(F).where(F.left_patient_id == F.right_patient_id))
    seen = set()
    for link in session.execute(select(F).order_by(F.id.asc())).scalars().all():
        left, right = ordered_patient_pair(link.left_patient_id, link.right_patient_id)
        if (left, right) in seen:
            session.delete(link)
            continue
        seen.add((left, right))
        link.left_patient_id, link.right_patient_id = left, right
        session.add(link)
    tuid = target.patient_uid or target.global_uid or ""
    for alias in session.execute(select(A).where(A.patient_id == source_id)).scalars().all():
        same = select(A).where(A.patient_id == target_id, A.source_branch_code == alias.source_branch_code,
                               A.alias_file_no == alias.alias_file_no, A.alias_kind == alias.alias_kind)
        if session.execute(same).scalars().first() is not None:
            session.delete(alias)
            continue
        alias.patient_id, alias.patient_uid = target_id, tuid
        session.add(alias)
    if source.global_file_no is not None:
        cr._ensure_alias(session, patient=target, alias_file_no=source.global_file_no, alias_kind="merged_global",
                         source_branch_code=str(source.origin_branch_code or "") or "LEGACY")
        row = session.execute(select(L).where(L.file_no == source.global_file_no)).scalars().first()
        if row is not None:
            row.status, row.merged_into_patient_uid, row.updated_at = "merged", tuid, datetime.utcnow()
            session.add(row)
    source.master_status, source.merged_into_patient_uid, source.is_archived, source.file_no = "merged", tuid, True, None
    source.revision = int(source.revision or 0) + 1
    target.revision = int(target.revision or 0) + 1
    source.updated_at = target.updated_at = datetime.utcnow()
    session.add(source)
    session.add(target)
    C = m.PatientDuplicateCandidate
    session.execute(update(C).where(or_(C.left_patient_id == source_id, C.right_patient_id == source_id)).values(
        status="merged", resolved_by_user_id=actor, resolved_at=datetime.utcnow(), updated_at=datetime.utcnow()))
    record = m.PatientMergeRecord(source_patient_id=source_id, target_patient_id=target_id,
                                  source_patient_uid=source.patient_uid or "", target_patient_uid=tuid,
                                  actor_user_id=actor, reason=reason.strip(), before_json=canonical_json(snapshot))
    session.add(record)
    session.add(m.AuditLog(actor_user_id=actor, action="merge_patient", entity="patient", entity_id=target_id,
                           meta=canonical_json({"source_patient_id": source_id})))
    session.flush()
    return record


def bench_merge(engine):
    rng = random.Random(11)
    pairs = set()
    while len(pairs) < LINKS:
        a, b = rng.randrange(1, PATIENTS + 1), rng.randrange(1, PATIENTS + 1)
        if a != b:
            pairs.add((min(a, b), max(a, b)))
    with engine.begin() as conn:
        conn.execute(delete(m.PatientFamilyLink))
        conn.execute(insert(m.PatientFamilyLink), [{"left_patient_id": a, "right_patient_id": b, "relation": "sibling",
                                                    "created_at": datetime.utcnow()} for a, b in sorted(pairs)])
        conn.exec_driver_sql("ANALYZE")
    source_id, target_id = 11, 12
    times = {}
    for name, fn in [("module", lambda s: cr.merge_patients(s, source_patient_id=source_id, target_patient_id=target_id,
                                                            actor_user_id=1, reason="bench")),
                     ("python", lambda s: python_merge(s, source_id, target_id, 1, "bench"))]:
        def once(fn=fn):
            with Session(engine) as session:
                started = time.perf_counter()
                fn(session)
                took = time.perf_counter() - started
                session.rollback()
            return took

        times[name] = best_of(once)
    report(f"merge_patients with {LINKS} family links", times["module"], times["python"], goal=1.0)


def main():
    set_role("MAIN", "HQ")
    with postgres_url() as url:
        engine = db.create_engine_for_url(url)
        SQLModel.metadata.drop_all(engine)
        SQLModel.metadata.create_all(engine)
        seed(engine)
        bench_search(engine, url)
        bench_merge(engine)
        engine.dispose()
    shutil.rmtree(_work, ignore_errors=True)


if __name__ == "__main__":
    main()
