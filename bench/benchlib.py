"""What every benchmark shares: a PostgreSQL to run on, best-of timing, peak
traced memory, and the one line each case prints.

    from benchlib import postgres_url, report, timed

    with postgres_url() as url:
        ...
    report("invoice_totals x 1000", timed(ours), timed(plain), goal=1.0)

A case line holds the module's time, the baseline's time and the speedup
(baseline / module: above 1 the module is faster). A goal is a minimum
speedup (1.0: no slower than the baseline; 1 / 1.5: within 1.5x of it);
a missed one is marked MISSED. Throughput cases pass times per unit, so the
speedup keeps its meaning. Each report also appends one JSON record to the
file that BENCH_RESULTS names (build/bench.jsonl by default), which
bench/summary.py turns into the closing table.
"""

from __future__ import annotations

import atexit
import contextlib
import gc
import json
import os
import statistics
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import timeit
import tracemalloc
from pathlib import Path

PG_BIN = Path(os.environ.get("CLINIC_TEST_PG_BINDIR", "/usr/lib/postgresql/15/bin"))
ROOT = Path(__file__).resolve().parent.parent


def results_path() -> Path:
    return Path(os.environ.get("BENCH_RESULTS") or ROOT / "build" / "bench.jsonl")


# The fields every case record has (report() below), with their types (a
# memory-only case has no times).
RECORD_FIELDS = {"case": str, "module": (int, float, type(None)), "baseline": (int, float, type(None)),
                 "baseline_kind": str,
                 "speedup": (int, float), "goal": (int, float, type(None)), "met": bool}


def valid_record(line: str):
    """The case record a results line holds, or None for any other line."""
    try:
        record = json.loads(line)
    except ValueError:
        return None
    if not isinstance(record, dict):
        return None
    for field, kinds in RECORD_FIELDS.items():
        if field not in record or not isinstance(record[field], kinds):
            return None
    memory = record.get("memory")
    if memory is not None and not (isinstance(memory, dict) and all(
            isinstance(memory.get(k), (int, float)) for k in ("module", "baseline", "ratio"))):
        return None
    return record




# Ctrl-C or SIGTERM (`make bench` stopping a script) ends a script quietly,
# its `finally` blocks run: its clusters stop and its folders go.
def _stopped(signum, frame):
    raise SystemExit(128 + signum)


for _signum in (signal.SIGINT, signal.SIGTERM):
    if signal.getsignal(_signum) in (signal.SIG_DFL, signal.default_int_handler):
        signal.signal(_signum, _stopped)


# A script that crashes says, after its traceback, in one line, which case
# it was in (the function main() called, and the script's own function
# that raised when it is another) and the error; `make bench` repeats that
# line at the end (BENCH_CRASH names the file it reads it from).
def crash_line(error, tb, script) -> str:
    import traceback

    own = [frame.name for frame in traceback.extract_tb(tb)
           if Path(frame.filename).resolve() == script and frame.name not in ("<module>", "main")]
    where = "at the script's top level"
    if own:
        where = f"in {own[0]}" + (f" ({own[-1]})" if own[-1] != own[0] else "")
    text = " ".join(str(error).split())
    if len(text) > 200:
        text = text[:197] + "..."
    return f"crashed {where}: {type(error).__name__}{': ' + text if text else ''}"


def _crashed(kind, error, tb):
    _excepthook(kind, error, tb)
    try:
        line = crash_line(error, tb, Path(sys.argv[0]).resolve())
    except Exception:  # the traceback above says it all
        return
    print(line, file=sys.stderr, flush=True)
    if os.environ.get("BENCH_CRASH"):
        with contextlib.suppress(OSError):
            Path(os.environ["BENCH_CRASH"]).write_text(line + "\n", encoding="utf-8")


_excepthook = sys.excepthook
sys.excepthook = _crashed


# ---------------------------------------------------------------- PostgreSQL


