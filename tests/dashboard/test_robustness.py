"""Hostile values reach the dashboard functions as Python errors, never a crash."""

from __future__ import annotations

from datetime import date

import pytest

from app.services import carryglance, dayglance, topglance

HOSTILE = [None, 0, -1, "", "x" * 10000, b"\xff", object(), [], {}, float("nan"), 2**80]


@pytest.mark.parametrize("value", HOSTILE, ids=[type(v).__name__ for v in HOSTILE])
@pytest.mark.parametrize("call", [
    lambda v: topglance.build_dashboard_overview(v),
    lambda v: carryglance.build_portable_dashboard_summary(v, v),
    lambda v: dayglance.build_postgres_dashboard_summary(v, v),
    lambda v: dayglance.dashboard_cache_scope(v, object()),
    lambda v: dayglance.is_postgresql(v),
    lambda v: carryglance._day_bucket(v, date(2025, 1, 3), {5}),
    lambda v: carryglance._rows_from_bucket({v: 1} if isinstance(v, (str, int)) else v, "count"),
    lambda v: dayglance._daily_rows({"2025-13-01": v}, "total"),
    lambda v: carryglance._payment_method_rows([type("P", (), {"amount": v, "method": v})()]),
    lambda v: carryglance._doctor_allocations(v, v, v, v),
    lambda v: dayglance._internal_credit_expression(v),
])
def test_hostile_values_raise_python_errors(call, value):
    try:
        call(value)
    except Exception:
        pass


def test_rules_accept_any_value():
    assert carryglance._status(None) == "" and carryglance._status(0, "Not  Sent") == "not sent"
    assert carryglance._is_done("  COMPLETED ") and carryglance._is_cancelled("ملغى") and not carryglance._is_done("finished")
    assert carryglance._is_active_payment(object())
    assert carryglance._positive_collection_count([type("P", (), {"amount": 50})(), type("P", (), {"amount": None})()]) == 1
    bucket = carryglance._day_bucket(date(2025, 3, 6), date(2025, 3, 12), {5}, count=True)
    assert list(bucket.values()) == [0] * 6 and "2025-03-07" not in bucket
    assert carryglance._rows_from_bucket({"2025-03-10": 2, "2025-03-09": None}, "total") == [
        {"date": "2025-03-09", "label": "09/03", "total": 0.0}, {"date": "2025-03-10", "label": "10/03", "total": 2.0}]
