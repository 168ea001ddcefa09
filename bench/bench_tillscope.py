"""Finance summary, income trend and network directory on PostgreSQL.

At 10^4 payments (BENCH_TILLSCOPE_SIZES="10000,100000,1000000" adds 10^5 and
10^6) and 10^4 open invoices, written with INSERT ... SELECT over
generate_series. Cases, one line each, the module against the floor of one
hand-written SQL query computing the same figures, fetched from the DBAPI
cursor (the figures of both are compared first):

  compute_local_finance_summary   collected today / this month, open
                                  invoices and their debts
  _income_trend                   the income of the last seven days
  network_directory               the main's summary plus 50 branch rows

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_tillscope.py
BENCH_DATABASE_URL names an empty PostgreSQL database; otherwise a throwaway
cluster is started from /usr/lib/postgresql/15/bin for the run.
"""

from __future__ import annotations

import json
import os
from datetime import date
from pathlib import Path

from benchlib import scratch_folder  # noqa: E402
_work = scratch_folder("bench-tillscope-")
os.environ["STORAGE_ROOT_PATH"] = str(_work / "storage")
os.environ.setdefault("DATABASE_URL", f"sqlite:///{_work / 'unused.db'}")

from sqlalchemy import text  # noqa: E402
from sqlmodel import Session, SQLModel  # noqa: E402

import app.models  # noqa: E402,F401
from app.db import create_engine_for_url  # noqa: E402
from benchlib import postgres_url, report, timed  # noqa: E402

SIZES = [int(n) for n in os.environ.get("BENCH_TILLSCOPE_SIZES", "10000").split(",")]
OPEN_INVOICES = 10_000

POPULATE = """
INSERT INTO patient (id, name, is_archived, created_at, updated_at)
SELECT g, 'Patient ' || g, false, now(), now() FROM generate_series(1, :open) g;
INSERT INTO invoice (id, patient_id, total, discount, status, created_at)
SELECT g, g, 0, 0, CASE WHEN g % 2 = 0 THEN 'Open' ELSE 'Partially Paid' END, now()
  FROM generate_series(1, :open) g;
INSERT INTO invoice (id, patient_id, total, discount, status, created_at)
SELECT :open + g, g, 0, 0, 'Paid', now() FROM generate_series(1, :open) g;
INSERT INTO invoiceitem (invoice_id, qty, unit_price, amount)
SELECT g, 1, 100 + g % 50, 100 + g % 50 FROM generate_series(1, 2 * :open) g;
INSERT INTO payment (invoice_id, amount, payment_date, created_at, is_reversal, is_reversed)
SELECT 1 + g % (2 * :open),
       CASE WHEN g % 40 = 0 THEN -10 WHEN g % 97 = 0 THEN 0 ELSE 5 + g % 23 + (g % 7) / 100.0 END,
       current_date - (g % 60), now(), g % 40 = 0, g % 53 = 0
  FROM generate_series(1, :payments) g;
UPDATE invoice SET voided_at = now() WHERE id % 101 = 0;
UPDATE payment SET voided_at = now() WHERE id % 61 = 0;
"""

FLOOR_SUMMARY = """
WITH valid AS (
  SELECT p.amount, p.payment_date FROM payment p LEFT JOIN invoice v ON v.id = p.invoice_id
   WHERE p.amount > 0 AND p.is_reversal IS NOT TRUE AND p.is_reversed IS NOT TRUE
     AND p.voided_at IS NULL AND v.voided_at IS NULL),
open_inv AS (SELECT id FROM invoice WHERE status IN ('Open', 'Partially Paid') AND voided_at IS NULL),
items AS (SELECT i.invoice_id, SUM(i.qty * i.unit_price) AS subtotal FROM invoiceitem i
           JOIN open_inv o ON o.id = i.invoice_id WHERE i.voided_at IS NULL GROUP BY i.invoice_id),
paid AS (SELECT p.invoice_id, SUM(p.amount) AS paid FROM payment p JOIN open_inv o ON o.id = p.invoice_id
          WHERE NOT (COALESCE(p.is_reversal, false) AND COALESCE(p.is_reversed, false)) AND p.voided_at IS NULL
          GROUP BY p.invoice_id)
SELECT
  (SELECT ROUND(COALESCE(SUM(amount), 0)::numeric, 2) FROM valid WHERE payment_date = :today),
  (SELECT ROUND(COALESCE(SUM(amount), 0)::numeric, 2) FROM valid WHERE to_char(payment_date, 'YYYY-MM') = :month),
  (SELECT COUNT(*) FROM open_inv),
  (SELECT ROUND(COALESCE(SUM(GREATEST(ROUND((COALESCE(it.subtotal, 0) - inv.discount)::numeric, 2)
                                      - ROUND(COALESCE(pd.paid, 0)::numeric, 2), 0)), 0), 2)
     FROM open_inv o JOIN invoice inv ON inv.id = o.id
     LEFT JOIN items it ON it.invoice_id = o.id LEFT JOIN paid pd ON pd.invoice_id = o.id)
"""

