"""Every bench/bench_*.py, then the closing table of bench/summary.py: what
`make bench` runs.

A script that crashes (exits non-zero), runs past its time limit (--timeout,
BENCH_SCRIPT_TIMEOUT; the script and its children are then stopped), writes a
results line that is no case record, or records no case at all, is named at
the end, one line each with why (a crash with its case and its error), and
makes the run exit 1, after the summary of the other scripts has been
written; a missed goal is only marked in the table. Each script writes
its records to a file of its own; its valid records are then appended to
BENCH_RESULTS. Every script runs with a temporary folder of its own
(TMPDIR), removed when it ends, after any PostgreSQL server left running in
it has been stopped. Ctrl-C (or SIGTERM) stops the running scripts that
way and starts no other (exit 130, no summary).

--small runs every script at small sizes (the environment values each
script reads, see SMALL), for a check that every benchmark still runs;
--jobs N runs N scripts at once, each script's output printed whole when it
ends (for that check: its timings then share the machine).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/run_all.py [--small] [--jobs N] [--timeout S]
     [--out build/bench.json] [bench/bench_x.py ...]
"""

from __future__ import annotations

import signal
import sys


def _interrupted_early(signum, frame):
    """Ctrl-C before the first script starts: nothing made yet."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    print("run_all.py: interrupted (exit 130) before any script started; nothing made", file=sys.stderr, flush=True)
    raise SystemExit(130)


# first of all, as the imports below take a while: one line, never a traceback
if __name__ == "__main__":
    signal.signal(signal.SIGINT, _interrupted_early)

import argparse  # noqa: E402
import contextlib  # noqa: E402
import os  # noqa: E402
import select  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from concurrent.futures import ThreadPoolExecutor, wait  # noqa: E402
from pathlib import Path  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from benchlib import cluster_parent, results_path, valid_record  # noqa: E402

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
    "BENCH_COINRELAY_STORED": "10000", "BENCH_COINRELAY_STATEMENTS": "100",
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


# A stopped script first gets SIGINT (its `finally` blocks stop its clusters),
# then, after this many seconds, SIGKILL.
STOP_GRACE = 5


class Stopping:
    """The scripts running now, so that an interrupt of the run stops each of
    them; once set, no further script starts."""

    def __init__(self):
        self.lock = threading.Lock()
        self.running = set()
        self.set = False

    def start(self, argv, **kwargs):
        with self.lock:
            if self.set:
                return None
            child = subprocess.Popen(argv, **kwargs)
            self.running.add(child)
            return child

    def done(self, child):
        with self.lock:
            self.running.discard(child)

    def stop_all(self):
        with self.lock:
            self.set = True
            children = list(self.running)
        for child in children:
            _signal_group(child, signal.SIGINT)
        return children


def _signal_group(child, signum):
    # the script's own session: it and its children
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(child.pid, signum)


def _stop_clusters(folder: Path):
    """Every PostgreSQL server whose data folder lies under `folder`, stopped
    at once (a script killed mid-way never ran its own stop; pg_ctl puts the
    server in a session of its own, out of reach of the script's group).
    Each server is held by a pidfd from the moment it is recognised, so
    neither the stop nor the SIGKILL a minute later can reach a process that
    has been given its pid since."""
    servers = []
    for pidfile in folder.rglob("postmaster.pid"):
        server = _server_of(pidfile)
        if server is not None:
            servers.append(server)
            with contextlib.suppress(ProcessLookupError):
                signal.pidfd_send_signal(server, signal.SIGQUIT)  # immediate shutdown
    deadline = time.monotonic() + 60
    while servers and time.monotonic() < deadline:
        ended, _, _ = select.select(servers, [], [], max(0.0, deadline - time.monotonic()))
        for server in ended:
            servers.remove(server)
            os.close(server)
    for server in servers:  # still there after a minute
        with contextlib.suppress(ProcessLookupError):
            signal.pidfd_send_signal(server, signal.SIGKILL)
        os.close(server)


def _server_of(pidfile: Path):
    """A pidfd of the server the pid file names, or None when that pid is no
    longer a server of this data folder."""
    try:
        pid = int(pidfile.read_text().split("\n", 1)[0])
        server = os.pidfd_open(pid)
    except (OSError, ValueError):
        return None
    try:
        # the server runs in its data folder: a pid taken by another process since is left alone
        if Path(os.readlink(f"/proc/{pid}/cwd")) == pidfile.parent.resolve():
            return server
    except OSError:
        pass
    os.close(server)
    return None


def _stopped_output(child, scratch: Path) -> str:
    """What a script that has had its SIGINT printed, once it has ended:
    SIGKILL after STOP_GRACE seconds; a server of another session that holds
    the output pipe is stopped, and when something else still holds it the
    output is lost."""
    try:
        return child.communicate(timeout=STOP_GRACE)[0]
    except subprocess.TimeoutExpired:
        _signal_group(child, signal.SIGKILL)
        _stop_clusters(scratch)
        try:
            return child.communicate(timeout=STOP_GRACE)[0]
        except subprocess.TimeoutExpired:
            if child.stdout:
                child.stdout.close()
            child.wait()
            return ""


def run_one(script: Path, env: dict, capture: bool, timeout: float, stopping: Stopping, scratch: Path):
    """(status, output, seconds, results file); status None: stopped at the
    time limit; None when the run was interrupted before the script started.

    `scratch` (a new folder) is the script's temporary folder (TMPDIR),
    removed with whatever it left there, its clusters stopped first."""
    start = time.monotonic()
    results = str(scratch.with_suffix(".jsonl"))
    Path(results).touch()
    scratch.mkdir()
    scratch.chmod(0o755)  # a cluster's own account must reach its folder in here
    try:
        child = stopping.start([sys.executable, str(script)],
                               env=dict(env, BENCH_RESULTS=results, TMPDIR=str(scratch),
                                        BENCH_CRASH=str(scratch.with_suffix(".crash"))),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE if capture else None,
                               stderr=subprocess.STDOUT if capture else None, text=True, errors="replace",
                               start_new_session=True)
        if child is None:
            Path(results).unlink(missing_ok=True)
            return None
        try:
            deadline = time.monotonic() + timeout
            while True:
                try:
                    # short waits: an interrupt of the run is seen while the script runs
                    output, _ = child.communicate(timeout=max(0.0, min(0.2, deadline - time.monotonic())))
                    status = child.returncode
                    break
                except subprocess.TimeoutExpired:
                    if stopping.set:  # the run was interrupted: the script has its SIGINT
                        output, status = _stopped_output(child, scratch), child.returncode
                        break
                    if time.monotonic() >= deadline:
                        _signal_group(child, signal.SIGINT)
                        output, status = _stopped_output(child, scratch), None
                        break
        finally:
            _signal_group(child, signal.SIGKILL)  # what the script started and left running
            stopping.done(child)
    finally:
        _stop_clusters(scratch)
        shutil.rmtree(scratch, ignore_errors=True)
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


def _interrupt(signum, frame):
    raise KeyboardInterrupt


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
    began, failed, reasons, kept = time.monotonic(), [], [], [0]

    def finished(script, status, output, took, results):
        count, bad = take_records(results, into)
        kept[0] += count
        crash = results.with_suffix(".crash")
        try:
            crashed = crash.read_text(encoding="utf-8", errors="replace").strip()
            crash.unlink()
        except OSError:
            crashed = ""
        if output:
            print(f"== bench/{script.name}\n{output.rstrip()}", flush=True)
        if status is None:
            why = f"stopped after {timeout:.0f} s"
        elif status != 0:
            why = f"exit {status}" + (f", {crashed}" if crashed else "")
        elif bad is not None:
            why = f"wrote a line that is no case record: {bad[:80]!r}"
        elif count == 0:
            why = "recorded no case"
        else:
            why = ""
        print(f"   ({took:.0f} s{why and ', ' + why})", flush=True)
        if why:
            failed.append(f"bench/{script.name}")
            reasons.append(f"bench/{script.name}: {why}")

    stopping = Stopping()
    work, futures = None, []

    def one(number, script):
        if args.jobs <= 1 and not stopping.set:
            print(f"== bench/{script.name}", flush=True)
        return run_one(script, env, args.jobs > 1, timeout, stopping, work / str(number))

    # the runner stops its scripts on an interrupt (benchlib's quiet exit is the scripts')
    signal.signal(signal.SIGTERM, _interrupt)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    pool = ThreadPoolExecutor(max(1, args.jobs))
    try:
        # the scripts' folders and results files; short, as a cluster's socket in
        # there has at most 107 bytes of path
        work = Path(tempfile.mkdtemp(prefix="bench-", dir=cluster_parent()))
        work.chmod(0o755)
        futures = [(s, pool.submit(one, n, s)) for n, s in enumerate(scripts)]
        for script, future in futures:
            outcome = future.result()
            if args.jobs <= 1:
                outcome = (outcome[0], "", *outcome[2:])
            finished(script, *outcome)
    except KeyboardInterrupt:
        # Ctrl-C (or SIGTERM): no further script starts, the running ones
        # are stopped (SIGINT, then SIGKILL), and their clusters and folders
        # go with them; a second Ctrl-C does not cut that short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        children = stopping.stop_all()
        pool.shutdown(wait=False, cancel_futures=True)
        wait([f for _, f in futures], timeout=STOP_GRACE)
        for child in children:
            if child.poll() is None:
                _signal_group(child, signal.SIGKILL)
        pool.shutdown(wait=True)
        if work is not None:
            shutil.rmtree(work, ignore_errors=True)
        print(f"run_all.py: interrupted (exit 130) after {time.monotonic() - began:.0f} s; the running scripts "
              f"stopped, their clusters and folders removed; no summary written; {into} keeps the "
              f"{kept[0]} case records of the scripts that finished", file=sys.stderr, flush=True)
        return 130
    pool.shutdown()
    shutil.rmtree(work, ignore_errors=True)
    print(f"== all scripts: {time.monotonic() - began:.0f} s", flush=True)
    try:
        summary = subprocess.run([sys.executable, str(HERE / "summary.py"), "--out", args.out], env=env)
    except KeyboardInterrupt:
        print(f"run_all.py: interrupted (exit 130) while writing the summary; {into} keeps the {kept[0]} case "
              f"records of the scripts that ran", file=sys.stderr, flush=True)
        return 130
    if summary.returncode != 0:
        failed.append("bench/summary.py")
    if failed:
        for reason in reasons:
            print(reason, file=sys.stderr, flush=True)
        print(f"FAILED (crashed, no figures): {' '.join(failed)}", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
