"""Clinic calendar: closed-weekday parsing and weekday numbers against plain
Python renditions of the same work, measured in the same run.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_rostergrid.py
"""

from __future__ import annotations

import json
from datetime import date, datetime, timedelta

from benchlib import per_call, report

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


def main():
    for label, raw in RAW.items():
        getter = (lambda text: lambda *args: text)(raw)
        rg.get_setting = getter
        ours = lambda: rg.closed_weekdays(None)  # noqa: E731
        plain = lambda: py_closed_weekdays(getter, None)  # noqa: E731
        assert ours() == plain(), label
        report(f"closed_weekdays ({label})", per_call(ours, 50_000), per_call(plain, 50_000), goal=1.0)
    ours = lambda: [rg.js_weekday(d) for d in DAYS]  # noqa: E731
    plain = lambda: [py_js_weekday(d) for d in DAYS]  # noqa: E731
    assert ours() == plain()
    report("js_weekday (200 dates)", per_call(ours, 2_000), per_call(plain, 2_000), goal=1.0)


if __name__ == "__main__":
    main()
