"""Doctor payroll: months and month locks, normalisation, monthly profile
snapshots, totals and documents."""

import inspect
import json
import math
import threading
import time
import zlib
from datetime import datetime
from types import SimpleNamespace

import pytest
from sqlalchemy import text

import app.clockkit as clockkit
from app.constants import PAYROLL_MONTH_LOCK_NAMESPACE
from app.models import DoctorPayrollAdjustment, DoctorPayrollPayment, DoctorPayrollProfile, SystemSetting
from app.services import clinicianwage as cw

from ..statements import sent_statements

FORMAT = "صيغة الشهر يجب أن تكون YYYY-MM"
RANGE = "شهر الرواتب غير صالح"
AMOUNT_BAD = "القيمة المالية غير صالحة"
AMOUNT_POSITIVE = "القيمة المالية يجب أن تكون أكبر من صفر"
RATE_BAD = "نسبة العمولة غير صالحة"
RATE_RANGE = "نسبة العمولة يجب أن تكون بين 0 و100"


@pytest.fixture
def today(monkeypatch):
    """Sets the clinic's today (YYYY-MM-DD); records the arguments it is asked with."""
    calls = []
    state = {"day": "2024-02-10"}

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return state["day"]

    monkeypatch.setattr(clockkit, "today_local_iso", fake)
    state["calls"] = calls
    return state


@pytest.fixture
def frozen_clock(monkeypatch):
    now = datetime(2024, 3, 5, 10, 11, 12, 999)
    monkeypatch.setattr(clockkit, "utc_now_naive", lambda: now)
    return now


# ---- months ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "month, window",
    [(" 2024-05 ", ("2024-05-01", "2024-05-31")), ("2024-02", ("2024-02-01", "2024-02-29")),
     ("2023-02", ("2023-02-01", "2023-02-28")), ("1900-02", ("1900-02-01", "1900-02-28")),
     ("2000-02", ("2000-02-01", "2000-02-29")), ("1900-01", ("1900-01-01", "1900-01-31")),
     ("2200-12", ("2200-12-01", "2200-12-31")), ("٢٠٢٤-05", ("2024-05-01", "2024-05-31")),
     ("2024-04", ("2024-04-01", "2024-04-30"))],
)
def test_month_window(month, window):
    assert cw.payroll_month_window(month) == window


@pytest.mark.parametrize(
    "month, message",
    [("2024-5", FORMAT), ("2024-13", FORMAT), ("2024-00", FORMAT), ("24-05", FORMAT), ("2024/05", FORMAT),
     ("2024-05-01", FORMAT), ("", FORMAT), (None, FORMAT), ("2024-٠5", FORMAT), ("2024-05\n1", FORMAT),
     ("1899-12", RANGE), ("2201-01", RANGE)],
)
def test_month_window_refusals(month, message):
    with pytest.raises(ValueError) as err:
        cw.payroll_month_window(month)
    assert str(err.value) == message


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
def test_lock_off_postgresql_executes_nothing(engine, session):
    with sent_statements(engine) as statements:
        assert cw.lock_payroll_month(session, "not an id", "2024-05") is None
        with pytest.raises(ValueError, match=FORMAT):
            cw.lock_payroll_month(session, 1, "2024-5")
    assert statements == []


def held_month_locks(conn, pid):
    rows = conn.execute(text(
        "SELECT classid::bigint, objid::bigint, granted FROM pg_locks "
        "WHERE locktype = 'advisory' AND objsubid = 2 AND pid = :pid"), {"pid": pid}).all()
    return {(r[0], r[1], r[2]) for r in rows}


def expected_key(doctor, month):
    return zlib.crc32(f"{doctor}:{month}".encode()) & 0x7FFFFFFF


def wait_until_waiting(pg_engine, pid):
    deadline = time.monotonic() + 120   # a bound for a hang, as tests/lockwaits.py's
    while time.monotonic() < deadline:
        with pg_engine.connect() as conn:
            if any(not granted for *_, granted in held_month_locks(conn, pid)):
                return
        time.sleep(0.02)
    raise AssertionError("the second session never waited for the lock")


