"""Payment days, row rules, range queries and the collection rules."""
import math
from datetime import date, datetime
from types import SimpleNamespace as NS

import pytest


@pytest.mark.parametrize("args, expected", [
    (("Done", 100, 10, 80), 80.0),
    ((" Done ", 100, 10, None), 90.0),
    (("done", 100, 10, 80), 90.0),
    (("Done", 100, 10, 0), 0.0),
    (("Done", 100, 10, -5), -5.0),
    (("Planned", 50, 80, None), 0.0),
    ((None, None, None, None), 0.0),
    (("Done", "12.5", "", None), 12.5),
])
def test_final_amount(L, args, expected):
    assert L._final_treatment_amount(*args) == expected
    item = NS(status=args[0], suggested_price=args[1], discount=args[2], executed_final_price=args[3])
    assert L.treatment_item_final_amount(item) == expected


def test_item_without_price_attributes_takes_suggested_price(L):
    assert L.treatment_item_final_amount(NS(status="Done", suggested_price=40)) == 40.0
    with pytest.raises(ValueError):
        L._final_treatment_amount("Planned", "abc", 0, None)


@pytest.mark.parametrize("args", [("Done", 10.0, 0, -0.0), ("Planned", -0.0, 0, None)])
def test_negative_zero_is_a_falsy_amount(L, args):
    # float(-0.0 or 0.0) is 0.0: the sign must not leak into the amount
    assert math.copysign(1.0, L._final_treatment_amount(*args)) == 1.0


@pytest.mark.parametrize("payment_date, created_at, expected", [
    (" 2024-03-05 ", None, "2024-03-05"),
    ("2024-03-05T23:10:00", None, "2024-03-05"),
    (date(2024, 3, 5), None, "2024-03-05"),
    (datetime(2024, 3, 5, 23, 10), None, "2024-03-05"),
    ("soon", None, "soon"),
    ("", datetime(2024, 3, 4, 22, 30), "2024-03-05"),  # Cairo is UTC+2 in March
    (None, datetime(2024, 3, 4, 21, 30), "2024-03-04"),
    ("", None, ""),
    ("", "2024-03-04 22:30", ""),
])
def test_day_from_stored_values(L, payment_date, created_at, expected):
    assert L._payment_date_from_values(payment_date, created_at) == expected


@pytest.mark.parametrize("flags, active", [((False, False), True), ((False, True), True),
                                           ((True, False), True), ((True, True), False)])
def test_active_row_and_balance(L, flags, active):
    assert L._payment_row_is_active(NS(is_reversal=flags[0], is_reversed=flags[1])) is active
    assert L._payment_counts_in_patient_balance(None, is_reversal=flags[0], is_reversed=flags[1]) is active
    assert L._payment_counts_in_patient_balance(" Cancelled ", is_reversal=flags[0], is_reversed=flags[1]) is False
    assert L._payment_row_is_active(NS()) is True


def test_balance_status_is_exact_after_trimming(L):
    assert L._payment_counts_in_patient_balance("cancelled", is_reversal=False, is_reversed=False) is True
    assert L._payment_counts_in_patient_balance("Paid", is_reversal=True, is_reversed=True) is False
    with pytest.raises(TypeError):
        L._payment_counts_in_patient_balance("Paid", False, False)


def test_three_day_views_of_a_reversal(L, C, clinic, session):
    p = clinic.patient()
    inv = clinic.invoice(p)
    pay = clinic.pay(inv, 100, payment_date=date(2024, 3, 30))
    rev = clinic.reverse(pay, payment_date=date(2024, 4, 2), created_at=datetime(2024, 4, 5, 23, 0))
    assert L._payment_effective_date(rev) == "2024-04-02"
    assert L._payment_cash_movement_date(rev) == "2024-04-06"
    cache = {}
    assert L._payment_accounting_date(session, rev, cache) == "2024-03-30"
    assert cache == {pay.id: pay}
    # a cached original needs no read
    other = NS(payment_date="2024-01-09", created_at=None)
    assert L._payment_accounting_date(NS(), rev, {pay.id: other}) == "2024-01-09"

    # an internal-credit transfer keeps its own day in every view
    rev.method, rev.note = C.INTERNAL_CREDIT_PAYMENT_METHOD, C.PATIENT_CREDIT_APPLIED_NOTE
    assert {L._payment_accounting_date(session, rev), L._payment_cash_movement_date(rev),
            L._payment_effective_date(rev)} == {"2024-04-02"}


