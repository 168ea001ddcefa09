"""Finance reports on a clinic-scale PostgreSQL database.

  50 000 patients, 200 000 invoices, 300 000 invoice items, 400 000 payments
  and 150 000 treatment-plan items, written with a few INSERT ... SELECT
  statements over generate_series.

Per report (report_debtors, report_creditors, report_unpaid_invoices,
month_to_date) it prints the wall time (best of a few runs) and the peak
memory traced by tracemalloc (one traced run, whose result also serves the
figures check) of the module's function and of the floor: one hand-written
SQL query computing the same figures, fetched straight from the DBAPI
cursor. The figures of both are compared first.
Goal: within 1.5x of the floor in time, and a peak memory within 1.5x of the
returned documents' own size (what the result holds once returned) plus the
floor's peak.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_ledgerlens.py
BENCH_DATABASE_URL names an empty PostgreSQL database; otherwise a throwaway
cluster is started from /usr/lib/postgresql/15/bin for the run.
"""

from __future__ import annotations

import os
import tempfile
import time

os.environ.setdefault("DATABASE_URL", f"sqlite:///{tempfile.gettempdir()}/bench-ledgerlens-unused.db")

from sqlalchemy import text  # noqa: E402
from sqlmodel import Session, SQLModel  # noqa: E402

import app.constants as C  # noqa: E402
import app.models  # noqa: E402,F401
from app.db import create_engine_for_url  # noqa: E402
from benchlib import paired, postgres_url, report, traced  # noqa: E402

ZONE = "Africa/Cairo"


POPULATE = """
INSERT INTO patient (id, name, full_name, phone, global_file_no, is_archived, created_at, updated_at, revision)
SELECT g, 'P' || g, 'Patient ' || g, '010' || g, g, g % 50 = 0, now(), now(), 0
  FROM generate_series(1, 50000) g;

INSERT INTO treatmentplanitem (id, patient_id, name, price, status, suggested_price, discount,
                               executed_final_price, date, created_at, updated_at)
SELECT g, 1 + (g * 7) % 50000, 'T', 0, CASE WHEN g % 3 = 0 THEN 'Planned' ELSE 'Done' END,
       100 + g % 400, (g % 5) * 5, CASE WHEN g % 3 <> 0 AND g % 4 = 0 THEN 90 + g % 300 END,
       to_char(current_date - (g % 730), 'YYYY-MM-DD'), now(), now()
  FROM generate_series(1, 150000) g;

INSERT INTO invoice (id, patient_id, total, discount, status, notes, created_at)
SELECT g, 1 + (g * 13) % 50000, 0,
       CASE WHEN g % 7 = 0 THEN 10 ELSE 0 END,
       CASE WHEN g % 20 = 0 THEN 'Cancelled' WHEN g % 3 = 0 THEN 'Paid' WHEN g % 3 = 1 THEN 'Open'
            ELSE 'Partially Paid' END,
       CASE WHEN g % 97 = 0 THEN :credit_notes WHEN g % 10 = 0 THEN 'Auto exam fee: visit' END, now()
  FROM generate_series(1, 200000) g;

INSERT INTO invoiceitem (invoice_id, amount, qty, unit_price, treatment_plan_item_id, description)
SELECT 1 + (g * 31) % 200000, 0, CASE WHEN g % 50 = 0 THEN NULL ELSE 1 + g % 3 END, 50 + g % 500,
       CASE WHEN g % 2 = 0 THEN 1 + g % 150000 END, 'item'
  FROM generate_series(1, 300000) g;

INSERT INTO payment (id, invoice_id, amount, method, payment_date, created_at, is_reversal, is_reversed,
                     original_payment_id)
SELECT g, 1 + ((g - (g % 40 = 0)::int) * 17) % 200000,
       CASE WHEN g % 40 = 0 THEN -(20 + (g - 1) % 300) ELSE 20 + g % 300 END + (g % 100) / 100.0,
       'cash',
       CASE WHEN g % 100 = 7 THEN NULL ELSE current_date - (g % 730) END,
       (current_date - (g % 730)) + interval '10 hours',
       g % 40 = 0, g % 40 = 39, CASE WHEN g % 40 = 0 THEN g - 1 END
  FROM generate_series(1, 400000) g;
"""