def test_lock_key_is_checksum_of_untrimmed_month(pg_engine, make_session):
    s = make_session()
    pid = s.execute(text("SELECT pg_backend_pid()")).scalar()
    cw.lock_payroll_month(s, "7", " 2024-05 ")
    cw.lock_payroll_month(s, 7, "2024-05")
    cw.lock_payroll_month(s, 7, "2024-05")  # re-entrant within the transaction
    with pg_engine.connect() as conn:
        held = held_month_locks(conn, pid)
    ns = PAYROLL_MONTH_LOCK_NAMESPACE
    assert held == {(ns, expected_key(7, " 2024-05 "), True), (ns, expected_key(7, "2024-05"), True)}
    s.commit()
    with pg_engine.connect() as conn:
        assert held_month_locks(conn, pid) == set()
    with pytest.raises(ValueError):
        cw.lock_payroll_month(s, "x", "2024-05")


def test_month_lock_serialises_one_doctor_month(pg_engine, make_session):
    holder, waiter, other = make_session(), make_session(), make_session()
    cw.lock_payroll_month(holder, 7, "2024-05")

    # other doctors and other month texts pass at once (a wait would hit the time-out)
    other.execute(text("SET LOCAL lock_timeout = '5s'"))
    for doctor, month in ((8, "2024-05"), (7, "2024-06"), (7, " 2024-05")):
        cw.lock_payroll_month(other, doctor, month)
    other.commit()

    pid = waiter.execute(text("SELECT pg_backend_pid()")).scalar()
    got = threading.Event()
    errors = []

    def take():
        try:
            cw.lock_payroll_month(waiter, 7, "2024-05")
            got.set()
            waiter.commit()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    worker = threading.Thread(target=take)
    worker.start()
    wait_until_waiting(pg_engine, pid)
    assert not got.is_set()
    holder.commit()
    worker.join(60)
    assert errors == [] and got.is_set()


# ---- normalisation ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [(None, 0.0), ("", 0.0), (False, 0.0), (0, 0.0), ([], 0.0), ({}, 0.0), (0.004, 0.0), (0.005, 0.01),
     (" 12.345 ", 12.35), (True, 1.0), (2.675, 2.67), (0.125, 0.12), (0.375, 0.38), (1234.5678, 1234.57),
     (7, 7.0)],
)
def test_normalize_amount(value, expected):
    got = cw.normalize_payroll_amount(value)
    assert got == expected and type(got) is float


def test_normalize_amount_negative_zero_and_allow_zero():
    got = cw.normalize_payroll_amount(-0.004)
    assert got == 0.0 and math.copysign(1, got) < 0
    for value in (None, "", False, 0, 0.004, -0.004):
        with pytest.raises(ValueError) as err:
            cw.normalize_payroll_amount(value, allow_zero=False)
        assert str(err.value) == AMOUNT_POSITIVE
    assert cw.normalize_payroll_amount(0.005, allow_zero=False) == 0.01
    with pytest.raises(TypeError):
        cw.normalize_payroll_amount(1, False)


@pytest.mark.parametrize(
    "value, message",
    [("abc", AMOUNT_BAD), ([1], AMOUNT_BAD), ({"a": 1}, AMOUNT_BAD), ("inf", AMOUNT_BAD), ("nan", AMOUNT_BAD),
     (float("-inf"), AMOUNT_BAD), (10**400, AMOUNT_BAD), (-0.005, AMOUNT_POSITIVE), (-3, AMOUNT_POSITIVE)],
)
def test_normalize_amount_refusals(value, message):
    with pytest.raises(ValueError) as err:
        cw.normalize_payroll_amount(value)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "value, expected",
    [(100.00004, 100.0), (33.33335, 33.3334), (None, 0.0), ("12.5", 12.5), (0, 0.0), (100, 100.0)],
)
def test_normalize_rate(value, expected):
    assert cw.normalize_commission_rate(value) == expected


