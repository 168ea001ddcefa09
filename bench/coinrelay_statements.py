"""Child of bench_coinrelay.py's statement case: a statement that writes no
money, run STATEMENTS times through a session on DATABASE_URL, with the
business modules imported (MODULES=1) or not (MODULES=0); prints the best
time of a few runs, in seconds."""

from __future__ import annotations

import gc
import os
import sys
import time

from sqlalchemy import text
from sqlmodel import Session

import app.db as db

if os.environ.get("MODULES") == "1":
    import app.gatekit  # noqa: F401
    import app.services.coinrelay  # noqa: F401
    import app.services.tillcore  # noqa: F401

STATEMENTS = int(os.environ.get("STATEMENTS", "500"))


def run():
    with Session(db.engine) as s:
        start = time.perf_counter()
        for _ in range(STATEMENTS):
            s.execute(text("UPDATE payment SET note = 'cash' WHERE id = 1"))
        s.commit()
        return time.perf_counter() - start


best = float("inf")
for _ in range(int(os.environ.get("RUNS", "3"))):
    gc.collect()
    best = min(best, run())
print(best)
sys.stdout.flush()
