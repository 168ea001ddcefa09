"""Clinic costs: the pure payroll and lab-expense helpers against plain Python
renditions of the same work, measured in the same run.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_costs.py
"""

from __future__ import annotations

import re

from benchlib import per_call, report

from app.services import clinicianwage as cw
from app.services import workshopdues as wd

_UNLINK = re.compile(r"\[تم فك الارتباط عن بند علاجي محذوف\s*#\d+\]")


def py_coerce(value):
    try:
        text = str(value or "").strip()
        if not text:
            return 0
        body = text[1:] if text[0] in "+-" else text
        if not body or not all(ch.isdecimal() for ch in body):
            return 0
        return int(text)
    except Exception:
        return 0


def py_is_lab(value):
    text = str(value or "").strip().lower()
    return "lab" in text or "معمل" in text


def py_normalize_rate(value):
    try:
        rate = round(float(value or 0), 4)
    except Exception:
        raise ValueError("نسبة العمولة غير صالحة") from None
    if rate != rate or rate in (float("inf"), float("-inf")):
        raise ValueError("نسبة العمولة غير صالحة")
    if rate < 0 or rate > 100:
        raise ValueError("نسبة العمولة يجب أن تكون بين 0 و100")
    return rate


def _field(item, key, default):
    return item.get(key, default) if isinstance(item, dict) else getattr(item, key, default)


def py_totals(*, collected_total, doctor_expenses_total, monthly_salary, target_amount=0.0, commission_rate,
              deduct_doctor_expenses, adjustments, payments):
    collected = round(float(collected_total or 0), 2)
    expenses = round(max(float(doctor_expenses_total or 0), 0.0), 2)
    salary = round(max(float(monthly_salary or 0), 0.0), 2)
    target = round(max(float(target_amount or 0), 0.0), 2)
    rate = py_normalize_rate(commission_rate)
    deduction = expenses if deduct_doctor_expenses else 0.0
    if collected < 0:
        base = collected
    else:
        base = round(collected - target - deduction, 2)
        base = base if base > 0 else 0.0
    commission = round(base * rate / 100, 2)
    bonus = manual = paid = 0.0
    for item in adjustments or []:
        if _field(item, "is_reversed", False):
            continue
        amount = max(float(_field(item, "amount", 0.0) or 0.0), 0.0)
        if str(_field(item, "kind", "") or "").strip().lower() == "bonus":
            bonus += amount
        else:
            manual += amount
    for item in payments or []:
        if not _field(item, "is_reversed", False):
            paid += max(float(_field(item, "amount", 0.0) or 0.0), 0.0)
    gross = round(salary + commission + bonus, 2)
    total_deductions = round(manual, 2)
    net = round(gross - total_deductions, 2)
    paid_total = round(paid, 2)
    return {
        "collection_base": collected, "monthly_salary": salary, "target_amount": target,
        "commission_rate": rate, "commission_base": base, "commission_amount": commission,
        "bonus_total": round(bonus, 2), "manual_deduction_total": total_deductions,
        "doctor_expenses_total": expenses, "expense_deduction": round(deduction, 2), "gross_due": gross,
        "total_deductions": total_deductions, "net_due": net, "paid_total": paid_total,
        "remaining_due": round(net - paid_total, 2),
    }


TOTALS_ARGS = dict(
    collected_total=10000, doctor_expenses_total=1000, monthly_salary=8000, target_amount=4000, commission_rate=10,
    deduct_doctor_expenses=True,
    adjustments=[{"kind": "bonus", "amount": 300}, {"kind": "x", "amount": 200}] * 10,
    payments=[{"amount": 500}, {"amount": 2000, "is_reversed": True}] * 10,
)

CASES = [
    ("calculate_payroll_totals (40 items)", cw.calculate_payroll_totals, py_totals, (), TOTALS_ARGS),
    ("normalize_commission_rate", cw.normalize_commission_rate, py_normalize_rate, (" 33.33335 ",), {}),
    ("_coerce_positive_int", wd._coerce_positive_int, py_coerce, (" 12 ",), {}),
    ("is_lab_expense_category", wd.is_lab_expense_category, py_is_lab, ("  Lab fees ",), {}),
]


def main():
    for label, ours, plain, args, kwargs in CASES:
        assert ours(*args, **kwargs) == plain(*args, **kwargs), label
        number = 20_000 if kwargs else 200_000
        a = per_call(lambda: ours(*args, **kwargs), number)
        b = per_call(lambda: plain(*args, **kwargs), number)
        report(label, a, b, goal=1.0)


if __name__ == "__main__":
    main()
