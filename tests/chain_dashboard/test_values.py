"""Value conversions, trimming, snapshot validation and storage."""

from __future__ import annotations

import json
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal

import pytest

from .conftest import dashboard

INF = float("inf")


@pytest.mark.parametrize("value, expected", [
    (None, 0.0), ("", 0.0), ("abc", 0.0), ([1], 0.0), ({"a": 1}, 0.0), ("nan", 0.0), (float("nan"), 0.0),
    (" 2.5 ", 2.5), (True, 1.0), (False, 0.0), ("-1e3", -1000.0), (Decimal("1.5"), 1.5),
    (7, 7.0), (object(), 0.0), (10 ** 400, 0.0),
    # no figure holds an infinity or more than the money bound (10**12): they read as 0.0
    ("inf", 0.0), (-INF, 0.0), ("1e308", 0.0), (1e12, 1e12), (-1e12, -1e12), (1e12 + 0.01, 0.0),
    (Decimal("Infinity"), 0.0),
])
def test_number(cg, value, expected):
    assert cg._number(value) == expected and type(cg._number(value)) is float


@pytest.mark.parametrize("value, expected", [
    (3.9, 3), (-3.9, -3), ("12", 12), (" -12 ", -12), ("12.5", 0), ("1e3", 0), (None, 0), (True, 1), ("", 0),
    (float("nan"), 0), (INF, 0), ([1], 0), ({}, 0), ("x", 0), (Decimal("7.9"), 7),
])
def test_integer(cg, value, expected):
    assert cg._integer(value) == expected and type(cg._integer(value)) is int


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("value, expected", [
    (None, ""), (0, ""), (False, ""), ([], ""),
    (datetime(2025, 3, 10, 14, 30), "2025-03-10T14:30:00"),
    (datetime(2025, 3, 10, 14, 30, 0, 5), "2025-03-10T14:30:00.000005"),
    (datetime(2025, 3, 10, 14, 30, tzinfo=timezone(timedelta(hours=2))), "2025-03-10T14:30:00+02:00"),
    (date(2025, 3, 10), "2025-03-10"), (12.5, "12.5"), ("text", "text"), (Unprintable(), ""),
])
def test_iso(cg, value, expected):
    assert cg._iso(value) == expected


@pytest.mark.parametrize("value, expected", [
    ("", None), (None, None), ("not a date", None), (5, None),
    ("2025-03-10", datetime(2025, 3, 10)),
    ("2025-03-10 14:30:00.25", datetime(2025, 3, 10, 14, 30, 0, 250000)),
    ("2025-03-10T14:30:00+02:00", datetime(2025, 3, 10, 14, 30, tzinfo=timezone(timedelta(hours=2)))),
    ("2025-03-10T14:30:00Z", datetime(2025, 3, 10, 14, 30, tzinfo=timezone.utc)),
    (datetime(2025, 3, 10, 1, 2), datetime(2025, 3, 10, 1, 2)),
    (date(2025, 3, 10), datetime(2025, 3, 10)),
])
def test_parse_datetime(cg, value, expected):
    got = cg._parse_datetime(value)
    assert got == expected and (got is None or got.utcoffset() == expected.utcoffset())


def test_trim_rows_cuts_only_what_travels(cg):
    payload = dashboard()
    reports = payload["reports"]
    reports["month_income"]["rows"] = [{"n": i} for i in range(30)]
    reports["doctor_income"]["rows"] = [{"n": i} for i in range(500)]
    reports["lab_flow"]["rows"] = "not a list"
    reports["notes"] = "text report"
    payload["today_appointments"] = [{"n": i} for i in range(130)]
    payload["recent_patients"] = [{"n": i} for i in range(100)]
    before = json.dumps(payload)
    trimmed = cg._trim_rows(payload)
    assert json.dumps(payload) == before                       # the input is untouched
    assert trimmed["reports"]["month_income"] == {**reports["month_income"], "rows": []}
    assert trimmed["reports"]["doctor_income"]["rows"] == reports["doctor_income"]["rows"][:120]
    assert trimmed["reports"]["lab_flow"]["rows"] == "not a list" and trimmed["reports"]["notes"] == "text report"
    assert len(trimmed["today_appointments"]) == 120 and len(trimmed["recent_patients"]) == 40
    assert list(trimmed) == list(payload)
    assert cg._trim_rows("nope") == {} and cg._trim_rows({"reports": [1]}) == {"reports": [1]}


