"""`make bench`'s runner: every script runs, a crashed one is named at the
end and fails the run, and the summary of the others is still written."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from ..ownprocess import signal_group

BENCH = Path(__file__).resolve().parents[2] / "bench"

GOOD = """
import sys
sys.path.insert(0, {bench!r})
from benchlib import report
report("case {name}", 0.001, 0.002, goal=1.0)
"""


# a script that crashes in one of its cases, in a helper of the case, after
# a first case was recorded
CRASHES_IN_A_CASE = """
import sys
sys.path.insert(0, {bench!r})
from benchlib import report


def floor(n):
    raise KeyError(f"setting {{n}}\\n  second line")


def bench_create():
    floor(7)


def main():
    report("case {name}", 0.001, 0.002)
    bench_create()


main()
"""


@pytest.mark.parametrize("jobs", [1, 3])
def test_a_crashed_script_fails_the_run_after_the_summary_of_the_rest(tmp_path, jobs):
    scripts = []
    for name, body in (("bench_a.py", GOOD), ("bench_b.py", "raise SystemExit('seeding failed')\n"),
                       ("bench_c.py", GOOD), ("bench_d.py", "import os; os.abort()\n"),
                       ("bench_e.py", CRASHES_IN_A_CASE)):
        path = tmp_path / name
        path.write_text(body.format(bench=str(BENCH), name=name))
        scripts.append(str(path))
    results, out = tmp_path / "bench.jsonl", tmp_path / "bench.json"
    done = subprocess.run([sys.executable, str(BENCH / "run_all.py"), "--small", "--jobs", str(jobs), "--out",
                           str(out), *scripts], env=dict(os.environ, BENCH_RESULTS=str(results)),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, done.stdout + done.stderr
    # each failed script in one line with why (a crash in a case: the case, the
    # helper that raised, the error in one line), then all of them
    assert done.stderr.strip().splitlines()[-4:] == [
        "bench/bench_b.py: exit 1", "bench/bench_d.py: exit -6",
        "bench/bench_e.py: exit 1, crashed in bench_create (floor): KeyError: 'setting 7\\n second line'",
        "FAILED (crashed, no figures): bench/bench_b.py bench/bench_d.py bench/bench_e.py"]
    assert "seeding failed" in done.stdout + done.stderr
    assert "Traceback" in done.stdout + done.stderr  # the crash's own traceback is still shown
    assert sorted(r["case"] for r in json.loads(out.read_text())) == [
        "case bench_a.py", "case bench_c.py", "case bench_e.py"]
    assert "3 cases, 2 with goals, 0 missed" in done.stdout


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


# A script on a PostgreSQL cluster of its own that says where it is (the
# server's pid, the cluster's folder, its own pid) once the server runs, then
# works on; a stubborn one ignores SIGINT, so only SIGKILL ends it and its
# `finally` never stops the server.
ON_A_CLUSTER = """
import os, signal, sys, time
sys.path.insert(0, {bench!r})
from benchlib import postgres_url
if {stubborn}:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
with postgres_url() as url:
    folder = os.path.dirname(url.split("host=")[1].split("&")[0])
    with open(os.path.join(folder, "data", "postmaster.pid")) as fh:
        server = fh.readline().strip()
    with open(os.path.join({marks!r}, {name!r} + ".tmp"), "w") as fh:
        fh.write(f"{{server}} {{folder}} {{os.getpid()}}")
    os.rename(os.path.join({marks!r}, {name!r} + ".tmp"), os.path.join({marks!r}, {name!r}))
    time.sleep(600)
"""


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _left_behind(marks: Path, names):
    """What the scripts that said where they are left: live servers, live
    scripts, cluster folders."""
    left = []
    for name in names:
        server, folder, script = (marks / name).read_text().split()
        left += [f"server {server}"] * _alive(int(server)) + [f"script {script}"] * _alive(int(script))
        left += [folder] * os.path.exists(folder)
    return left


def _runner(scripts, tmpdir, *extra, **popen):
    env = {k: v for k, v in os.environ.items() if k != "BENCH_DATABASE_URL"}
    env.update(TMPDIR=str(tmpdir), BENCH_RESULTS=str(tmpdir / "bench.jsonl"))
    return subprocess.Popen([sys.executable, str(BENCH / "run_all.py"), "--small", *extra, "--out",
                             str(tmpdir / "bench.json"), *map(str, scripts)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, errors="replace", **popen)


@pytest.fixture
def short_tmp():
    # a cluster's socket lives below it: its path has at most 107 bytes
    folder = Path(tempfile.mkdtemp(prefix="r"))
    folder.chmod(0o755)  # the clusters' own account must reach theirs
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def interrupted_line(tmpdir, cases: int) -> str:
    """The runner's one line for Ctrl-C, its seconds left out."""
    return (f"run_all.py: interrupted (exit 130) after N s; the running scripts stopped, their clusters and "
            f"folders removed; no summary written; {tmpdir / 'bench.jsonl'} keeps the {cases} case records of the "
            "scripts that finished")