@pytest.mark.parametrize(
    "value, message",
    [(100.00005, RATE_RANGE), (-0.1, RATE_RANGE), (150, RATE_RANGE), ("x", RATE_BAD), ("NaN", RATE_BAD),
     ("Infinity", RATE_BAD), ([2], RATE_BAD)],
)
def test_normalize_rate_refusals(value, message):
    with pytest.raises(ValueError) as err:
        cw.normalize_commission_rate(value)
    assert str(err.value) == message


# ---- snapshots ------------------------------------------------------------------------------


def test_snapshot_key():
    assert cw._payroll_profile_snapshot_key("12", " 2024-05 ") == "payroll.profile_snapshot.12.2024-05"
    assert cw._payroll_profile_snapshot_key(3, None) == "payroll.profile_snapshot.3."
    with pytest.raises(ValueError):
        cw._payroll_profile_snapshot_key("x", "2024-05")


@pytest.mark.parametrize(
    "profile, expected",
    [
        (SimpleNamespace(monthly_salary=1234.5678, target_amount="100", commission_rate=None,
                         deduct_doctor_expenses=True, is_active=True),
         (1234.5678, 100.0, 0.0, True, True)),
        (SimpleNamespace(monthly_salary=9000, target_amount=1, commission_rate=5,
                         deduct_doctor_expenses=True, is_active=False),
         (0.0, 0.0, 0.0, False, False)),
        (SimpleNamespace(monthly_salary=10), (10.0, 0.0, 0.0, True, True)),
        (SimpleNamespace(monthly_salary=10, deduct_doctor_expenses=0, is_active=1), (10.0, 0.0, 0.0, False, True)),
    ],
)
def test_profile_financial_values(profile, expected):
    got = cw._profile_financial_values(profile)
    assert list(got) == ["monthly_salary", "target_amount", "commission_rate", "deduct_doctor_expenses", "is_active"]
    assert tuple(got.values()) == expected


@pytest.mark.parametrize(
    "raw, expected",
    [
        ('{"monthly_salary": 1234.5678, "target_amount": "10.005", "commission_rate": 12.34567, '
         '"deduct_doctor_expenses": 0, "is_active": [], "frozen_at": "x"}', (1234.57, 10.01, 12.3457, False, False)),
        ("{}", (0.0, 0.0, 0.0, True, True)),
        ('{"deduct_doctor_expenses": null, "is_active": "no"}', (0.0, 0.0, 0.0, False, True)),
        ("not json", None), ("[1, 2]", None), ("", None), (None, None), ('"text"', None),
        ('{"monthly_salary": "abc"}', None), ('{"commission_rate": 150}', None), ('{"target_amount": -1}', None),
        ('{"monthly_salary": Infinity}', None),
    ],
)
def test_decode_profile_snapshot(raw, expected):
    got = cw._decode_profile_snapshot(raw)
    assert (None if got is None else tuple(got.values())) == expected


def make_profile(session, doctor=7, **fields):
    profile = DoctorPayrollProfile(doctor_user_id=doctor, **fields)
    session.add(profile)
    session.commit()
    return profile


def snapshot_rows(session):
    rows = session.query(SystemSetting).filter(SystemSetting.key.like("payroll.profile_snapshot.%")).all()
    return {row.key: row for row in rows}


