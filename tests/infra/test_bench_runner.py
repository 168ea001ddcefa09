"""`make bench`'s runner: every script runs, a crashed one is named at the
end and fails the run, and the summary of the others is still written."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"

GOOD = """
import sys
sys.path.insert(0, {bench!r})
from benchlib import report
report("case {name}", 0.001, 0.002, goal=1.0)
"""


@pytest.mark.parametrize("jobs", [1, 3])
def test_a_crashed_script_fails_the_run_after_the_summary_of_the_rest(tmp_path, jobs):
    scripts = []
    for name, body in (("bench_a.py", GOOD), ("bench_b.py", "raise SystemExit('seeding failed')\n"),
                       ("bench_c.py", GOOD), ("bench_d.py", "import os; os.abort()\n")):
        path = tmp_path / name
        path.write_text(body.format(bench=str(BENCH), name=name))
        scripts.append(str(path))
    results, out = tmp_path / "bench.jsonl", tmp_path / "bench.json"
    done = subprocess.run([sys.executable, str(BENCH / "run_all.py"), "--small", "--jobs", str(jobs), "--out",
                           str(out), *scripts], env=dict(os.environ, BENCH_RESULTS=str(results)),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr.strip().splitlines()[-1] == (
        "FAILED (crashed, no figures): bench/bench_b.py bench/bench_d.py")
    assert "seeding failed" in done.stdout + done.stderr
    assert sorted(r["case"] for r in json.loads(out.read_text())) == ["case bench_a.py", "case bench_c.py"]
    assert "2 cases, 2 with goals, 0 missed" in done.stdout
