"""Every bench/bench_*.py, then the closing table of bench/summary.py: what
`make bench` runs.

A script that crashes (exits non-zero), runs past its time limit (--timeout,
BENCH_SCRIPT_TIMEOUT; the script and its children are then stopped), writes a
results line that is no case record, or records no case at all, is named at
the end and makes the run exit 1, after the summary of the other scripts has
been written; a missed goal is only marked in the table. Each script writes
its records to a file of its own; its valid records are then appended to
BENCH_RESULTS.

--small runs every script at small sizes (the environment values each
script reads, see SMALL), for a check that every benchmark still runs;
--jobs N runs N scripts at once, each script's output printed whole when it
ends (for that check: its timings then share the machine).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/run_all.py [--small] [--jobs N] [--timeout S]
     [--out build/bench.json] [bench/bench_x.py ...]
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from benchlib import results_path, valid_record  # noqa: E402

# Time limit of one script, in seconds: far above what each takes on a busy
# machine, so that only a script that hangs meets it.
TIMEOUT_SMALL = 900
TIMEOUT_FULL = 7200

# Small sizes: a few seconds of work per script.
SMALL = {
    "BENCH_TIME_BUDGET": "0.3",
    "BENCH_BRANCHES": "3",
    "BENCH_CHAINSTEWARD_SCALE": "0.05",
    "BENCH_CHARTDESK_PATIENTS": "2000", "BENCH_CHARTDESK_LOOKUPS": "5", "BENCH_CHARTDESK_PER_CREATOR": "5",
    "BENCH_CHARTRELAY_APPLIES": "400",
    "BENCH_CHARTROLL_PATIENTS": "500",
    "BENCH_CHARTROLL_SEARCH_PATIENTS": "2000", "BENCH_CHARTROLL_SEARCH_LINKS": "2000",
    "BENCH_CHARTROLL_SEARCH_RUNS": "3",
    "BENCH_COINRELAY_ITEMS": "100", "BENCH_COINRELAY_APPLIES": "100", "BENCH_COINRELAY_REPLICATED": "500",
    "BENCH_FILMRELAY_MB": "8",
    "BENCH_GATEKIT_PATIENTS": "2000",
    "BENCH_PATIENTS": "500",
    "BENCH_LIFTGUARD_SCALE": "0.1", "BENCH_LIFTGUARD_DB_MB": "8",
    "BENCH_RESTORE_SCALE": "0.1",
    "BENCH_SCHEMAREWIND_SCRIPTS": "200",
    "BENCH_ROLLBACK_DUMP_MB": "8",
    "BENCH_STRONGROOM_SCALE": "0.2", "BENCH_STRONGROOM_SIZES": "1",
    "BENCH_SWAPWRIGHT_SCALE": "0.1",
    "BENCH_SYNC_THREADS": "4", "BENCH_SYNC_TRANSACTIONS": "10",
    "BENCH_TILLSCOPE_SIZES": "1000",
}


def run_one(script: Path, env: dict, capture: bool, timeout: float):
    """(status, output, seconds, results file); status None: stopped at the time limit."""
    start = time.monotonic()
    fd, results = tempfile.mkstemp(prefix=f"{script.stem}-", suffix=".jsonl")
    os.close(fd)
    child = subprocess.Popen([sys.executable, str(script)], env=dict(env, BENCH_RESULTS=results),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE if capture else None,
                             stderr=subprocess.STDOUT if capture else None, text=True, errors="replace",
                             start_new_session=True)
    try:
        output, _ = child.communicate(timeout=timeout)
        status = child.returncode
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)  # the script's own session: it and its children
        output, _ = child.communicate()
        status = None
    return status, output or "", time.monotonic() - start, Path(results)


def take_records(results: Path, into: Path):
    """The valid case records of one script appended to `into`: (count, the
    first line that is no record or None)."""
    try:
        lines = [line for line in results.read_text(encoding="utf-8", errors="replace").splitlines() if line.strip()]
    finally:
        results.unlink(missing_ok=True)
    good, bad = [], None
    for line in lines:
        if valid_record(line) is None:
            bad = bad if bad is not None else line
        else:
            good.append(line)
    if good:
        with into.open("a", encoding="utf-8") as fh:
            fh.write("".join(line + "\n" for line in good))
    return len(good), bad


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=None,
                    help=f"seconds per script (BENCH_SCRIPT_TIMEOUT; {TIMEOUT_SMALL} with --small, else {TIMEOUT_FULL})")
    ap.add_argument("--out", default=str(HERE.parent / "build" / "bench.json"))
    ap.add_argument("scripts", nargs="*", type=Path, help="these scripts only (every bench_*.py by default)")
    args = ap.parse_args()
    env = dict(os.environ)
    if args.small:
        env.update(SMALL)
    scripts = args.scripts or sorted(HERE.glob("bench_*.py"))
    timeout = args.timeout or float(env.get("BENCH_SCRIPT_TIMEOUT") or (TIMEOUT_SMALL if args.small else TIMEOUT_FULL))
    into = results_path()
    into.parent.mkdir(parents=True, exist_ok=True)
    began, failed = time.monotonic(), []

    def finished(script, status, output, took, results):
        count, bad = take_records(results, into)
        if output:
            print(f"== bench/{script.name}\n{output.rstrip()}", flush=True)
        if status is None:
            why = f"stopped after {timeout:.0f} s"
        elif status != 0:
            why = f"exit {status}"
        elif bad is not None:
            why = f"wrote a line that is no case record: {bad[:80]!r}"
        elif count == 0:
            why = "recorded no case"
        else:
            why = ""
        print(f"   ({took:.0f} s{why and ', ' + why})", flush=True)
        if why:
            failed.append(f"bench/{script.name}")

    if args.jobs <= 1:
        for script in scripts:
            print(f"== bench/{script.name}", flush=True)
            status, _output, took, results = run_one(script, env, False, timeout)
            finished(script, status, "", took, results)
    else:
        with ThreadPoolExecutor(args.jobs) as pool:
            futures = [(s, pool.submit(run_one, s, env, True, timeout)) for s in scripts]
            for script, future in futures:
                finished(script, *future.result())
    print(f"== all scripts: {time.monotonic() - began:.0f} s", flush=True)
    summary = subprocess.run([sys.executable, str(HERE / "summary.py"), "--out", args.out], env=env)
    if summary.returncode != 0:
        failed.append("bench/summary.py")
    if failed:
        print(f"FAILED (crashed, no figures): {' '.join(failed)}", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
