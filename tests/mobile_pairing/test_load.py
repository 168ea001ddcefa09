"""Loading the module touches neither the database nor the settings."""

import os
import subprocess
import sys
from pathlib import Path

PROGRAM = r"""
from sqlalchemy import event
import app.db
from statements import sent_statements

connects = []
event.listen(app.db.engine, "connect", lambda *a: connects.append("connect"))
with sent_statements(app.db.engine) as sent:
    import app.services.handsetbond as hb
assert callable(hb.create_pairing)
print(connects + sent)
"""
TESTS = Path(__file__).resolve().parent.parent


def test_load_runs_no_query(tmp_path):
    database = tmp_path / "clinic.db"
    env = dict(os.environ, DATABASE_URL=f"sqlite:///{database}", PYTHONPATH=os.pathsep.join([str(TESTS), *sys.path]))
    out = subprocess.run([sys.executable, "-c", PROGRAM], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"
    assert not database.exists()