def test_values_for_month_open_then_frozen(session, frozen_clock):
    profile = make_profile(session, monthly_salary=1234.5678, target_amount=500, commission_rate=10,
                           deduct_doctor_expenses=True)
    values, frozen, written = cw.payroll_profile_values_for_month(session, 7, "2024-01", profile)
    assert (frozen, written) == (False, False) and values["monthly_salary"] == 1234.5678
    assert snapshot_rows(session) == {}

    values, frozen, written = cw.payroll_profile_values_for_month(session, 7, " 2024-01 ", profile, freeze=True)
    assert (frozen, written) == (True, True) and values["monthly_salary"] == 1234.5678
    row = session.get(SystemSetting, "payroll.profile_snapshot.7.2024-01")
    assert row.value == (
        '{"commission_rate": 10.0, "deduct_doctor_expenses": true, "frozen_at": "2024-03-05T10:11:12", '
        '"is_active": true, "monthly_salary": 1234.5678, "snapshot_version": 1, "target_amount": 500.0}')

    # the profile changes: the frozen month keeps its terms, read back normalised
    profile.monthly_salary, profile.is_active = 99.0, False
    session.commit()
    values, frozen, written = cw.payroll_profile_values_for_month(session, "7", "2024-01", None, freeze=True)
    assert (frozen, written) == (True, False)
    assert values == {"monthly_salary": 1234.57, "target_amount": 500.0, "commission_rate": 10.0,
                      "deduct_doctor_expenses": True, "is_active": True}
    values, frozen, _ = cw.payroll_profile_values_for_month(session, 7, "2024-02", profile)
    assert not frozen and values["monthly_salary"] == 0.0 and values["is_active"] is False


def test_values_for_month_refuses_bad_month_before_reading():
    class NoDatabase:
        def __getattr__(self, name):
            raise AssertionError(name)

    with pytest.raises(ValueError, match=RANGE):
        cw.payroll_profile_values_for_month(NoDatabase(), 7, "1899-01", None, freeze=True)


@pytest.mark.parametrize("stored", ["{bad", "[1]", '{"monthly_salary": "abc"}', '{"commission_rate": 150}', None])
def test_unusable_snapshot_gives_live_terms_and_is_replaced(session, frozen_clock, stored):
    profile = make_profile(session, monthly_salary=300)
    key = "payroll.profile_snapshot.7.2024-01"
    session.add(SystemSetting(key=key, value=stored, updated_at=datetime(2020, 1, 1)))
    session.commit()
    values, frozen, written = cw.payroll_profile_values_for_month(session, 7, "2024-01", profile)
    assert (values["monthly_salary"], frozen, written) == (300.0, False, False)
    values, frozen, written = cw.payroll_profile_values_for_month(session, 7, "2024-01", profile, freeze=True)
    assert (values["monthly_salary"], frozen, written) == (300.0, True, True)
    session.commit()
    row = session.get(SystemSetting, key)
    assert json.loads(row.value)["monthly_salary"] == 300.0
    assert row.updated_at == frozen_clock


def test_inactive_snapshot_survives_reactivation(session):
    profile = make_profile(session, monthly_salary=500, deduct_doctor_expenses=True, is_active=False)
    cw.payroll_profile_values_for_month(session, 7, "2024-01", profile, freeze=True)
    profile.is_active = True
    session.commit()
    values, frozen, _ = cw.payroll_profile_values_for_month(session, 7, "2024-01", profile)
    assert frozen and tuple(values.values()) == (0.0, 0.0, 0.0, False, False)


@pytest.mark.parametrize(
    "created_at, day, months",
    [
        (datetime(2023, 11, 30, 23, 0), "2024-02-01", ["2023-11", "2023-12", "2024-01"]),
        (datetime(2024, 2, 1), "2024-02-29", []),
        (None, "2024-02-10", []),
        (datetime(2024, 5, 1), "2024-02-10", []),
    ],
)
def test_freeze_prior_months(session, today, created_at, day, months):
    today["day"] = day
    profile = make_profile(session, monthly_salary=1000, commission_rate=5)
    profile.created_at = created_at
    session.commit()
    assert cw.freeze_prior_payroll_months_before_profile_change(session, profile) == len(months)
    assert sorted(snapshot_rows(session)) == [f"payroll.profile_snapshot.7.{m}" for m in months]
    assert cw.freeze_prior_payroll_months_before_profile_change(session, profile) == 0
    assert all(call == ((), {}) for call in today["calls"])


