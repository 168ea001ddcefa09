"""Call overhead of a function declared with the support library's binder,
against a plain Python function and a pybind11 function of the same arity.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_binder.py
Target: the binder's calls within 1.5x of the plain Python call.
"""

from __future__ import annotations

import timeit

from benchlib import report

from app import _supportcheck as sc


def py_noop2(a, b):
    return None


CASES = [
    ("positional f(1, 2)", "f(1, 2)"),
    ("mixed f(1, b=2)", "f(1, b=2)"),
    ("keywords f(a=1, b=2)", "f(a=1, b=2)"),
]

FUNCTIONS = [("binder", sc.noop2), ("python", py_noop2), ("pybind11", sc.noop2_pybind)]


def ns_per_call(stmt, number=1_000_000, repeat=7):
    """Nanoseconds per call of each of FUNCTIONS, their batches taken in turn
    (so that a change in the machine's speed falls on all of them), less the
    cost of building the arguments and looping without the call."""
    timers = {name: timeit.Timer(stmt, globals={"f": fn}) for name, fn in FUNCTIONS}
    base = timeit.Timer(stmt.replace("f(", "(").replace("b=", "").replace("a=", ""), globals={})
    best, empty = dict.fromkeys(timers, float("inf")), float("inf")
    for _ in range(repeat):
        empty = min(empty, base.timeit(number) / number)
        for name, timer in timers.items():
            best[name] = min(best[name], timer.timeit(number) / number)
    return {name: max(b - empty, 1e-12) * 1e9 for name, b in best.items()}


def main():
    for label, stmt in CASES:
        times = ns_per_call(stmt)
        ours = times["binder"] * 1e-9
        report(f"binder call {label}", ours, times["python"] * 1e-9, goal=1 / 1.5)
        report(f"binder call {label}", ours, times["pybind11"] * 1e-9, baseline="pybind11")


if __name__ == "__main__":
    main()
