"""Administration dashboards on PostgreSQL, against plain Python renditions
that read every table whole, row by row, as the host's ORM gives them:

  sync_health_dashboard         OUTBOX outbox rows, CONFLICTS conflicts and
                                dead letters, 20 registered branches
  dashboard_read_model_summary  REPLICAS clinical and financial replicas,
                                balance rows and manifests (a twentieth each)

Each case first checks that both give the same document. The sizes are a
fiftieth of the full ones by default (20 000 outbox rows, 2 000 conflicts and
dead letters, 20 000 replicas); BENCH_CHAINSTEWARD_SCALE multiplies them
(50 for 1 000 000 outbox rows, 100 000 conflicts and dead letters and
1 000 000 replicas).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_chainsteward.py
"""

from __future__ import annotations

import importlib.util
import os
import random
from datetime import datetime
from pathlib import Path

from benchlib import scratch_folder  # noqa: E402
_work = scratch_folder("bench-chainsteward-")
os.environ["STORAGE_ROOT_PATH"] = str(_work / "storage")
os.environ.setdefault("DATABASE_URL", f"sqlite:///{_work / 'unused.db'}")

from sqlalchemy import create_engine  # noqa: E402
from sqlmodel import Session, SQLModel  # noqa: E402

import app.models  # noqa: E402,F401
import app.services.chainsteward as cs  # noqa: E402
import app.services.outpostdesk as od  # noqa: E402
from benchlib import ROOT, postgres_url, report, timed  # noqa: E402

SCALE = float(os.environ.get("BENCH_CHAINSTEWARD_SCALE", "1"))
OUTBOX = int(20_000 * SCALE)
CONFLICTS = int(2_000 * SCALE)
REPLICAS = int(20_000 * SCALE)
NOW = datetime(2026, 3, 10, 12, 0, 0)

_spec = importlib.util.spec_from_file_location("plain", ROOT / "tests" / "administration" / "plain.py")
plain = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(plain)


def main():
    od.role_state = lambda: {"role_selected": True, "role": "MAIN", "branch_code": "B03", "branch_name": ""}
    cs.utc_now_naive = lambda: NOW
    with postgres_url() as url:
        engine = create_engine(url)
        SQLModel.metadata.create_all(engine)
        with Session(engine) as s:
            plain.fill(s, random.Random(3), outbox=OUTBOX, conflicts=CONFLICTS, dead_letters=CONFLICTS,
                       replicas=REPLICAS, branches=20, now=NOW)
            s.commit()
        with engine.connect() as conn:
            conn.exec_driver_sql("ANALYZE")

        def run(fn):
            def call():
                with Session(engine) as s:
                    return fn(s)
            return call

        ours, theirs = run(cs.sync_health_dashboard), run(lambda s: plain.sync_health_dashboard(s, cs))
        assert ours() == theirs(), "sync health documents differ"
        report(f"sync_health_dashboard {OUTBOX} outbox, {CONFLICTS} conflicts+dead letters, 20 branches",
               timed(ours, repeat=2), timed(theirs, repeat=1), goal=1.0)

        ours = run(lambda s: cs.dashboard_read_model_summary(s, scope="all"))
        theirs = run(lambda s: plain.dashboard_read_model_summary(s, cs, "all"))
        assert ours() == theirs(), "read-model documents differ"
        report(f"dashboard_read_model_summary {REPLICAS} replicas", timed(ours, repeat=2), timed(theirs, repeat=1),
               goal=1.0)
        engine.dispose()


if __name__ == "__main__":
    main()