# the reversed payment's amount matches its reversal
FIX_REVERSALS = """
UPDATE payment r SET amount = -o.amount FROM payment o WHERE r.original_payment_id = o.id AND r.is_reversal;
SELECT setval(pg_get_serial_sequence(t, 'id'), (SELECT max(id) FROM patient)) FROM (VALUES ('patient')) v(t);
ANALYZE;
"""


def local_day(col):
    return f"(({col}) AT TIME ZONE 'UTC' AT TIME ZONE '{ZONE}')::date::text"


AMOUNT = ("CASE WHEN btrim(t.status) = 'Done' AND t.executed_final_price IS NOT NULL THEN t.executed_final_price "
          "ELSE GREATEST(COALESCE(t.suggested_price, 0) - COALESCE(t.discount, 0), 0) END")
COUNTS = "NOT (COALESCE(p.is_reversal, false) AND COALESCE(p.is_reversed, false))"

FLOOR_DEBTORS = f"""
WITH plan AS (
  SELECT t.patient_id, SUM({AMOUNT}) AS plan, SUM(CASE WHEN btrim(t.status) = 'Done' THEN {AMOUNT} ELSE 0 END) AS done
    FROM treatmentplanitem t WHERE t.patient_id > 0 GROUP BY t.patient_id),
stand AS (
  SELECT i.patient_id, GREATEST(SUM(COALESCE(it.unit_price, 0) * COALESCE(NULLIF(it.qty, 0), 1))
                                - COALESCE(i.discount, 0), 0) AS total
    FROM invoice i JOIN invoiceitem it ON it.invoice_id = i.id
   WHERE i.patient_id > 0 AND i.status <> 'Cancelled' AND COALESCE(i.notes, '') <> :cn
   GROUP BY i.id HAVING bool_and(COALESCE(it.treatment_plan_item_id, 0) = 0)),
st AS (SELECT patient_id, SUM(total) AS total FROM stand GROUP BY patient_id),
receiving AS (SELECT DISTINCT patient_id FROM invoice
               WHERE status <> 'Cancelled' AND voided_at IS NULL AND notes LIKE 'Auto exam fee:%'),
carrying AS (
  SELECT i.id FROM invoice i JOIN receiving r ON r.patient_id = i.patient_id JOIN invoiceitem it ON it.invoice_id = i.id
   WHERE i.status = 'Cancelled' AND i.voided_at IS NULL AND i.notes LIKE 'Auto exam fee:%'
   GROUP BY i.id HAVING bool_and(it.voided_at IS NOT NULL OR COALESCE(it.treatment_plan_item_id, 0) = 0)),
paid AS (
  SELECT i.patient_id, SUM(p.amount) AS paid,
         MAX(CASE WHEN p.amount > 0 AND NOT COALESCE(p.is_reversal, false)
                  THEN COALESCE(p.payment_date::text, {local_day('p.created_at')}) END) AS last
    FROM payment p JOIN invoice i ON i.id = p.invoice_id LEFT JOIN carrying c ON c.id = i.id
   WHERE i.patient_id > 0 AND CASE WHEN c.id IS NOT NULL
                                   THEN p.amount > 0 AND p.is_reversal IS NOT TRUE AND p.is_reversed IS NOT TRUE
                                   ELSE btrim(i.status) <> 'Cancelled' AND {COUNTS} END
   GROUP BY i.patient_id),
rows AS (
  SELECT pt.id, pt.full_name, COALESCE(pl.plan, 0) + COALESCE(st.total, 0) AS plan_total,
         COALESCE(pl.done, 0) + COALESCE(st.total, 0) AS done_total, COALESCE(pa.paid, 0) AS paid, pa.last
    FROM patient pt LEFT JOIN plan pl ON pl.patient_id = pt.id LEFT JOIN st ON st.patient_id = pt.id
    LEFT JOIN paid pa ON pa.patient_id = pt.id)
SELECT id, full_name, plan_total, paid, GREATEST(plan_total - paid, 0), done_total - paid AS debt, last
  FROM rows WHERE done_total - paid > 0.0001 ORDER BY debt DESC
"""

