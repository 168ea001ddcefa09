"""The whole home dashboard on a clinic-scale PostgreSQL fixture.

  PATIENTS patients, 20 x PATIENTS appointments, 8 x PATIENTS payments (the
  ratios of 50 000 / 1 000 000 / 400 000), 3 x PATIENTS treatment-plan items,
  2 x PATIENTS invoices and 3 x PATIENTS invoice items, written with
  INSERT ... SELECT over generate_series; BENCH_PATIENTS sets the scale
  (default 2 500, which builds in seconds).

Cases: the SQL projection (module) against the portable projection (baseline)
on PostgreSQL, each with its count of statements; and the portable projection
on SQLite with the same rows copied over.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_glance.py
"""

from __future__ import annotations

import os
import shutil
import tempfile
import time

os.environ.setdefault("DATABASE_URL", f"sqlite:///{tempfile.gettempdir()}/bench-glance-unused.db")

from sqlalchemy import event, text  # noqa: E402
from sqlmodel import Session, SQLModel  # noqa: E402

import app.db as db  # noqa: E402
import app.models  # noqa: E402,F401
from app.db import create_engine_for_url  # noqa: E402
from benchlib import postgres_url, report  # noqa: E402

PATIENTS = int(os.environ.get("BENCH_PATIENTS", "2500"))


FILL = [
    "INSERT INTO role (id, name, created_at) VALUES (1, 'admin', now()), (2, 'doctor', now())",
    "INSERT INTO \"user\" (id, username, full_name, is_active, is_doctor, auth_version, is_deleted, created_at)"
    " SELECT i, 'u' || i, 'Doctor ' || i, TRUE, TRUE, 1, FALSE, now() FROM generate_series(1, 4) i",
    "INSERT INTO userrole (user_id, role_id) VALUES (1, 1), (2, 2), (3, 2), (4, 2)",
    "INSERT INTO systemsetting (key, value, updated_at) VALUES ('access.foundation_admin_doctor_seeded', '1', now())",
    "INSERT INTO patient (id, name, full_name, phone, global_file_no, added_date, is_archived, created_at, updated_at)"
    " SELECT i, '', 'Patient ' || i, '0100' || i, i, (current_date - (i % 60))::text, i % 13 = 0, now(),"
    " now() - i * interval '1 minute' FROM generate_series(1, :n) i",
    "INSERT INTO appointment (patient_id, doctor_user_id, start_at, end_at, status, created_at)"
    " SELECT 1 + i % :n, 2 + i % 3, date_trunc('day', now()) - (i % 90) * interval '1 day' + (9 + i % 8) * interval '1 hour',"
    " date_trunc('day', now()) - (i % 90) * interval '1 day' + (9 + i % 8) * interval '1 hour' + interval '30 minutes',"
    " (ARRAY['Scheduled','Confirmed','Arrived','Completed','Cancelled','No-show'])[1 + i % 6], now()"
    " FROM generate_series(1, 20 * :n) i",
    "INSERT INTO treatmentplanitem (id, patient_id, doctor_user_id, name, price, status, title, suggested_price, discount,"
    " date, updated_at, created_at, group_key) SELECT i, 1 + i % :n, 2 + i % 3, '', 0, (ARRAY['Done','Planned','Cancelled'])[1 + i % 3],"
    " 'Item ' || i, 100 + i % 400, 0, (current_date - (i % 60))::text, now() - i * interval '1 second', now(),"
    " CASE WHEN i % 4 = 0 THEN 'g' || (i % :n) END FROM generate_series(1, 3 * :n) i",
    "INSERT INTO invoice (id, patient_id, total, discount, status, created_at)"
    " SELECT i, 1 + i % :n, 0, 0, CASE WHEN i % 17 = 0 THEN 'Cancelled' ELSE 'Partial' END, now() - (i % 60) * interval '1 day'"
    " FROM generate_series(1, 2 * :n) i",
    "INSERT INTO invoiceitem (invoice_id, treatment_plan_item_id, amount, qty, unit_price, doctor_user_id)"
    " SELECT 1 + i % (2 * :n), i, 0, 1, 100 + i % 400, CASE WHEN i % 2 = 0 THEN 2 + i % 3 END FROM generate_series(1, 3 * :n) i",
    "INSERT INTO payment (invoice_id, patient_id, amount, method, payment_date, created_at, is_reversal, is_reversed)"
    " SELECT 1 + i % (2 * :n), 1 + i % :n, 20 + i % 300, (ARRAY['Cash','Card','Transfer'])[1 + i % 3],"
    " current_date - (i % 60), now() - (i % 60) * interval '1 day', FALSE, FALSE FROM generate_series(1, 8 * :n) i",
    "INSERT INTO expense (category, amount, date, include_in_clinic_total, created_at, updated_at, lab_id, related_patient_id,"
    " related_treatment_plan_item_id, lab_sent_at, charged_to_doctor_id)"
    " SELECT (ARRAY['Rent','Supplies','Lab'])[1 + i % 3], 10 + i % 90, (current_date - (i % 40))::text, i % 5 <> 0, now(), now(),"
    " CASE WHEN i % 3 = 2 THEN 1 + i % 4 END, 1 + i % :n, CASE WHEN i % 6 = 2 THEN i END,"
    " CASE WHEN i % 9 = 2 THEN now() END, CASE WHEN i % 7 = 0 THEN 2 + i % 3 END FROM generate_series(1, :n / 5) i",
]
TABLES = ["role", "user", "userrole", "systemsetting", "patient", "appointment", "treatmentplanitem", "invoice",
          "invoiceitem", "payment", "expense"]


