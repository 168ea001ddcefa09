"""`make fuzz`: the hostile-argument harness for as long as it is given.

First every built module with the deep value table, then rounds of random
pairs of hostile values (a new seed each round) until the time is up. Faults
are printed as they are found; the exit status is 1 when there was any.

    /usr/bin/python3 tests/robustness/fuzz.py --seconds 600 [--module app.gatekit]
"""

from __future__ import annotations

import argparse
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--module", action="append")
    ap.add_argument("--jobs", type=int, default=8)
    args = ap.parse_args()
    deadline = time.monotonic() + args.seconds
    modules = args.module or harness.built_modules()
    found: list[str] = []
    total = 0

    def one(job):
        modname, level = job
        if time.monotonic() > deadline:
            return modname, level, 0, []
        calls, faults = harness.run_module(modname, level)
        return modname, level, calls, faults

    rounds = [[(m, "deep") for m in modules]]
    seed = 1
    with ThreadPoolExecutor(args.jobs) as pool:
        while time.monotonic() < deadline:
            jobs = rounds.pop(0) if rounds else [(m, f"pairs:{seed}") for m in modules]
            seed += 1
            for modname, level, calls, faults in pool.map(one, jobs):
                total += calls
                for f in faults:
                    print("FAULT", f, flush=True)
                found += faults
            print(f"{time.strftime('%H:%M:%S')} {total} calls so far, {len(found)} faults", flush=True)
    print(f"{total} calls, {len(found)} faults")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
