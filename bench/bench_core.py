"""Core utilities against plain Python renditions of the same functions.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_core.py
"""

from __future__ import annotations

import random
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

from benchlib import report, timed

from app import clockkit
from app.services import tendersplit

# ---------------------------------------------------------------- Python renditions


def _fsum(values):
    # Neumaier summation, as the interpreter's sum() of floats does from 3.12.
    total = 0.0
    comp = 0.0
    for x in values:
        t = total + x
        if abs(total) >= abs(x):
            comp += (total - t) + x
        else:
            comp += (x - t) + total
        total = t
    return total + comp if comp else total


def _num(value):
    return float(value or 0.0)


def py_allocate_invoice_item_payments(raw_values, invoice_discount=0.0, net_paid=0.0):
    values = [max(_num(v), 0.0) for v in (raw_values or [])]
    if not values:
        return []
    subtotal = round(_fsum(values), 2)
    discount = round(max(_num(invoice_discount), 0.0), 2)
    invoice_total = round(max(subtotal - discount, 0.0), 2)
    count = len(values)
    dues = []
    assigned = 0.0
    for index, value in enumerate(values):
        if index == count - 1:
            due = round(max(invoice_total - assigned, 0.0), 2)
        else:
            share = value / subtotal if subtotal > 0 else 1.0 / count
            due = round(max(invoice_total * share, 0.0), 2)
            assigned = round(assigned + due, 2)
        dues.append(due)
    remaining_paid = min(max(round(_num(net_paid), 2), 0.0), invoice_total)
    eps = 0.005
    rows = []
    for due in dues:
        paid = round(min(remaining_paid, due), 2)
        remaining_paid = round(max(remaining_paid - paid, 0.0), 2)
        remaining = round(max(due - paid, 0.0), 2)
        if due > eps and remaining <= eps:
            state = "paid"
        elif paid > eps:
            state = "partial"
        else:
            state = "due"
        rows.append({"due": due, "paid": paid, "remaining": remaining, "state": state})
    return rows


def py_allocate_invoice_payment_events(raw_values, invoice_discount=0.0, payment_events=None):
    normalized = []
    for event in payment_events or []:
        if isinstance(event, dict):
            pid, amount = event.get("id"), event.get("amount", 0.0)
        else:
            try:
                pid, amount = event[0], event[1]
            except (TypeError, IndexError, KeyError) as exc:
                raise ValueError("payment event must provide id and amount") from exc
        normalized.append((pid, round(_num(amount), 2)))
    result = {}
    running_paid = 0.0
    before = py_allocate_invoice_item_payments(raw_values, invoice_discount, 0.0)
    for pid, amount in normalized:
        running_paid = round(running_paid + amount, 2)
        after = py_allocate_invoice_item_payments(raw_values, invoice_discount, running_paid)
        item_amounts = [round(_num(a.get("paid")) - _num(b.get("paid")), 2) for b, a in zip(before, after)]
        result[pid] = {
            "item_amounts": item_amounts,
            "allocated_amount": round(_fsum(item_amounts), 2) if item_amounts else 0,
            "net_paid_after": round(_fsum(_num(r.get("paid")) for r in after), 2) if after else 0,
        }
        before = after
    return result


def py_format_clinic_datetime(value, tz_name="Africa/Cairo"):
    try:
        tz = ZoneInfo(tz_name)
        if getattr(value, "tzinfo", None) is None:
            local = value.replace(tzinfo=tz)
        else:
            local = value.astimezone(tz)
        return local.strftime("%Y-%m-%d %I:%M %p")
    except Exception:
        return ""


# ---------------------------------------------------------------- cases


def bench_allocation():
    rnd = random.Random(1)
    for n_items in (5, 50):
        invoices = []
        for _ in range(200):
            values = [round(rnd.uniform(1, 500), 2) for _ in range(n_items)]
            discount = round(rnd.uniform(0, 40), 2)
            evs = [(i, round(rnd.uniform(-50, 300), 2)) for i in range(10)]
            invoices.append((values, discount, evs))
        for args in invoices:
            assert tendersplit.allocate_invoice_payment_events(*args) == py_allocate_invoice_payment_events(*args)
        ours = timed(lambda: [tendersplit.allocate_invoice_payment_events(*a) for a in invoices], 5)
        theirs = timed(lambda: [py_allocate_invoice_payment_events(*a) for a in invoices], 5)
        report(f"allocate_invoice_payment_events {n_items} items x10 (200)", ours, theirs, goal=1.0)


def bench_format():
    rnd = random.Random(2)
    base = datetime(2020, 1, 1, tzinfo=timezone.utc)
    values = [base + timedelta(seconds=rnd.randrange(0, 6 * 365 * 86400), microseconds=rnd.randrange(10**6))
              for _ in range(100_000)]
    for v in values[:2000]:
        assert clockkit.format_clinic_datetime(v, "Africa/Cairo") == py_format_clinic_datetime(v, "Africa/Cairo")
    fmt = clockkit.format_clinic_datetime
    ours = timed(lambda: [fmt(v, "Africa/Cairo") for v in values], 3)
    theirs = timed(lambda: [py_format_clinic_datetime(v, "Africa/Cairo") for v in values], 3)
    report("format_clinic_datetime 100k aware datetimes", ours, theirs, goal=1.0)


if __name__ == "__main__":
    bench_allocation()
    bench_format()
