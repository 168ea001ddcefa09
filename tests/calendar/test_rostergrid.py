"""Closed weekdays of the clinic calendar."""

import inspect
from datetime import date, datetime, timedelta

import pytest

from app.models import SystemSetting
from app.services import rostergrid

KEY = "appointments.closed_weekdays"
MONDAY = date(2024, 6, 3)


def store(session, value):
    row = session.get(SystemSetting, KEY)
    if row is None:
        row = SystemSetting(key=KEY)
    row.value = value
    session.add(row)
    session.commit()


def test_signatures():
    sig = {name: str(inspect.signature(getattr(rostergrid, name)))
           for name in ("closed_weekdays", "js_weekday", "is_clinic_closed")}
    assert sig == {"closed_weekdays": "(session)", "js_weekday": "(value)", "is_clinic_closed": "(session, value)"}


@pytest.mark.parametrize("raw, expected", [
    (None, set()),
    ("", set()),
    ("[]", set()),
    ("[5, 6]", {5, 6}),
    ("5,6", {5, 6}),
    ("5 , 6", {5, 6}),
    (' ["0", "6"] ', {0, 6}),
    ("[1, 1, 2]", {1, 2}),
    ("[7, -1, 3]", {3}),
    ("5", set()),
    ("5,", {5}),
    ('"5"', set()),
    ('{"5": 5}', set()),
    ("true", set()),
    ("[1.9, true, false]", {1, 0}),
    ("[6.9, -0.5]", {6, 0}),
    ("[NaN, Infinity, -Infinity, 2]", {2}),
    ("[null, [1], {}]", set()),
    ("1,x,3", {1, 3}),
    ("1,,3", {1, 3}),
    ("[1,2", {2}),
    ('["\u0665"]', {5}),
    ('[" +3 ", "0_4", "3.0", "", "[5", "1__2"]', {3, 4}),
    ("[100000000000000000000000, 4]", {4}),
], ids=repr)
def test_closed_weekdays_forms(session, raw, expected):
    if raw is not None:
        store(session, raw)
    got = rostergrid.closed_weekdays(session)
    assert isinstance(got, set) and got == expected
    assert all(type(day) is int for day in got)


def test_null_value_and_every_call_reads_afresh(session):
    store(session, None)
    assert rostergrid.closed_weekdays(session) == set()
    store(session, "[5]")
    assert rostergrid.closed_weekdays(session) == {5}
    store(session, "[6]")
    assert rostergrid.closed_weekdays(session) == {6}


def test_reads_through_the_toolkit_setting_reader(monkeypatch):
    seen = []
    monkeypatch.setattr(rostergrid, "get_setting", lambda *args: seen.append(args) or "2,4")
    assert rostergrid.closed_weekdays("S") == {2, 4}
    assert rostergrid.is_clinic_closed("S", MONDAY + timedelta(days=1)) is True
    assert seen == [("S", KEY, "[]")] * 2


@pytest.mark.parametrize("offset, expected", [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 6), (6, 0)])
def test_js_weekday(offset, expected):
    day = MONDAY + timedelta(days=offset)
    assert rostergrid.js_weekday(day) == expected
    # a date-time counts with its own calendar date, late evening included
    assert rostergrid.js_weekday(datetime.combine(day, datetime.max.time())) == expected


def test_js_weekday_over_the_calendar():
    start = date(1, 1, 1)
    for step in range(0, 3_652_000, 997):
        day = start + timedelta(days=step)
        assert rostergrid.js_weekday(day) == day.isoweekday() % 7, day


@pytest.mark.parametrize("value", ["2024-06-03", 20240603, None])
def test_non_dates_fail_before_any_database_access(value):
    class NoDatabase:
        def __getattr__(self, name):
            raise AssertionError(f"session used: {name}")

    with pytest.raises(TypeError):
        rostergrid.js_weekday(value)
    with pytest.raises(TypeError):
        rostergrid.is_clinic_closed(NoDatabase(), value)


def test_is_clinic_closed(session):
    store(session, "[0]")
    week = [MONDAY + timedelta(days=i) for i in range(14)]
    assert [rostergrid.is_clinic_closed(session, d) for d in week] == [d.isoweekday() == 7 for d in week]
    assert rostergrid.is_clinic_closed(session, datetime(2024, 6, 9, 23, 30)) is True
    store(session, "garbage")
    assert not any(rostergrid.is_clinic_closed(session, d) for d in week)


def test_database_errors_reach_the_caller():
    class Broken:
        def get(self, *args):
            raise RuntimeError("db down")

    with pytest.raises(RuntimeError, match="db down"):
        rostergrid.closed_weekdays(Broken())
