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


WRITES_GARBAGE = """
import os, sys
sys.stdout.buffer.write(b"\\xff\\xfe not text \\x1b[2J\\n")
with open(os.environ["BENCH_RESULTS"], "a") as fh:
    fh.write("not json\\n" + '{{"case": "half"' + "\\n" + '{{"case": "typed", "module": "fast"}}' + "\\n")
"""
# a script that hangs, with a child of its own that would hold the pipe open
HANGS = """
import subprocess, sys, time
subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
print("seeding", flush=True)
time.sleep(600)
"""


@pytest.mark.parametrize("jobs", [1, 3])
def test_a_hung_a_garbage_and_an_empty_script_fail_the_run_after_the_summary(tmp_path, jobs):
    """A script that hangs is stopped at the time limit (it and its child), one
    that writes lines that are no case record, or records nothing, is named
    like a crashed one; the records of the others still make the summary."""
    scripts = []
    for name, body in (("bench_a.py", GOOD), ("bench_hang.py", HANGS), ("bench_junk.py", WRITES_GARBAGE),
                       ("bench_none.py", "print('nothing measured')\n"), ("bench_c.py", GOOD)):
        path = tmp_path / name
        path.write_text(body.format(bench=str(BENCH), name=name))
        scripts.append(str(path))
    results, out = tmp_path / "bench.jsonl", tmp_path / "bench.json"
    done = subprocess.run([sys.executable, str(BENCH / "run_all.py"), "--small", "--jobs", str(jobs), "--timeout",
                           "5", "--out", str(out), *scripts], env=dict(os.environ, BENCH_RESULTS=str(results)),
                          capture_output=True, text=True, errors="replace", timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr.strip().splitlines()[-1] == (
        "FAILED (crashed, no figures): bench/bench_hang.py bench/bench_junk.py bench/bench_none.py")
    assert "stopped after 5 s" in done.stdout and "recorded no case" in done.stdout
    assert "wrote a line that is no case record: 'not json'" in done.stdout
    assert sorted(r["case"] for r in json.loads(out.read_text())) == ["case bench_a.py", "case bench_c.py"]
    assert "2 cases, 2 with goals, 0 missed" in done.stdout


def test_the_summary_leaves_out_what_is_no_record(tmp_path):
    sys.path.insert(0, str(BENCH))
    from benchlib import report

    results, out = tmp_path / "bench.jsonl", tmp_path / "bench.json"
    os.environ["BENCH_RESULTS"] = str(results)
    try:
        report("kept", 0.001, 0.002, goal=1.0)
        report("memory only", None, None, memory=(1024, 2048), memory_goal=0.5)
    finally:
        del os.environ["BENCH_RESULTS"]
    with results.open("a") as fh:
        fh.write('garbage\n[1, 2]\n{"case": "x", "module": 1, "baseline": 1, "baseline_kind": "python", '
                 '"speedup": "NaN", "goal": null, "met": true}\n')
    done = subprocess.run([sys.executable, str(BENCH / "summary.py"), "--out", str(out)],
                          env=dict(os.environ, BENCH_RESULTS=str(results)), capture_output=True, text=True, timeout=60)
    assert done.returncode == 1, done.stdout + done.stderr
    assert [r["case"] for r in json.loads(out.read_text())] == ["kept", "memory only"]
    assert done.stderr.count("not a case record, left out") == 3
