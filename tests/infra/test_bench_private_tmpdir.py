"""`make bench` run as root under a private temporary folder (0700, as a
per-user TMPDIR is): the scripts' clusters, which run as the postgres
account, still start, and nothing is left behind."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"

ON_A_CLUSTER = """
import sys
sys.path.insert(0, {bench!r})
import sqlalchemy as sa
from benchlib import postgres_url, report
with postgres_url() as url:
    with sa.create_engine(url).connect() as conn:
        assert conn.execute(sa.text("SELECT 1")).scalar() == 1
report("case on a cluster", 0.001, 0.002, goal=1.0)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="as another user the cluster runs as that user")
@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_a_private_temporary_folder_still_runs_the_clusters(umask):
    outer = Path(tempfile.mkdtemp(prefix="p"))
    private = outer / "private"
    private.mkdir(mode=0o700)
    private.chmod(0o700)
    try:
        script = outer / "bench_on_a_cluster.py"
        script.write_text(ON_A_CLUSTER.format(bench=str(BENCH)))
        env = {k: v for k, v in os.environ.items() if k != "BENCH_DATABASE_URL"}
        env.update(TMPDIR=str(private), BENCH_RESULTS=str(outer / "bench.jsonl"))
        done = subprocess.run([sys.executable, str(BENCH / "run_all.py"), "--small", "--out", str(outer / "bench.json"),
                               str(script)], env=env, capture_output=True, text=True, timeout=300,
                              preexec_fn=lambda: os.umask(umask))
        assert done.returncode == 0, done.stdout + done.stderr
        assert [r["case"] for r in json.loads((outer / "bench.json").read_text())] == ["case on a cluster"]
        assert list(private.iterdir()) == []
    finally:
        shutil.rmtree(outer, ignore_errors=True)
