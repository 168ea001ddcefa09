"""Clinic calendar: closed-weekday parsing and weekday numbers against plain
Python renditions of the same work, measured in the same run.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_rostergrid.py
"""

from __future__ import annotations

import json
import timeit
from datetime import date, datetime, timedelta

from app.services import rostergrid as rg

RAW = {"json list": "[5, 6]", "comma text": "5 , 6", "mixed json": '["0", 6.5, true, null, "x", 9]'}


def py_closed_weekdays(get_setting, session):
    raw = get_setting(session, "appointments.closed_weekdays", "[]") or "[]"
    try:
        value = json.loads(raw)
        candidates = value if isinstance(value, list) else []
    except Exception:
        candidates = str(raw).split(",")
    out = set()
    for item in candidates:
        try:
            n = int(item)
        except Exception:
            continue
        if 0 <= n <= 6:
            out.add(n)
    return out


def py_js_weekday(value):
    day = value.date() if isinstance(value, datetime) else value
    return (day.weekday() + 1) % 7


DAYS = [date(2024, 1, 1) + timedelta(days=i) for i in range(100)] + [
    datetime(2024, 1, 1, 23, 0) + timedelta(days=i) for i in range(100)]


def us_per_call(fn, number, repeat=5):
    return min(timeit.Timer(fn).repeat(repeat, number)) / number * 1e6


def main():
    for label, raw in RAW.items():
        getter = (lambda text: lambda *args: text)(raw)
        rg.get_setting = getter
        ours = lambda: rg.closed_weekdays(None)  # noqa: E731
        plain = lambda: py_closed_weekdays(getter, None)  # noqa: E731
        assert ours() == plain(), label
        a, b = us_per_call(ours, 50_000), us_per_call(plain, 50_000)
        print(f"{'closed_weekdays (' + label + ')':<38} module {a:8.3f} us   python {b:8.3f} us   module/python {a / b:5.2f}x")
    ours = lambda: [rg.js_weekday(d) for d in DAYS]  # noqa: E731
    plain = lambda: [py_js_weekday(d) for d in DAYS]  # noqa: E731
    assert ours() == plain()
    a, b = us_per_call(ours, 2_000), us_per_call(plain, 2_000)
    print(f"{'js_weekday (200 dates)':<38} module {a:8.3f} us   python {b:8.3f} us   module/python {a / b:5.2f}x")


if __name__ == "__main__":
    main()