FLOOR_CREDITORS = f"""
WITH pt AS (SELECT id, global_file_no, full_name, phone FROM patient WHERE is_archived = false),
done AS (
  SELECT t.patient_id, SUM({AMOUNT}) AS done FROM treatmentplanitem t
   WHERE btrim(t.status) = 'Done' GROUP BY t.patient_id),
inv AS (SELECT i.* FROM invoice i JOIN pt ON pt.id = i.patient_id),
stand AS (
  SELECT i.patient_id, round(GREATEST(round(SUM(COALESCE(it.unit_price, 0) * COALESCE(NULLIF(it.qty, 0), 1))::numeric, 2)
                                      - COALESCE(i.discount, 0)::numeric, 0), 2)::float8 AS total
    FROM inv i JOIN invoiceitem it ON it.invoice_id = i.id
   WHERE i.status <> 'Cancelled' AND COALESCE(i.notes, '') <> :cn
   GROUP BY i.id, i.patient_id, i.discount HAVING bool_and(COALESCE(it.treatment_plan_item_id, 0) = 0)),
st AS (SELECT patient_id, SUM(total) AS total FROM stand GROUP BY patient_id),
live AS (SELECT patient_id, MAX(id) AS id FROM inv
          WHERE status <> 'Cancelled' AND notes LIKE 'Auto exam fee:%' GROUP BY patient_id),
paid AS (
  SELECT i.patient_id, SUM(p.amount) AS paid
    FROM payment p JOIN inv i ON i.id = p.invoice_id
    LEFT JOIN live ON live.patient_id = i.patient_id LEFT JOIN invoice li ON li.id = live.id
   WHERE {COUNTS} AND btrim(CASE WHEN i.status = 'Cancelled' AND NOT COALESCE(p.is_reversal, false)
                                  AND NOT COALESCE(p.is_reversed, false) AND i.notes LIKE 'Auto exam fee:%'
                                  AND live.id IS NOT NULL THEN li.status ELSE i.status END) <> 'Cancelled'
   GROUP BY i.patient_id)
SELECT pt.id, COALESCE(NULLIF(pt.full_name, ''), '—'), pt.global_file_no, COALESCE(pt.phone, ''),
       COALESCE(pa.paid, 0) - COALESCE(d.done, 0) - COALESCE(st.total, 0) AS credit
  FROM pt LEFT JOIN done d ON d.patient_id = pt.id LEFT JOIN st ON st.patient_id = pt.id
  LEFT JOIN paid pa ON pa.patient_id = pt.id
 WHERE COALESCE(pa.paid, 0) - COALESCE(d.done, 0) - COALESCE(st.total, 0) > 0.004 ORDER BY credit DESC
"""

FLOOR_UNPAID = f"""
WITH s AS (SELECT invoice_id, SUM(unit_price * qty) AS sub FROM invoiceitem GROUP BY invoice_id),
pd AS (SELECT p.invoice_id, SUM(p.amount) AS paid FROM payment p JOIN invoice i ON i.id = p.invoice_id
        WHERE btrim(i.status) <> 'Cancelled' AND {COUNTS} GROUP BY p.invoice_id),
r AS (SELECT i.id, i.patient_id, COALESCE(pt.full_name, i.patient_id::text) AS name, i.status,
             GREATEST(COALESCE(s.sub, 0) - COALESCE(i.discount, 0), 0) AS total, COALESCE(pd.paid, 0) AS paid
        FROM invoice i LEFT JOIN s ON s.invoice_id = i.id LEFT JOIN pd ON pd.invoice_id = i.id
        LEFT JOIN patient pt ON pt.id = i.patient_id WHERE i.status <> 'Cancelled')
SELECT id, patient_id, name, status, total, paid, GREATEST(total - paid, 0) AS balance
  FROM r WHERE total - paid > 0.0001 ORDER BY balance DESC
"""