def counted(engine):
    box = [0]
    event.listen(engine, "before_cursor_execute", lambda *a, **k: box.__setitem__(0, box[0] + 1))
    return box


def timed(engine, fn, runs=3):
    box = counted(engine)
    best = None
    for _ in range(runs):
        with Session(engine) as s:
            box[0] = 0
            t0 = time.perf_counter()
            fn(s)
            best = min(best or 1e9, time.perf_counter() - t0)
    return best, box[0]


def copy_to_sqlite(pg, lite):
    with pg.connect() as src, lite.begin() as dst:
        for name in TABLES:
            table = SQLModel.metadata.tables[name]
            rows = [dict(r._mapping) for r in src.execute(table.select())]
            for i in range(0, len(rows), 5000):
                dst.execute(table.insert(), rows[i:i + 5000])


def main():
    from app.services import carryglance, dayglance

    with postgres_url() as url:
        pg = create_engine_for_url(url)
        SQLModel.metadata.drop_all(pg)
        SQLModel.metadata.create_all(pg)
        t0 = time.perf_counter()
        with pg.begin() as conn:
            for stmt in FILL:
                conn.execute(text(stmt), {"n": PATIENTS})
            conn.execute(text("ANALYZE"))
        print(f"fixture: {PATIENTS} patients, {20 * PATIENTS} appointments, {8 * PATIENTS} payments, "
              f"{3 * PATIENTS} plan items; built in {time.perf_counter() - t0:.1f} s")
        db.engine = pg
        sql_t, sql_q = timed(pg, lambda s: dayglance.build_postgres_dashboard_summary(s, None))
        port_t, port_q = timed(pg, lambda s: carryglance.build_portable_dashboard_summary(s, None), runs=1)
        report("home dashboard, SQL projection (PostgreSQL)", sql_t, port_t, baseline="portable",
               note=f"{sql_q} / {port_q} statements")
        folder = tempfile.mkdtemp(prefix="bench-glance-lite-")
        try:
            lite = create_engine_for_url(f"sqlite:///{folder}/clinic.db")
            SQLModel.metadata.create_all(lite)
            copy_to_sqlite(pg, lite)
            db.engine = lite
            lite_t, lite_q = timed(lite, lambda s: carryglance.build_portable_dashboard_summary(s, None), runs=1)
            report("home dashboard, portable projection (SQLite)", lite_t, port_t, baseline="portable on PostgreSQL",
                   note=f"{lite_q} statements")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
