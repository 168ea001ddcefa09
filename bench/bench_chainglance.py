"""The multi-branch dashboard's "all" scope over ten branch snapshots of
about 2 MB each, against a plain Python rendition of the same steps (load and
validate, annotate, aggregate) in the same run; and the p95 of one call while
five callers run at once.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_chainglance.py
"""

from __future__ import annotations

import copy
import json
import os
import sys
import threading
import time
from datetime import datetime
from pathlib import Path

from benchlib import paired, scratch_folder, percentiles, report

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "chain_dashboard"))
import rendition  # noqa: E402

from sqlalchemy import create_engine, select  # noqa: E402
from sqlalchemy.orm import Session  # noqa: E402

import app.services.chainglance as cg  # noqa: E402
from app.models import BranchRegistry  # noqa: E402

BRANCHES = int(os.environ.get("BENCH_BRANCHES", "10"))
NOTE = "ملاحظة طويلة عن المريض " * 60


def big_dashboard(seed):
    def rows(n, **fields):
        return [{"id": i, "patient_id": 1000 + i, "notes": NOTE, **{k: (v(i) if callable(v) else v)
                                                                     for k, v in fields.items()}} for i in range(n)]

    return {
        "generated_at": "2025-03-10T14:30:00", "clinic_day": "2025-03-10",
        "kpis": {**{f"kpi_{i}": float(i + seed) for i in range(24)}, "today_collections_total": 1500.5 + seed,
                 "today_collections_count": 12,
                 "today_payment_method_totals": [{"method": m, "label": m, "total": 100.0 + seed, "count": 3}
                                                 for m in ("cash", "card", "wallet")]},
        "today_status_breakdown": {"Scheduled": 5, "Arrived": 3, "Completed": 4},
        "today_appointments": rows(120, start_at=lambda i: f"2025-03-10T{8 + i % 10:02d}:{i % 60:02d}:00"),
        "recent_patients": rows(40, updated_at=lambda i: f"2025-03-{1 + i % 28:02d}T10:00:00", added_date="2025-01-01"),
        "weekly_activity": {"collections": [{"date": f"2025-03-{d:02d}", "label": f"{d:02d}/03", "total": 10.0 * d,
                                             "count": d} for d in range(4, 11)],
                            "appointments": [{"date": f"2025-03-{d:02d}", "label": f"{d:02d}/03", "count": d}
                                             for d in range(4, 11)]},
        "reports": {
            "doctor_income": {"total": 5000.0, "rows": rows(120, doctor_id=lambda i: i, doctor_name="Dr X",
                                                            collected_total=lambda i: float(i))},
            "month_income": {"total": 9000.0, "count": 90, "daily": [{"date": f"2025-03-{d:02d}", "label": "x",
                                                                      "total": 300.0, "count": 3} for d in range(1, 11)],
                             "rows": []},
            "daily_income": {"total": 1500.5, "net": 1200.0, "count": 12, "expenses_total": 300.5,
                             "collection_method_totals": [{"method": "cash", "total": 1500.5, "count": 12}],
                             "doctor_totals": [{"doctor_id": i, "label": f"Dr {i}", "total": 100.0 * i} for i in range(8)],
                             "patient_credit": {"unallocated_today_total": 50.0, "payment_method_totals": []}},
            "month_expenses": {"total": 3000.0, "count": 20, "unit_count": 25,
                               "category_totals": [{"label": c, "total": 100.0} for c in ("rent", "lab", "tools")]},
            "lab_flow": {"ready_count": 2, "sent_count": 3, "received_count": 4},
            "income_vs_expenses": {"income": 9000.0, "expenses": 3000.0, "slices": []},
            "debtors": {"count": 120, "total": 9999.0, "rows": rows(120, debt=lambda i: float(i % 37))},
            "creditors": {"count": 120, "total": 999.0, "rows": rows(120, credit=lambda i: float(i % 11))},
            "treatment_followups": {"count": 120, "pending_total": 240,
                                    "rows": rows(120, pending_count=lambda i: i % 5)},
        },
    }