FLOOR_MONTH = f"""
SELECT count(*) FILTER (WHERE p.amount > 0 AND NOT COALESCE(p.is_reversal, false)), SUM(p.amount)
  FROM payment p LEFT JOIN payment o ON o.id = p.original_payment_id AND p.is_reversal
 WHERE NOT (COALESCE(p.is_reversal, false) AND COALESCE(p.is_reversed, false))
   AND lower(btrim(COALESCE(p.method, ''))) <> :method
   AND COALESCE(CASE WHEN o.id IS NOT NULL THEN COALESCE(o.payment_date::text, {local_day('o.created_at')}) END,
                p.payment_date::text, {local_day('p.created_at')}) BETWEEN :start AND :today
"""


def raw(session, sql, **params):
    conn = session.connection().connection
    cur = conn.cursor()
    try:
        # bind through the driver directly: text() style names become pyformat
        import re

        cur.execute(re.sub(r"(?<![:\w]):(\w+)", r"%(\1)s", sql.replace("%", "%%")), params)
        return cur.fetchall()
    finally:
        cur.close()


def close(a, b):
    return abs(a - b) <= 1e-6 * max(1.0, abs(a), abs(b))


def main():
    import app.gatekit as gk
    import app.services.ledgerlens as L

    with postgres_url() as url:
        engine = create_engine_for_url(url)
        SQLModel.metadata.create_all(engine)
        start = time.perf_counter()
        with engine.begin() as conn:
            for stmt in POPULATE.split(";\n"):
                if stmt.strip():
                    conn.execute(text(stmt), {"credit_notes": C.PATIENT_CREDIT_NOTES})
            for stmt in FIX_REVERSALS.split(";\n"):
                if stmt.strip():
                    conn.execute(text(stmt))
        print(f"fixture written in {time.perf_counter() - start:.1f} s (PostgreSQL)")

        # the month the floor is asked for is the one the module reads: its
        # clock is held for the run, which may pass the clinic's midnight
        now = gk._now_local_naive()
        L._now_local_naive = lambda: now
        today = now.date()
        month = {"start": today.replace(day=1).isoformat(), "today": today.isoformat(),
                 "method": C.INTERNAL_CREDIT_PAYMENT_METHOD.lower()}
        cn = {"cn": C.PATIENT_CREDIT_NOTES}
        cases = [
            ("report_debtors", L.report_debtors, lambda s: raw(s, FLOOR_DEBTORS, **cn),
             lambda ours, floor: len(ours) == len(floor) and close(sum(r["debt"] for r in ours), sum(r[5] for r in floor))),
            ("report_creditors", L.report_creditors, lambda s: raw(s, FLOOR_CREDITORS, **cn),
             lambda ours, floor: len(ours) == len(floor) and close(sum(r["credit"] for r in ours),
                                                                   sum(r[4] for r in floor))),
            ("report_unpaid_invoices", L.report_unpaid_invoices, lambda s: raw(s, FLOOR_UNPAID),
             lambda ours, floor: len(ours) == len(floor) and close(sum(r["balance"] for r in ours),
                                                                   sum(r[6] for r in floor))),
            ("month_to_date", L.month_to_date, lambda s: raw(s, FLOOR_MONTH, **month),
             lambda ours, floor: ours["count"] == floor[0][0] and close(ours["total"], round(floor[0][1] or 0, 2))),
        ]

        def fresh(fn):
            def run():
                with Session(engine) as s:
                    return fn(s)
            return run

        for name, ours_fn, floor_fn, same in cases:
            ours_res, m_ours, documents = traced(fresh(ours_fn))
            floor_res, m_floor, _ = traced(fresh(floor_fn))
            size = len(ours_res) if isinstance(ours_res, list) else ours_res["count"]
            agree = "same figures" if same(ours_res, floor_res) else "FIGURES DIFFER"
            del ours_res, floor_res
            t_ours, t_floor = paired(fresh(ours_fn), fresh(floor_fn), repeat=2)
            report(f"{name} (PG)", t_ours, t_floor, baseline="floor", memory=(m_ours, m_floor + documents),
                   goal=1 / 1.5, memory_goal=1 / 1.5,
                   note=f"{size} rows, {agree}; memory baseline: floor {m_floor / 2**20:.1f} MiB"
                        f" + documents {documents / 2**20:.1f} MiB")
        engine.dispose()


if __name__ == "__main__":
    main()
