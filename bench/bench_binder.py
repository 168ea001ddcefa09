"""Call overhead of a function declared with the support library's binder,
against a plain Python function and a pybind11 function of the same arity.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_binder.py
Target: the binder's calls within 1.5x of the plain Python call.
"""

from __future__ import annotations

import timeit

from app import _supportcheck as sc


def py_noop2(a, b):
    return None


CASES = [
    ("positional f(1, 2)", "f(1, 2)"),
    ("mixed f(1, b=2)", "f(1, b=2)"),
    ("keywords f(a=1, b=2)", "f(a=1, b=2)"),
]

FUNCTIONS = [("binder", sc.noop2), ("python", py_noop2), ("pybind11", sc.noop2_pybind)]


def ns_per_call(fn, stmt, number=1_000_000, repeat=7):
    timer = timeit.Timer(stmt, globals={"f": fn})
    base = timeit.Timer(stmt.replace("f(", "(").replace("b=", "").replace("a=", ""), globals={})
    best = min(timer.repeat(repeat, number)) / number
    # the cost of building the arguments and looping, without the call
    empty = min(base.repeat(repeat, number)) / number
    return max(best - empty, 1e-12) * 1e9


def main():
    for label, stmt in CASES:
        times = {name: ns_per_call(fn, stmt) for name, fn in FUNCTIONS}
        ours = times["binder"]
        print(f"{label:<24} binder {ours:6.1f} ns   python {times['python']:6.1f} ns   "
              f"pybind11 {times['pybind11']:6.1f} ns   binder/python {ours / times['python']:5.2f}x   "
              f"pybind11/binder {times['pybind11'] / ours:5.2f}x")


if __name__ == "__main__":
    main()
