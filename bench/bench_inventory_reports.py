"""Inventory reports on a PostgreSQL database of modest size.

  5 000 variants (of 500 materials) in 10 warehouses, 20 000 batches,
  20 000 movements with 100 000 movement lines, 5 000 treatment
  consumptions and 2 000 learning states, written with INSERT ... SELECT
  over generate_series.

Per report (stock_by_warehouse, inventory_value, movements, consumption,
learning, central_dashboard) it prints the wall time (best of three) of the
module's call and of the baseline: one hand-written SQL query computing the
same figures, fetched straight from the DBAPI cursor; and the speedup
baseline / module. The figures of both are compared first.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_inventory_reports.py
BENCH_DATABASE_URL names an empty PostgreSQL database; otherwise a throwaway
cluster is started from /usr/lib/postgresql/15/bin for the run.
"""

from __future__ import annotations

import os
import tempfile
import time

os.environ.setdefault("DATABASE_URL", f"sqlite:///{tempfile.gettempdir()}/bench-inventory-unused.db")

from sqlalchemy import text  # noqa: E402
from sqlmodel import Session, SQLModel  # noqa: E402

import app.models  # noqa: E402,F401
from app.db import create_engine_for_url  # noqa: E402
from benchlib import paired, postgres_url, report  # noqa: E402


POPULATE = """
INSERT INTO systemsetting (key, value, updated_at) VALUES ('inventory.enabled', 'true', now());
INSERT INTO warehouse (id, name, code, kind, branch_code, is_active, is_primary_branch_store)
SELECT g, 'Store ' || g, 'W' || g, CASE WHEN g = 1 THEN 'main' ELSE 'branch' END,
       CASE WHEN g = 1 THEN NULL ELSE 'B' || (g % 4) END, g <> 10, false
  FROM generate_series(1, 10) g;
INSERT INTO inventorymaterial (id, name, sku, category, base_unit, tracks_expiry, is_active)
SELECT g, 'Material ' || g, 'SKU' || g, 'cat-' || (g % 12), 'unit', g % 3 = 0, true FROM generate_series(1, 500) g;
INSERT INTO materialvariant (id, material_id, name, is_active)
SELECT g, (g % 500) + 1, 'Variant ' || g, true FROM generate_series(1, 5000) g;
INSERT INTO inventorybatch (id, warehouse_id, variant_id, quantity_remaining, unit_cost, created_at)
SELECT g, (g % 10) + 1, (g * 7 % 5000) + 1, (g % 9) * 1.5, CASE WHEN g % 11 = 0 THEN NULL ELSE (g % 13) + 0.25 END,
       now() FROM generate_series(1, 20000) g;
INSERT INTO inventorymovement (id, movement_type, status, source_warehouse_id, destination_warehouse_id, reason,
                               created_at)
SELECT g, (ARRAY['receipt', 'issue', 'waste', 'transfer'])[g % 4 + 1], 'posted',
       CASE WHEN g % 4 IN (1, 2, 3) THEN (g % 10) + 1 END, CASE WHEN g % 4 IN (0, 3) THEN ((g + 3) % 10) + 1 END,
       'movement ' || g, now() - (20000 - g) * interval '1 minute'
  FROM generate_series(1, 20000) g;
INSERT INTO inventorymovementline (id, movement_id, variant_id, quantity, unit_cost, note)
SELECT g, (g - 1) / 5 + 1, (g * 13 % 5000) + 1, (g % 5) + 0.5, CASE WHEN g % 3 = 0 THEN 0 ELSE g % 17 END, 'line ' || g
  FROM generate_series(1, 100000) g;
INSERT INTO treatmentinventoryconsumption (id, treatment_plan_item_id, branch_code, warehouse_id, status,
                                           execution_sequence, issue_movement_id, reversal_movement_id,
                                           created_at, updated_at)
SELECT g, g, 'B' || (g % 4), (g % 10) + 1, CASE WHEN g % 3 = 0 THEN 'reversed' ELSE 'active' END, 1,
       (g * 4) % 20000 + 2, CASE WHEN g % 3 = 0 THEN (g * 4) % 20000 + 1 END,
       now(), now() - g * interval '1 second'
  FROM generate_series(1, 5000) g;
INSERT INTO procedureconsumptionprofile (id, variant_id, procedure_key, baseline_quantity, is_active)
SELECT g, g, 'price_item:' || g, (g % 7) * 0.5, true FROM generate_series(1, 1000) g;
INSERT INTO branchlearningstate (id, branch_code, profile_id, learning_factor, sample_count)
SELECT g, 'B' || (g % 4), (g % 1000) + 1, CASE WHEN g % 9 = 0 THEN NULL ELSE 0.5 + (g % 15) / 10.0 END, g % 5
  FROM generate_series(1, 2000) g;
INSERT INTO purchaseorder (id, order_no, destination_warehouse_id, status)
SELECT g, 'PO-' || g, (g % 10) + 1, (ARRAY['draft', 'ordered', 'partially_received', 'received', 'cancelled'])[g % 5 + 1]
  FROM generate_series(1, 500) g;
"""