def test_freeze_keeps_terms_from_before_the_change(session, today):
    today["day"] = "2024-03-15"
    profile = make_profile(session, monthly_salary=1000, created_at=datetime(2024, 1, 5))
    cw.payroll_profile_values_for_month(session, 7, "2024-01", profile, freeze=True)  # frozen earlier
    profile.monthly_salary = 1500
    assert cw.freeze_prior_payroll_months_before_profile_change(session, profile) == 1  # only 2024-02
    profile.monthly_salary = 2000
    session.commit()
    salary = {m: cw.payroll_profile_values_for_month(session, 7, m, profile)[0]["monthly_salary"]
              for m in ("2024-01", "2024-02", "2024-03")}
    assert salary == {"2024-01": 1000.0, "2024-02": 1500.0, "2024-03": 2000.0}


def test_freeze_walks_at_most_1200_months(session, today):
    today["day"] = "2101-02-01"
    profile = make_profile(session, created_at=datetime(1900, 1, 1))
    assert cw.freeze_prior_payroll_months_before_profile_change(session, profile) == 1200
    keys = snapshot_rows(session)
    assert "payroll.profile_snapshot.7.1999-12" in keys and "payroll.profile_snapshot.7.2000-01" not in keys


def test_freeze_flushes_without_committing(session, make_session, today):
    today["day"] = "2024-03-01"
    profile = make_profile(session, created_at=datetime(2024, 1, 1))
    assert cw.freeze_prior_payroll_months_before_profile_change(session, profile) == 2
    assert snapshot_rows(make_session()) == {}
    session.rollback()
    assert snapshot_rows(session) == {}


def test_concurrent_freezes_write_each_month_once(pg_engine, make_session, today):
    today["day"] = "2024-04-20"
    first, second = make_session(), make_session()
    profile_a = make_profile(first, created_at=datetime(2024, 1, 3), monthly_salary=700)
    assert cw.freeze_prior_payroll_months_before_profile_change(first, profile_a) == 3

    pid = second.execute(text("SELECT pg_backend_pid()")).scalar()
    profile_b = second.get(DoctorPayrollProfile, profile_a.id)
    result, errors = [], []

    def freeze():
        try:
            result.append(cw.freeze_prior_payroll_months_before_profile_change(second, profile_b))
            second.commit()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    worker = threading.Thread(target=freeze)
    worker.start()
    wait_until_waiting(pg_engine, pid)
    assert result == []
    first.commit()
    worker.join(60)
    assert errors == [] and result == [0]
    assert len(snapshot_rows(make_session())) == 3


def test_get_or_create_payroll_profile(session, make_session):
    created = cw.get_or_create_payroll_profile(session, "42")
    assert created.id and created.doctor_user_id == 42
    assert cw.get_or_create_payroll_profile(session, 42) is created
    assert make_session().query(DoctorPayrollProfile).count() == 0  # flushed only
    session.commit()
    assert session.query(DoctorPayrollProfile).count() == 1


# ---- totals -------------------------------------------------------------------------------------

BASE = dict(collected_total=10000, doctor_expenses_total=1000, monthly_salary=0, target_amount=4000,
            commission_rate=10, deduct_doctor_expenses=True, adjustments=None, payments=None)

TOTAL_KEYS = ["collection_base", "monthly_salary", "target_amount", "commission_rate", "commission_base",
              "commission_amount", "bonus_total", "manual_deduction_total", "doctor_expenses_total",
              "expense_deduction", "gross_due", "total_deductions", "net_due", "paid_total", "remaining_due"]


def test_totals_hand_computed():
    adjustments = [
        {"kind": "bonus", "amount": 300},
        DoctorPayrollAdjustment(doctor_user_id=1, kind="absence", amount=200),
        {"kind": "absence", "amount": 1000, "is_reversed": True},
    ]
    payments = [DoctorPayrollPayment(doctor_user_id=1, amount=5000),
                {"amount": 2000, "is_reversed": True}]
    got = cw.calculate_payroll_totals(**{**BASE, "monthly_salary": 8000, "adjustments": adjustments,
                                         "payments": payments})
    assert list(got) == TOTAL_KEYS
    assert list(got.values()) == [10000.0, 8000.0, 4000.0, 10.0, 5000.0, 500.0, 300.0, 200.0, 1000.0, 1000.0,
                                  8800.0, 200.0, 8600.0, 5000.0, 3600.0]
    assert all(type(v) is float for v in got.values())


