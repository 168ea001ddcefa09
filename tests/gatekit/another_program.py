"""Another program on the clinic's database: a child interpreter that imports
nothing of the clinic, only the database's own driver, and writes one
prescription.

    refusal = write_prescription(engine, patient_id, patient_uid, notes)  # None when saved
"""

from __future__ import annotations

import json
import subprocess
import sys

CHILD = r"""
import json, sys
dialect, args, kwargs, pid, uid, notes = json.loads(sys.argv[1])
if dialect == "sqlite":
    import sqlite3 as driver
else:
    import psycopg2 as driver
conn = driver.connect(*args, **kwargs)
cur = conn.cursor()
mark = "?" if dialect == "sqlite" else "%s"
try:
    cur.execute(f"INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
                f"VALUES ({mark}, {mark}, {mark}, CURRENT_TIMESTAMP)", (pid, uid, notes))
    conn.commit()
except Exception as error:
    print(type(error).__name__, error)
    sys.exit(3)
assert not [name for name in sys.modules if name == "app" or name.startswith("app.")]
"""


def write_prescription(engine, patient_id, patient_uid, notes="another program"):
    """Runs the child on `engine`'s database: None when the row was saved, else
    the driver's error as the child printed it. Raises AssertionError when the
    child failed otherwise."""
    args, kwargs = engine.dialect.create_connect_args(engine.url)
    kwargs = {k: v for k, v in kwargs.items() if isinstance(v, (str, int, float))}
    spec = json.dumps([engine.dialect.name, list(args), kwargs, patient_id, patient_uid, notes])
    done = subprocess.run([sys.executable, "-c", CHILD, spec], capture_output=True, text=True, timeout=120)
    if done.returncode == 3:
        return done.stdout
    assert done.returncode == 0, done.stdout + done.stderr
    return None