COSTS = """
WITH weighted AS (
    SELECT warehouse_id, variant_id, SUM(quantity_remaining * COALESCE(unit_cost, 0)) / SUM(quantity_remaining) AS c
      FROM inventorybatch WHERE quantity_remaining > 0 GROUP BY 1, 2 HAVING SUM(quantity_remaining) > 1e-9),
latest AS (
    SELECT DISTINCT ON (m.destination_warehouse_id, l.variant_id) m.destination_warehouse_id AS warehouse_id,
           l.variant_id, l.unit_cost AS c
      FROM inventorymovementline l JOIN inventorymovement m ON m.id = l.movement_id
     WHERE m.destination_warehouse_id IS NOT NULL AND l.unit_cost > 0
     ORDER BY 1, 2, l.id DESC),
stock AS (
    SELECT b.warehouse_id, b.variant_id, SUM(b.quantity_remaining) AS q, w.name
      FROM inventorybatch b JOIN warehouse w ON w.id = b.warehouse_id GROUP BY 1, 2, 4)
"""

FLOOR_STOCK = COSTS + """
SELECT s.warehouse_id, s.variant_id, s.q, COALESCE(a.c, l.c, 0) AS c, s.q * COALESCE(a.c, l.c, 0) AS v
  FROM stock s LEFT JOIN weighted a USING (warehouse_id, variant_id) LEFT JOIN latest l USING (warehouse_id, variant_id)
 ORDER BY 1, 2
"""

FLOOR_VALUE = COSTS + """
SELECT s.warehouse_id, SUM(round((s.q * COALESCE(a.c, l.c, 0))::numeric, 2)), COUNT(*)
  FROM stock s LEFT JOIN weighted a USING (warehouse_id, variant_id) LEFT JOIN latest l USING (warehouse_id, variant_id)
 GROUP BY 1 ORDER BY 1
"""

FLOOR_MOVEMENTS = """
SELECT m.id, m.movement_type, sw.name, dw.name, mat.name, v.name, COALESCE(l.quantity, 0), COALESCE(l.unit_cost, 0)
  FROM (SELECT * FROM inventorymovement ORDER BY id DESC LIMIT 500) m
  LEFT JOIN inventorymovementline l ON l.movement_id = m.id
  LEFT JOIN warehouse sw ON sw.id = m.source_warehouse_id LEFT JOIN warehouse dw ON dw.id = m.destination_warehouse_id
  LEFT JOIN materialvariant v ON v.id = l.variant_id LEFT JOIN inventorymaterial mat ON mat.id = v.material_id
 ORDER BY m.id DESC, l.id
"""

FLOOR_CONSUMPTION = """
SELECT c.id, w.name, round(COALESCE(i.q, 0)::numeric, 6), round(COALESCE(r.q, 0)::numeric, 6)
  FROM (SELECT * FROM treatmentinventoryconsumption ORDER BY updated_at DESC, id DESC LIMIT 500) c
  LEFT JOIN warehouse w ON w.id = c.warehouse_id
  LEFT JOIN (SELECT movement_id, SUM(COALESCE(quantity, 0)) q FROM inventorymovementline GROUP BY 1) i
         ON i.movement_id = c.issue_movement_id
  LEFT JOIN (SELECT movement_id, SUM(COALESCE(quantity, 0)) q FROM inventorymovementline GROUP BY 1) r
         ON r.movement_id = c.reversal_movement_id
 ORDER BY c.updated_at DESC, c.id DESC
"""