@pytest.mark.parametrize(
    "changes, expected",
    [
        (dict(deduct_doctor_expenses=False),
         dict(commission_base=6000.0, commission_amount=600.0, expense_deduction=0.0, doctor_expenses_total=1000.0)),
        (dict(collected_total=3000), dict(commission_base=0.0, commission_amount=0.0)),
        (dict(collected_total=-500), dict(collection_base=-500.0, commission_base=-500.0,
                                          commission_amount=-50.0, gross_due=-50.0)),
        (dict(collected_total=-500, commission_rate=0), dict(commission_amount=0.0)),
        (dict(monthly_salary=-5, target_amount=-1, doctor_expenses_total=-3),
         dict(monthly_salary=0.0, target_amount=0.0, doctor_expenses_total=0.0, commission_base=10000.0)),
        (dict(collected_total="100.005", target_amount=0, doctor_expenses_total=0, commission_rate="33.33335"),
         dict(collection_base=100.0, commission_rate=33.3334, commission_amount=33.33)),
        (dict(collected_total=None, monthly_salary="", commission_rate=None, payments=[{"amount": 10}]),
         dict(collection_base=0.0, gross_due=0.0, remaining_due=-10.0)),
        (dict(adjustments=[{"kind": " Bonus ", "amount": 1.005}, {"amount": 2}, {"kind": "", "amount": 3},
                           {"kind": "bonus", "amount": -9}, {"kind": "x", "amount": -9}]),
         dict(bonus_total=1.0, manual_deduction_total=5.0, total_deductions=5.0, gross_due=501.0, net_due=496.0)),
        (dict(payments=[{"amount": -100}, SimpleNamespace(amount=40.5), SimpleNamespace(is_reversed=False)]),
         dict(paid_total=40.5, remaining_due=459.5)),
        (dict(adjustments=[], payments=[]), dict(net_due=500.0)),
    ],
)
def test_totals_cases(changes, expected):
    got = cw.calculate_payroll_totals(**{**BASE, **changes})
    assert {k: got[k] for k in expected} == expected


def test_totals_target_defaults_and_call_errors():
    args = {k: v for k, v in BASE.items() if k != "target_amount"}
    assert cw.calculate_payroll_totals(**args)["commission_base"] == 9000.0
    with pytest.raises(TypeError):
        cw.calculate_payroll_totals(*args.values())
    with pytest.raises(TypeError):
        cw.calculate_payroll_totals(**{k: v for k, v in args.items() if k != "payments"})
    assert str(inspect.signature(cw.calculate_payroll_totals)) == (
        "(*, collected_total, doctor_expenses_total, monthly_salary, target_amount=0.0, commission_rate, "
        "deduct_doctor_expenses, adjustments, payments)")


def test_totals_failures_and_non_finite_inputs():
    got = cw.calculate_payroll_totals(**{**BASE, "collected_total": "inf", "monthly_salary": float("nan")})
    assert got["collection_base"] == math.inf and math.isnan(got["monthly_salary"])
    with pytest.raises(ValueError, match=RATE_RANGE):
        cw.calculate_payroll_totals(**{**BASE, "commission_rate": 101})
    with pytest.raises(ValueError):
        cw.calculate_payroll_totals(**{**BASE, "adjustments": [{"amount": "abc"}]})
    with pytest.raises(TypeError):
        cw.calculate_payroll_totals(**{**BASE, "payments": [{"amount": [1]}]})
    with pytest.raises(ValueError):
        cw.calculate_payroll_totals(**{**BASE, "collected_total": "ten"})


