"""Every bench/bench_*.py, then the closing table of bench/summary.py: what
`make bench` runs.

A script that crashes (exits non-zero) is named at the end and makes the
run exit 1, after the summary of the other scripts has been written; a
missed goal is only marked in the table.

--small runs every script at small sizes (the environment values each
script reads, see SMALL), for a check that every benchmark still runs;
--jobs N runs N scripts at once, each script's output printed whole when it
ends (for that check: its timings then share the machine).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/run_all.py [--small] [--jobs N] [--out build/bench.json]
     [bench/bench_x.py ...]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent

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


def run_one(script: Path, env: dict, capture: bool):
    start = time.monotonic()
    done = subprocess.run([sys.executable, str(script)], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE if capture else None,
                          stderr=subprocess.STDOUT if capture else None, text=True, errors="replace")
    return done.returncode, done.stdout or "", time.monotonic() - start


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--out", default=str(HERE.parent / "build" / "bench.json"))
    ap.add_argument("scripts", nargs="*", type=Path, help="these scripts only (every bench_*.py by default)")
    args = ap.parse_args()
    env = dict(os.environ)
    if args.small:
        env.update(SMALL)
    scripts = args.scripts or sorted(HERE.glob("bench_*.py"))
    began, failed = time.monotonic(), []

    def finished(script, status, output, took):
        if output:
            print(f"== bench/{script.name}\n{output.rstrip()}", flush=True)
        print(f"   ({took:.0f} s{'' if status == 0 else f', exit {status}'})", flush=True)
        if status != 0:
            failed.append(f"bench/{script.name}")

    if args.jobs <= 1:
        for script in scripts:
            print(f"== bench/{script.name}", flush=True)
            status, _output, took = run_one(script, env, capture=False)
            finished(script, status, "", took)
    else:
        with ThreadPoolExecutor(args.jobs) as pool:
            futures = [(s, pool.submit(run_one, s, env, True)) for s in scripts]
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
