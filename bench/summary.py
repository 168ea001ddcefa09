"""The closing table of `make bench`: every case recorded in the results file
(BENCH_RESULTS, build/bench.jsonl by default), and build/bench.json with the
same figures, so that two runs can be compared.

Run: /usr/bin/python3 bench/summary.py [--out build/bench.json]
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

from benchlib import ROOT, format_bytes, format_goal, format_time, results_path, valid_record


def read_records(path):
    """The case records of the file, and the count of lines that are none
    (left out of the table, named on stderr)."""
    records, bad = [], 0
    if path.exists():
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            if not line.strip():
                continue
            record = valid_record(line)
            if record is not None:
                records.append(record)
            else:
                bad += 1
                print(f"{path}:{number}: not a case record, left out: {line[:80]!r}", file=sys.stderr)
    return records, bad


def memory_text(memory):
    if not memory:
        return "-"
    text = f"{format_bytes(memory['module'])} / {format_bytes(memory['baseline'])} ({memory['ratio']:.2f}x)"
    if memory.get("goal") is not None:
        text += f" {format_goal(memory['goal'])}"
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=str(ROOT / "build" / "bench.json"))
    args = ap.parse_args()
    records, bad = read_records(results_path())
    header = ("case", "module", "baseline", "speedup", "memory module / baseline", "goal", "mark")
    rows = []
    for r in records:
        mark = "" if r["met"] else "MISSED"
        rows.append((r["case"], format_time(r["module"]), f"{r['baseline_kind']} {format_time(r['baseline'])}",
                     f"{r['speedup']:.2f}x", memory_text(r.get("memory")), format_goal(r["goal"]), mark))
    widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(len(header))]
    line = "  ".join("{:<%d}" % w for w in widths)
    print(line.format(*header))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line.format(*row))
    missed = sum(1 for row in rows if row[-1])
    goals = sum(1 for r in records if r["goal"] is not None or (r.get("memory") or {}).get("goal") is not None)
    print(f"\n{len(records)} cases, {goals} with goals, {missed} missed")
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps([{"case": r["case"], "module": r["module"], "baseline": r["baseline"],
                                "baseline_kind": r["baseline_kind"], "speedup": r["speedup"],
                                "memory": r.get("memory"), "goal": r["goal"], "met": r["met"]}
                               for r in records], indent=1) + "\n", encoding="utf-8")
    print(f"written {out}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
