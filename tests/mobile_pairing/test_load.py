"""Loading the module touches neither the database nor the settings."""

import os
import subprocess
import sys

PROGRAM = r"""
from sqlalchemy import event
import app.db

events = []
event.listen(app.db.engine, "connect", lambda *a: events.append("connect"))
event.listen(app.db.engine, "before_cursor_execute", lambda *a: events.append(a[2]))
import app.services.handsetbond as hb
assert callable(hb.create_pairing)
print(events)
"""


def test_load_runs_no_query(tmp_path):
    database = tmp_path / "clinic.db"
    env = dict(os.environ, DATABASE_URL=f"sqlite:///{database}", PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", PROGRAM], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"
    assert not database.exists()