def test_active_doctor_report_payments():
    keep_reversal = SimpleNamespace(is_reversal=True, is_reversed=False)
    keep_reversed = SimpleNamespace(is_reversal=False, is_reversed=True)
    drop = SimpleNamespace(is_reversal=True, is_reversed=True)
    plain = SimpleNamespace()
    got = cw.active_doctor_report_payments([keep_reversal, drop, keep_reversed, plain])
    assert got == [keep_reversal, keep_reversed, plain] and got[0] is keep_reversal
    maps = [{"is_reversal": True, "is_reversed": True}, {}]
    assert cw.active_doctor_report_payments(maps) == maps
    assert cw.active_doctor_report_payments(None) == []
    rows = (r for r in [drop, plain])
    assert cw.active_doctor_report_payments(rows) == [plain]


# ---- documents --------------------------------------------------------------------------------


def test_profile_payload():
    profile = DoctorPayrollProfile(doctor_user_id="5", monthly_salary=1234.5678, target_amount=None,
                                   commission_rate=2, deduct_doctor_expenses=1, is_active=0,
                                   updated_at=datetime(2024, 1, 2, 3, 4, 5, 60))
    assert cw.profile_payload(profile) == {
        "id": 0, "doctor_user_id": 5, "monthly_salary": 1234.5678, "target_amount": 0.0, "commission_rate": 2.0,
        "deduct_doctor_expenses": True, "is_active": False, "updated_at": "2024-01-02T03:04:05.000060"}
    bare = SimpleNamespace(id=3, doctor_user_id=5, monthly_salary=None, commission_rate=None,
                           deduct_doctor_expenses=None, is_active=True, updated_at=None)
    got = cw.profile_payload(bare)
    assert list(got) == ["id", "doctor_user_id", "monthly_salary", "target_amount", "commission_rate",
                         "deduct_doctor_expenses", "is_active", "updated_at"]
    assert (got["id"], got["target_amount"], got["updated_at"]) == (3, 0.0, None)
    with pytest.raises(ValueError):
        cw.profile_payload(SimpleNamespace(**{**vars(bare), "doctor_user_id": "x"}))
    with pytest.raises(AttributeError):
        cw.profile_payload(SimpleNamespace(id=1))


def test_adjustment_and_payment_payloads():
    adj = DoctorPayrollAdjustment(id=4, doctor_user_id=5, payroll_month=" 2024-5", kind="Bonus ", amount=1234.5678,
                                  note=None, created_at=datetime(2024, 1, 2, 3, 4, 5), is_reversed=True,
                                  reversed_reason=None)
    assert cw.adjustment_payload(adj) == {
        "id": 4, "doctor_user_id": 5, "payroll_month": " 2024-5", "kind": "Bonus ", "amount": 1234.5678,
        "note": "", "created_at": "2024-01-02T03:04:05", "is_reversed": True, "reversed_reason": ""}
    assert list(cw.adjustment_payload(adj)) == ["id", "doctor_user_id", "payroll_month", "kind", "amount", "note",
                                               "created_at", "is_reversed", "reversed_reason"]
    pay = DoctorPayrollPayment(doctor_user_id=5, payroll_month="2024-05", paid_date="05/06/2024", amount=None,
                               method="", note="n", created_at=None, is_reversed=False, reversed_reason="r")
    got = cw.payment_payload(pay)
    assert got == {"id": 0, "doctor_user_id": 5, "payroll_month": "2024-05", "paid_date": "05/06/2024",
                   "amount": 0.0, "method": "Cash", "note": "n", "created_at": None, "is_reversed": False,
                   "reversed_reason": "r"}
    assert list(got) == ["id", "doctor_user_id", "payroll_month", "paid_date", "amount", "method", "note",
                         "created_at", "is_reversed", "reversed_reason"]
    assert cw.payment_payload(SimpleNamespace(**{**got, "method": None}))["method"] == "Cash"
    assert cw.payment_payload(SimpleNamespace(**{**got, "method": "Card"}))["method"] == "Card"