def test_accounting_day_without_a_usable_original(L, clinic, session, sql_log):
    p = clinic.patient()
    inv = clinic.invoice(p)
    orphan = clinic.pay(inv, -5, is_reversal=True, original_payment_id=9999, payment_date=date(2024, 5, 1))
    cache = {}
    assert L._payment_accounting_date(session, orphan, cache) == "2024-05-01" and cache == {}
    blank = clinic.pay(inv, 5, payment_date=None)
    blank.created_at = None
    orphan.original_payment_id = blank.id
    assert L._payment_accounting_date(session, orphan) == "2024-05-01"
    orphan.original_payment_id = None
    with sql_log() as seen:
        assert L._payment_accounting_date(session, orphan) == "2024-05-01"
    assert seen == []


@pytest.fixture
def spread(clinic):
    p = clinic.patient()
    inv = clinic.invoice(p)
    rows = {
        "dated": clinic.pay(inv, 10, payment_date=date(2024, 3, 5)),
        # legacy row: no day, created 23:30 UTC on the 4th = the 5th in the clinic
        "legacy": clinic.pay(inv, 20, payment_date=None, created_at=datetime(2024, 3, 4, 23, 30)),
        "reversed": clinic.pay(inv, 30, payment_date=date(2024, 3, 30)),
    }
    rows["reversal"] = clinic.reverse(rows["reversed"], payment_date=date(2024, 4, 2),
                                      created_at=datetime(2024, 4, 2, 8, 0))
    return rows


def _ids(rows):
    return [r.id for r in rows]


def test_range_views(L, spread, session):
    s = spread
    assert _ids(L._payments_in_date_range(session, "2024-03-05", "2024-03-05")) == [s["legacy"].id, s["dated"].id]
    assert _ids(L._payments_in_date_range(session, "2024-03-04", "2024-03-04")) == []
    assert _ids(L._payments_in_date_range(session, "2024-03-06", "2024-03-31")) == [s["reversal"].id, s["reversed"].id]
    assert _ids(L._payments_in_date_range(session, "2024-04-01", "2024-04-30")) == []
    assert _ids(L._cashflow_payments_in_date_range(session, "2024-03-06", "2024-03-31")) == [s["reversed"].id]
    assert _ids(L._cashflow_payments_in_date_range(session, "2024-04-01", "2024-04-30")) == [s["reversal"].id]
    # one row per payment, newest day first, then highest id
    march = L._payments_in_date_range(session, "2024-03-01", "2024-03-31")
    assert _ids(march) == [s["reversal"].id, s["reversed"].id, s["legacy"].id, s["dated"].id]
    assert L._payments_in_date_range(session, "2024-03-31", "2024-03-01") == []


def test_range_with_bad_bounds(L, spread, session):
    from fastapi import HTTPException

    with pytest.raises(HTTPException) as err:
        L._payments_in_date_range(session, "", "2024-03-05")
    assert (err.value.status_code, err.value.detail) == (400, "Invalid datetime")


def test_collection_rules(L, C):
    transfer = NS(amount=5, is_reversal=False, is_reversed=False,
                  method=C.INTERNAL_CREDIT_PAYMENT_METHOD, note=C.PATIENT_CREDIT_APPLIED_NOTE)
    rows = [NS(amount=100, is_reversal=False, is_reversed=False), NS(amount=0),
            NS(amount=-100, is_reversal=True, is_reversed=False),
            NS(amount=50, is_reversal=False, is_reversed=True),
            NS(amount=-50, is_reversal=True, is_reversed=True), transfer, NS(amount="15")]
    kept = L._collection_report_payments(rows)
    assert kept == [rows[0], rows[1], rows[2], rows[3], rows[6]]
    assert L._collection_count(kept) == 3
    assert L._collection_count([]) == 0
