"""`make fuzz`: the hostile-argument harness for as long as it is given.

First every built module with the deep value table, then rounds of random
pairs of hostile values (a new seed each round) until the time is up. The
budget is checked between calls, so the run ends within a few seconds of it;
a progress line is printed every `--every` seconds while a round runs. Faults
are printed as they are found; the exit status is 1 when there was any.

    /usr/bin/python3 tests/robustness/fuzz.py --seconds 600 [--module app.gatekit]
"""

from __future__ import annotations

import argparse
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402


def main(argv=None) -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--module", action="append")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--every", type=float, default=30, help="seconds between progress lines")
    args = ap.parse_args(argv)
    began = time.monotonic()
    deadline = began + args.seconds
    modules = args.module or harness.built_modules()
    found: list[str] = []
    lock = threading.Lock()
    running: dict = {}  # (module, level) -> calls made so far in this job
    total = [0]

    def out_of_time() -> bool:
        return time.monotonic() > deadline

    def one(job):
        modname, level = job
        if out_of_time():
            return modname, level, 0, []

        def progress(done, _planned):
            with lock:
                running[job] = done

        calls, faults, _ = harness.run_module(modname, level, chunk=500, stop=out_of_time, progress=progress)
        with lock:
            running.pop(job, None)
            total[0] += calls
        return modname, level, calls, faults

    def ticker(stop: threading.Event):
        while not stop.wait(args.every):
            with lock:
                now = total[0] + sum(running.values())
                busy = ", ".join(sorted(m for m, _ in running)[:6])
            print(f"{time.strftime('%H:%M:%S')} {now} calls, {len(found)} faults, {time.monotonic() - began:.0f} s"
                  f" of {args.seconds:.0f}; running: {busy or '-'}", flush=True)

    done = threading.Event()
    threading.Thread(target=ticker, args=(done,), daemon=True).start()
    rounds = [[(m, "deep") for m in modules]]
    seed = 1
    try:
        with ThreadPoolExecutor(args.jobs) as pool:
            while not out_of_time():
                jobs = rounds.pop(0) if rounds else [(m, f"pairs:{seed}") for m in modules]
                seed += 1
                for modname, level, calls, faults in pool.map(one, jobs):
                    for f in faults:
                        print("FAULT", f, flush=True)
                    found.extend(faults)
                print(f"{time.strftime('%H:%M:%S')} round done: {total[0]} calls so far, {len(found)} faults",
                      flush=True)
    finally:
        done.set()
    print(f"{total[0]} calls, {len(found)} faults in {time.monotonic() - began:.0f} s")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