def compact(doc):
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":"), default=str)


def python_all(session, local_payload, now):
    """The same "all" answer in plain Python."""
    local = {"schema_version": 1, "generated_at": local_payload["generated_at"], "branch_code": "MAIN",
             "branch_name": "الفرع الرئيسي", "dashboard": copy.deepcopy(local_payload)}
    local_meta = rendition.branch_meta(branch_id=0, branch_code="MAIN", branch_name="الفرع الرئيسي", reported_at=now,
                                       generated_at=local["generated_at"], connection_state="connected", now=now)
    sources = [(rendition.annotate_dashboard(local["dashboard"], local_meta), local_meta)]
    for row in session.execute(select(BranchRegistry).where(BranchRegistry.status == "active")
                               .order_by(BranchRegistry.branch_code)).scalars().all():
        snap = json.loads(row.dashboard_snapshot_json or "{}")
        if not (isinstance(snap, dict) and rendition.integer(snap.get("schema_version")) == 1
                and isinstance(snap.get("dashboard"), dict) and len(compact(snap).encode()) <= 2_000_000):
            continue
        meta = rendition.branch_meta(branch_id=row.id, branch_code=row.branch_code, branch_name=row.branch_name,
                                     reported_at=row.dashboard_reported_at, generated_at=snap.get("generated_at"),
                                     connection_state=row.connection_state, now=now)
        sources.append((rendition.annotate_dashboard(snap["dashboard"], meta), meta))
    return rendition.aggregate_dashboards(sources, now=now)


def main():
    folder = scratch_folder("bench-chainglance-")
    engine = create_engine(f"sqlite:///{folder}/registry.db")
    BranchRegistry.__table__.create(engine)
    now = datetime.utcnow()
    local_payload = big_dashboard(0)
    with Session(engine) as s:
        sizes = []
        for i in range(BRANCHES):
            row = BranchRegistry(branch_code=f"BR{i:02d}", branch_name=f"فرع {i}", status="active")
            snapshot = {"schema_version": 1, "generated_at": "2025-03-10T14:30:00", "branch_code": row.branch_code,
                        "branch_name": row.branch_name, "dashboard": big_dashboard(i + 1)}
            assert cg.store_branch_snapshot(row, snapshot, received_at=now)
            sizes.append(len(row.dashboard_snapshot_json.encode()))
            s.add(row)
        s.commit()
    cg.build_dashboard_overview = lambda session, actor: local_payload
    cg.role_state = lambda: {"branch_code": "MAIN", "branch_name": ""}
    cg.utc_now_naive = lambda: now

    with Session(engine) as s:
        ours = cg.dashboard_scope_payload(s, "all")
        theirs = python_all(s, local_payload, now)
        ours.pop("enterprise_scope_meta")
        assert ours == theirs, "the module and the rendition disagree"
        module_s, python_s = paired(lambda: cg.dashboard_scope_payload(s, "all"),
                                    lambda: python_all(s, local_payload, now))
    mb = sum(sizes) / len(sizes) / 1e6
    report(f"dashboard_scope_payload('all'), {BRANCHES} snapshots of {mb:.1f} MB", module_s, python_s)

    def concurrent(fn, callers=5, rounds=3):
        samples = []

        def run():
            with Session(engine) as s:
                for _ in range(rounds):
                    start = time.perf_counter()
                    fn(s)
                    samples.append(time.perf_counter() - start)

        threads = [threading.Thread(target=run) for _ in range(callers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return percentiles(samples)[1]

    module_p95 = concurrent(lambda s: cg.dashboard_scope_payload(s, "all"))
    python_p95 = concurrent(lambda s: python_all(s, local_payload, now))
    report("dashboard_scope_payload('all') p95, 5 concurrent callers", module_p95, python_p95)


if __name__ == "__main__":
    main()