FLOOR_TREND = """
SELECT d::date, ROUND(COALESCE(SUM(p.amount), 0)::numeric, 2)
  FROM generate_series(CAST(:today AS date) - 6, CAST(:today AS date), interval '1 day') d
  LEFT JOIN (SELECT p.* FROM payment p LEFT JOIN invoice v ON v.id = p.invoice_id
              WHERE p.voided_at IS NULL AND v.voided_at IS NULL) p ON p.payment_date = d::date AND p.amount > 0
       AND p.is_reversal IS NOT TRUE AND p.is_reversed IS NOT TRUE
 GROUP BY d ORDER BY d
"""

FLOOR_BRANCHES = """
SELECT branch_code, branch_name, connection_state, last_seen_at, finance_today_collected,
       finance_month_collected, finance_open_invoices, finance_outstanding, finance_reported_at
  FROM branch_registry WHERE status = 'active' ORDER BY branch_code
"""


def fill(engine, payments):
    SQLModel.metadata.drop_all(engine)
    SQLModel.metadata.create_all(engine)
    with engine.begin() as conn:
        for statement in POPULATE.split(";\n"):
            if statement.strip():
                conn.execute(text(statement), {"open": OPEN_INVOICES, "payments": payments})
        conn.execute(text(
            "INSERT INTO branch_registry (branch_code, branch_name, status, is_standby_candidate, pairing_code, "
            "paired_instance_id, auth_token_hash, connection_state, pending_command, last_backup_status, "
            "last_backup_filename, last_backup_size_bytes, notes, created_at, updated_at, finance_today_collected, "
            "finance_month_collected, finance_open_invoices, finance_outstanding, dashboard_snapshot_json, "
            "node_instance_uid, node_epoch, restore_epoch, authority_epoch, finance_reported_at) "
            "SELECT 'B-' || lpad(g::text, 3, '0'), '', 'active', false, '', '', '', 'connected', '{}', '', '', 0, "
            "'', now(), now(), g, g, g, g, '{}', '', 0, 0, 0, now() FROM generate_series(1, 50) g"))
        conn.execute(text("ANALYZE"))


def floor(engine, sql, params):
    raw = engine.raw_connection()
    try:
        cur = raw.cursor()
        used = {k: v for k, v in params.items() if ":" + k in sql}
        compiled = text(sql).bindparams(**used).compile(engine, compile_kwargs={"literal_binds": True})
        cur.execute(str(compiled))
        return cur.fetchall()
    finally:
        raw.close()


def main():
    import app.services.outpostdesk as od
    import app.services.peerlens as pl
    import app.services.tillscope as ts

    folder = _work / "storage" / "enterprise"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "server_role.json").write_text(json.dumps({"role": "MAIN", "branch_code": "MAIN-01"}))
    od._ROLE_DIR, od._ROLE_FILE = folder, folder / "server_role.json"
    pl.POLICY_FILE = folder / "mutual_visibility.json"
    # one clinic day for the whole run, the module's and the floor's alike: a
    # run over the clinic's midnight would otherwise compare two days
    today = date.fromisoformat(ts.today_local_iso())
    pl.date = type("Today", (date,), {"today": classmethod(lambda cls: today)})
    ts.today_local_iso = lambda tz_name=None: today.isoformat()
    with postgres_url() as url:
        engine = create_engine_for_url(url)
        for size in SIZES:
            fill(engine, size)
            params = {"today": today.isoformat(), "month": today.isoformat()[:7]}
            with Session(engine) as session:
                from sqlmodel import select

                viewer = session.exec(select(app.models.BranchRegistry)).first()
                ours = ts.compute_local_finance_summary(session)
                row = floor(engine, FLOOR_SUMMARY, params)[0]
                assert (ours["today_collected"], ours["month_collected"], ours["open_invoices"],
                        ours["outstanding"]) == (float(row[0]), float(row[1]), row[2], float(row[3])), (ours, row)
                trend = [d["total"] for d in pl._income_trend(session)["days"]]
                assert trend == [float(r[1]) for r in floor(engine, FLOOR_TREND, params)], trend
                label = f"{size:,} payments, {OPEN_INVOICES:,} open invoices"

                def summary():
                    session.expire_all()
                    ts.compute_local_finance_summary(session)

                def income():
                    session.expire_all()
                    pl._income_trend(session)

                def directory():
                    session.expire_all()
                    pl.network_directory(session, viewer)

                report(f"finance summary, {label}", timed(summary), timed(lambda: floor(engine, FLOOR_SUMMARY, params)),
                       baseline="sql")
                report(f"income trend, {label}", timed(income), timed(lambda: floor(engine, FLOOR_TREND, params)),
                       baseline="sql")
                report(f"network directory, {label}", timed(directory),
                       timed(lambda: (floor(engine, FLOOR_SUMMARY, params), floor(engine, FLOOR_BRANCHES, {}))),
                       baseline="sql")
        engine.dispose()


if __name__ == "__main__":
    main()