def seconds_out(lines):
    return [re.sub(r"after \d+ s;", "after N s;", line) for line in lines]


@pytest.mark.parametrize("jobs", [1, 3])
def test_ctrl_c_stops_every_running_script_with_its_cluster_and_starts_no_other(short_tmp, jobs):
    """SIGINT to the run's process group, as Ctrl-C in a terminal sends it
    (the scripts run in sessions of their own and see none of it)."""
    marks = short_tmp / "marks"
    marks.mkdir()
    scripts = []
    for name, body, stubborn in (("bench_0.py", GOOD, False), ("bench_a.py", ON_A_CLUSTER, False),
                                 ("bench_b.py", ON_A_CLUSTER, True), ("bench_c.py", GOOD, False)):
        path = short_tmp / name
        path.write_text(body.format(bench=str(BENCH), name=name, marks=str(marks), stubborn=stubborn))
        scripts.append(path)
    started = ["bench_a.py"] if jobs == 1 else ["bench_a.py", "bench_b.py"]
    run = _runner(scripts, short_tmp, "--jobs", str(jobs), start_new_session=True)
    try:
        deadline = time.monotonic() + 240
        # the first script's case is kept, the others are on their clusters
        while not (all((marks / name).exists() for name in started) and (short_tmp / "bench.jsonl").exists()
                   and (short_tmp / "bench.jsonl").read_text().count("\n") == 1) and run.poll() is None:
            assert time.monotonic() < deadline, "the scripts never got their clusters running"
            time.sleep(0.05)
        assert run.poll() is None, run.communicate()
        os.killpg(run.pid, signal.SIGINT)
        out, err = run.communicate(timeout=120)
    finally:
        signal_group(run, signal.SIGKILL)  # only while its group is surely its own
    assert run.returncode == 130, out + err
    assert "Traceback" not in out + err
    assert seconds_out(line for line in err.splitlines() if "nterrupt" in line) == [interrupted_line(short_tmp, 1)], err
    assert sorted(p.name for p in marks.iterdir()) == started  # nothing started after the interrupt
    assert _left_behind(marks, started) == []
    assert not list(short_tmp.glob("bench-*")), "the run's working folder was left"
    assert not (short_tmp / "bench.json").exists()


# A script whose "server" runs, as pg_ctl's does, in a session of its own,
# out of reach of the script's process group; then the script hangs.
# The server answers SIGQUIT as a postmaster does (an immediate shutdown), whatever the suite inherited:
# a suite started as a shell's background job has SIGQUIT ignored, and the runner would wait out its minute.
LEAVES_A_SERVER = """
import os, subprocess, sys, tempfile, time
data = tempfile.mkdtemp(prefix="bench-pg-")
server = subprocess.Popen([sys.executable, "-c", "import os, signal, time; "
                           "signal.signal(signal.SIGQUIT, lambda *_: os._exit(3))\\n"
                           "for _ in range(6000): time.sleep(0.1)"], cwd=data,
                          start_new_session=True)
with open(os.path.join(data, "postmaster.pid"), "w") as fh:
    fh.write(f"{{server.pid}}\\n{{data}}\\n")
with open({mark!r}, "w") as fh:
    fh.write(f"{{server.pid}} {{data}} {{os.getpid()}}")
time.sleep(600)
"""


@pytest.mark.parametrize("jobs", [1, 2])
def test_a_script_past_its_limit_has_its_server_stopped_and_its_folder_removed(short_tmp, jobs):
    marks = short_tmp / "marks"
    marks.mkdir()
    script = short_tmp / "bench_server.py"
    script.write_text(LEAVES_A_SERVER.format(mark=str(marks / "bench_server.py")))
    run = _runner([script], short_tmp, "--jobs", str(jobs), "--timeout", "5")
    out, err = run.communicate(timeout=120)
    assert run.returncode == 1, out + err
    assert "stopped after 5 s" in out
    assert _left_behind(marks, ["bench_server.py"]) == []
    assert not list(short_tmp.glob("bench-*"))