def cluster_parent() -> str:
    """The temporary folder (TMPDIR), or /tmp when run as root under a
    private one (0700, as per-user temporary folders are): a cluster runs as
    the postgres account, which must pass through every folder above its own."""
    base = Path(tempfile.gettempdir()).resolve()
    if os.geteuid() != 0:
        return str(base)
    for folder in (base, *base.parents):
        if not os.stat(folder).st_mode & 0o001:
            return "/tmp"
    return str(base)


@contextlib.contextmanager
def postgres_url():
    """BENCH_DATABASE_URL when set (an empty database), otherwise a throwaway
    cluster from PG_BIN on a private socket, removed afterwards."""
    url = os.environ.get("BENCH_DATABASE_URL")
    if url:
        yield url
        return
    folder = Path(tempfile.mkdtemp(prefix="bench-pg-", dir=cluster_parent()))
    data, sock = folder / "data", folder / "sock"
    sock.mkdir()
    as_pg = []
    if os.geteuid() == 0:  # initdb refuses to run as root
        import pwd

        pw = pwd.getpwnam("postgres")
        for p in (folder, sock):
            os.chown(p, pw.pw_uid, pw.pw_gid)
        as_pg = ["runuser", "-u", "postgres", "--"]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    subprocess.run(as_pg + [str(PG_BIN / "initdb"), "-D", str(data), "-U", "postgres", "-A", "trust",
                            "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"], check=True, capture_output=True)
    with open(data / "postgresql.conf", "a") as fh:
        fh.write(f"\nlisten_addresses = ''\nport = {port}\nunix_socket_directories = '{sock}'\n"
                 "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\nmax_connections = 100\n"
                 "timezone = 'UTC'\n")
    subprocess.run(as_pg + [str(PG_BIN / "pg_ctl"), "-D", str(data), "-l", str(folder / "log"), "-w", "-s",
                            "start"], check=True, capture_output=True)
    try:
        yield f"postgresql+psycopg2://postgres@/postgres?host={sock}&port={port}"
    finally:
        subprocess.run(as_pg + [str(PG_BIN / "pg_ctl"), "-D", str(data), "-m", "immediate", "-s", "stop"],
                       capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------- measuring


def scratch_folder(prefix):
    """A new temporary folder, removed with everything in it when the script exits."""
    path = Path(tempfile.mkdtemp(prefix=prefix))
    atexit.register(shutil.rmtree, path, True)
    return path


# Runs of one timing stop early once they have taken this long together, so
# that slow cases (a whole-table report, a Python rendition taking seconds)
# keep `make bench` short; fast ones still get all their repeats.
TIME_BUDGET = float(os.environ.get("BENCH_TIME_BUDGET", "3"))


def timed(fn, repeat=3, budget=None):
    """Best wall time of fn() over up to repeat runs, in seconds; no new run
    starts once the runs so far took budget seconds (TIME_BUDGET by default)."""
    def run():
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start
    return best_of(run, repeat, budget)


def best_of(measure, repeat=3, budget=None):
    """Least of up to repeat values of measure(), a function timing its own
    work (set-up and clean-up left out) and returning seconds; the same
    budget as timed() stops the runs early."""
    budget = TIME_BUDGET if budget is None else budget
    best, spent = float("inf"), 0.0
    for _ in range(repeat):
        gc.collect()  # each run starts from the same heap, not with another's garbage to collect
        took = measure()
        best, spent = min(best, took), spent + took
        if spent >= budget:
            break
    return best


def paired(ours, theirs, repeat=3, budget=None):
    """(best time of ours(), best time of theirs()), their runs taken in turn,
    so that a change in the machine's load falls on both sides; each side
    stops repeating once its runs reach the budget, as in timed()."""
    budget = TIME_BUDGET if budget is None else budget
    best, spent = [float("inf"), float("inf")], [0.0, 0.0]
    for _ in range(repeat):
        for side, fn in enumerate((ours, theirs)):
            if spent[side] >= budget:
                continue
            gc.collect()
            start = time.perf_counter()
            fn()
            took = time.perf_counter() - start
            best[side], spent[side] = min(best[side], took), spent[side] + took
        if min(spent) >= budget:
            break
    return best[0], best[1]


def per_call(fn, number, repeat=5):
    """Best time of one call of fn over repeat batches of number calls, in seconds."""
    return min(timeit.Timer(fn).repeat(repeat, number)) / number


def paired_per_call(ours, theirs, number, repeat=5):
    """Best time of one call of each, over repeat batches of number calls taken
    in turn, so that a change in the machine's load falls on both sides."""
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for side, fn in enumerate((ours, theirs)):
            best[side] = min(best[side], timeit.Timer(fn).timeit(number) / number)
    return best


def sampled(fn, runs):
    """Median and 95th percentile of runs single timings of fn(), in seconds,
    after one warm-up call."""
    fn()
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return percentiles(samples)


def percentiles(samples):
    """(median, 95th percentile) of samples."""
    ordered = sorted(samples)
    return statistics.median(ordered), ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]