def _snapshot_of_size(cg, size):
    """A valid snapshot whose compact UTF-8 JSON text is exactly `size` bytes (Arabic letters count two)."""
    base = {"schema_version": 1, "generated_at": "", "branch_code": "", "branch_name": "", "dashboard": {"t": ""}}
    room = size - len(json.dumps(base, ensure_ascii=False, separators=(",", ":")).encode())
    base["dashboard"]["t"] = "ب" * (room // 2) + "x" * (room % 2)
    return base


@pytest.mark.parametrize("size, accepted", [(2_000_000, True), (2_000_001, False)])
def test_byte_limit_counts_utf8(cg, size, accepted):
    snap = _snapshot_of_size(cg, size)
    assert len(json.dumps(snap, ensure_ascii=False, separators=(",", ":")).encode()) == size
    assert (cg.validate_snapshot(snap) is snap) is accepted


@pytest.mark.parametrize("version, dash, ok", [
    (1, {}, True), ("1", {}, True), (1.9, {}, True), (True, {}, True), (1.0, {}, True),
    (2, {}, False), (None, {}, False), ("1.0", {}, False), ([], {}, False), (1, [], False), (1, None, False),
])
def test_validation(cg, version, dash, ok):
    snap = {"schema_version": version, "dashboard": dash, "extra": {"kept": True}}
    assert (cg.validate_snapshot(snap) is snap) is ok
    assert cg.validate_snapshot([snap]) is None and cg.validate_snapshot({"dashboard": {}}) is None


def test_values_json_cannot_write_are_refused_not_raised(cg):
    loop = {"schema_version": 1, "dashboard": {}}
    loop["dashboard"]["self"] = loop
    assert cg.validate_snapshot(loop) is None
    assert cg.validate_snapshot({"schema_version": 1, "dashboard": {"bad": "\ud800"}}) is None
    # what JSON cannot represent is written as its text
    stamped = {"schema_version": 1, "dashboard": {"at": datetime(2025, 3, 10, 1, 2)}}
    assert cg.validate_snapshot(stamped) is stamped


class Row:
    dashboard_snapshot_json = "{}"
    dashboard_reported_at = None


def test_store_and_load(cg, monkeypatch):
    now = datetime(2025, 3, 10, 12, 0)
    monkeypatch.setattr(cg, "utc_now_naive", lambda: now)
    row = Row()
    assert cg.store_branch_snapshot(row, {"schema_version": 2, "dashboard": {}}) is False
    assert (row.dashboard_snapshot_json, row.dashboard_reported_at) == ("{}", None)
    newer = {"schema_version": 1, "generated_at": "2025-03-10T14:00:00", "dashboard": {"اسم": "فرع", "n": 1.5},
             "added": [1]}
    older = {"schema_version": 1, "generated_at": "2025-03-09T14:00:00", "dashboard": {}}
    assert cg.store_branch_snapshot(row, newer) is True
    assert row.dashboard_snapshot_json == json.dumps(newer, ensure_ascii=False, separators=(",", ":"))
    assert "فرع" in row.dashboard_snapshot_json and row.dashboard_reported_at == now
    assert cg.load_branch_snapshot(row) == newer
    received = datetime(2025, 3, 11)
    assert cg.store_branch_snapshot(row, older, received_at=received) is True   # the last accepted one wins
    assert cg.load_branch_snapshot(row) == older and row.dashboard_reported_at == received


@pytest.mark.parametrize("stored", ["", None, "{not json", "[1, 2]", '{"schema_version": 1}', 5])
def test_load_of_unusable_texts(cg, stored):
    row = Row()
    row.dashboard_snapshot_json = stored
    assert cg.load_branch_snapshot(row) is None


def test_load_of_a_row_without_the_column(cg):
    assert cg.load_branch_snapshot(object()) is None