FLOOR_LEARNING = """
SELECT s.branch_code, s.profile_id, round((COALESCE(p.baseline_quantity, 0) * COALESCE(NULLIF(s.learning_factor, 0), 1))
       ::numeric, 6)
  FROM branchlearningstate s LEFT JOIN procedureconsumptionprofile p ON p.id = s.profile_id
 ORDER BY s.branch_code, s.profile_id
"""

FLOOR_DASHBOARD = COSTS + """
SELECT (SELECT round(SUM(s.q * COALESCE(a.c, l.c, 0))::numeric, 2)
          FROM stock s JOIN warehouse w ON w.id = s.warehouse_id AND w.is_active
          LEFT JOIN weighted a USING (warehouse_id, variant_id) LEFT JOIN latest l USING (warehouse_id, variant_id)),
       (SELECT COUNT(*) FROM purchaseorder WHERE status IN ('draft', 'ordered', 'partially_received'))
"""


def raw(session, sql):
    cur = session.connection().connection.cursor()
    try:
        cur.execute(sql.replace("%", "%%"))
        return cur.fetchall()
    finally:
        cur.close()


def close(a, b, tolerance=1e-6):
    return abs(float(a) - float(b)) <= tolerance * max(1.0, abs(float(a)), abs(float(b)))


def main():
    import app.inventory.reporting as R
    from app.inventory.access import InventoryAccessScope

    scope = InventoryAccessScope()
    keyed = lambda key: lambda s: R.inventory_report(s, key, scope=scope)["rows"]  # noqa: E731
    with postgres_url() as url:
        engine = create_engine_for_url(url)
        SQLModel.metadata.create_all(engine)
        start = time.perf_counter()
        with engine.begin() as conn:
            for stmt in POPULATE.split(";\n"):
                if stmt.strip():
                    conn.execute(text(stmt))
            conn.execute(text("ANALYZE"))
        print(f"fixture written in {time.perf_counter() - start:.1f} s (PostgreSQL): 5 000 variants, 20 000 batches, "
              "100 000 movement lines")

        cases = [
            ("stock_by_warehouse", keyed("stock_by_warehouse"), lambda s: raw(s, FLOOR_STOCK),
             lambda ours, floor: len(ours) == len(floor) and close(sum(r["estimated_value"] for r in ours),
                                                                   sum(r[4] for r in floor), 1e-4)),
            ("inventory_value", keyed("inventory_value"), lambda s: raw(s, FLOOR_VALUE),
             lambda ours, floor: [(r["warehouse_id"], r["stock_positions"]) for r in ours] == [(r[0], r[2]) for r in floor]
             and all(abs(a["estimated_value"] - float(b[1])) <= 0.005 * b[2] for a, b in zip(ours, floor))),
            ("movements", keyed("movements"), lambda s: raw(s, FLOOR_MOVEMENTS),
             lambda ours, floor: len(ours) == len(floor) and close(sum(r["quantity"] for r in ours),
                                                                   sum(r[6] for r in floor))),
            ("consumption", keyed("consumption"), lambda s: raw(s, FLOOR_CONSUMPTION),
             lambda ours, floor: [(r["id"], r["issued_quantity"]) for r in ours] == [(r[0], float(r[2])) for r in floor]),
            ("learning", keyed("learning"), lambda s: raw(s, FLOOR_LEARNING),
             lambda ours, floor: [(r["profile_id"], r["learned_quantity"]) for r in ours] == [(r[1], float(r[2]))
                                                                                             for r in floor]),
            ("central_dashboard", lambda s: R.central_dashboard(s, scope=scope), lambda s: raw(s, FLOOR_DASHBOARD),
             lambda ours, floor: close(ours["estimated_inventory_value"], floor[0][0], 1e-4)
             and ours["open_purchase_orders"] == floor[0][1]),
        ]

        def fresh(fn):
            def run():
                with Session(engine) as s:
                    return fn(s)
            return run

        for name, ours_fn, floor_fn, same in cases:
            ours_res, floor_res = fresh(ours_fn)(), fresh(floor_fn)()
            size = len(ours_res) if isinstance(ours_res, list) else len(ours_res["branches"])
            agree = "same figures" if same(ours_res, floor_res) else "FIGURES DIFFER"
            report(f"inventory {name} (PG)", *paired(fresh(ours_fn), fresh(floor_fn)), baseline="floor",
                   note=f"{size} rows, {agree}")
        engine.dispose()


if __name__ == "__main__":
    main()