def peak_memory(fn):
    """Peak memory traced by tracemalloc while fn() runs, in bytes (tracing
    slows allocation, so keep it out of timed runs)."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def traced(fn):
    """(result of fn(), peak bytes traced while it ran, bytes the result still
    holds once returned): one traced run serving a figures check and both
    memory measures."""
    tracemalloc.start()
    try:
        result = fn()
        held, peak = tracemalloc.get_traced_memory()
        return result, peak, held
    finally:
        tracemalloc.stop()


# ---------------------------------------------------------------- reporting


def format_time(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}" if seconds / scale < 100 else f"{seconds / scale:.0f} {unit}"
    return f"{seconds * 1e9:.3g} ns"


def format_bytes(n):
    if n is None:
        return "-"
    if n >= 2**20:
        return f"{n / 2**20:.1f} MiB"
    return f"{n / 1024:.1f} KiB"


def format_goal(goal):
    if goal is None:
        return "-"
    return f">= {goal:.2f}" if goal >= 1 else f">= {goal:.3f} (1/{1 / goal:.3g})"


def _speedup(baseline, module):
    return baseline / module if module and module > 0 else float("inf")


def report(case, module_s, baseline_s, *, baseline="python", memory=None, goal=None, memory_goal=None, note=""):
    """Print one line for the case and append its record to the results file.

    memory is (module bytes, baseline bytes); memory_goal a minimum of
    baseline memory / module memory, like goal is of the times."""
    speedup = _speedup(baseline_s, module_s)
    met = goal is None or speedup >= goal
    record = {"case": case, "module": module_s, "baseline": baseline_s, "baseline_kind": baseline,
              "speedup": speedup, "goal": goal, "memory": None, "met": met, "note": note}
    parts = [f"{case:<56}", f"module {format_time(module_s):>9}", f"{baseline} {format_time(baseline_s):>9}",
             f"speedup {speedup:6.2f}x"]
    if goal is not None:
        parts.append(f"goal {format_goal(goal)}{'' if speedup >= goal else ' MISSED'}")
    if memory is not None:
        mem_module, mem_baseline = memory
        ratio = _speedup(mem_baseline, mem_module)
        mem_met = memory_goal is None or ratio >= memory_goal
        record["memory"] = {"module": mem_module, "baseline": mem_baseline, "ratio": ratio,
                            "goal": memory_goal, "met": mem_met}
        record["met"] = met and mem_met
        text = f"memory {format_bytes(mem_module)} / {format_bytes(mem_baseline)} ({ratio:.2f}x)"
        if memory_goal is not None:
            text += f" goal {format_goal(memory_goal)}{'' if mem_met else ' MISSED'}"
        parts.append(text)
    if note:
        parts.append(note)
    print("   ".join(parts), flush=True)
    path = results_path()
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a", encoding="utf-8") as fh:
        fh.write(json.dumps(record) + "\n")
    return record
