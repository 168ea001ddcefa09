"""Another program on the clinic's database: a child interpreter that imports
nothing of the clinic, only the database's own driver, and writes one
prescription, or runs one statement, and commits.

    refusal = write_prescription(engine, patient_id, patient_uid, notes)  # None when saved
    refusal = run_statement(engine, "UPDATE prescription SET patient_id = 2 WHERE patient_id = 1")
"""

from __future__ import annotations

import json
import subprocess
import sys

CHILD = r"""
import json, sys
dialect, args, kwargs, statement, values = json.loads(sys.argv[1])
if dialect == "sqlite":
    import sqlite3 as driver
else:
    import psycopg2 as driver
conn = driver.connect(*args, **kwargs)
cur = conn.cursor()
mark = "?" if dialect == "sqlite" else "%s"
try:
    cur.execute(statement.replace("{mark}", mark), values)
    conn.commit()
except Exception as error:
    # (psycopg2's server text: its error's own text at a COMMIT has every
    # character beyond ASCII replaced)
    print(type(error).__name__, getattr(error, "pgerror", None) or error)
    sys.exit(3)
assert not [name for name in sys.modules if name == "app" or name.startswith("app.")]
"""


def write_prescription(engine, patient_id, patient_uid, notes="another program"):
    """Runs the child on `engine`'s database: None when the row was saved, else
    the driver's error as the child printed it. Raises AssertionError when the
    child failed otherwise."""
    return run_statement(engine, "INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
                                 "VALUES ({mark}, {mark}, {mark}, CURRENT_TIMESTAMP)", [patient_id, patient_uid, notes])


def run_statement(engine, statement, values=()):
    """Runs `statement` (its parameters written {mark}) with `values` in the
    child on `engine`'s database, then its commit: None when committed, else
    the driver's error as the child printed it. Raises AssertionError when
    the child failed otherwise."""
    args, kwargs = engine.dialect.create_connect_args(engine.url)
    kwargs = {k: v for k, v in kwargs.items() if isinstance(v, (str, int, float))}
    spec = json.dumps([engine.dialect.name, list(args), kwargs, statement, list(values)])
    done = subprocess.run([sys.executable, "-c", CHILD, spec], capture_output=True, text=True, timeout=120)
    if done.returncode == 3:
        return done.stdout
    assert done.returncode == 0, done.stdout + done.stderr
    return None
