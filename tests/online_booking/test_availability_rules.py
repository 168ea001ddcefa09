"""Slot rules: rule order, the booking window to the second, the grids of
several periods, and doctors that cannot be placed on a grid."""

from datetime import date, datetime, timedelta

import pytest

from app.online_booking import availability as av

MONDAY = date(2025, 3, 10)   # js weekday 1
RULES = {"lead_time_minutes": 60, "max_future_days": 14}


def on(hh, mm, ss=0, us=0, day=MONDAY):
    return datetime(day.year, day.month, day.day, hh, mm, ss, us)


def doctor(periods, duration=30, uid=5):
    user = type("U", (), {"id": uid})()
    return av.OnlineDoctor(user, None, duration, [{"weekday": w, "start": s, "end": e} for w, s, e in periods])


MORNING = doctor([(1, "09:00", "12:00")])
SPLIT = doctor([(1, "09:00", "10:00"), (1, "10:15", "12:00")])


@pytest.mark.parametrize("doc, start, now, expected", [
    (MORNING, on(11, 0), on(10, 0, 30), "outside_window"),         # earliest is 11:00:30
    (MORNING, on(11, 30), on(10, 0, 30), None),
    (MORNING, on(10, 0), on(9, 0), None),                           # exactly earliest
    (MORNING, on(10, 0, 0, 500000), on(1, 0), "not_on_grid"),
    (MORNING, on(10, 0, 5), on(11, 0), "not_on_grid"),              # before the window test
    (MORNING, on(9, 0), on(8, 0), None), (MORNING, on(9, 30), on(8, 0), None), (MORNING, on(11, 30), on(8, 0), None),
    (MORNING, on(9, 15), on(8, 0), "outside_schedule"), (MORNING, on(11, 45), on(8, 0), "outside_schedule"),
    (MORNING, on(12, 0), on(8, 0), "outside_schedule"),
    (SPLIT, on(10, 15), on(8, 0), None), (SPLIT, on(10, 45), on(8, 0), None),
    (SPLIT, on(10, 0), on(8, 0), "outside_schedule"), (SPLIT, on(9, 30), on(8, 0), None),
    (doctor([]), on(10, 0), on(8, 0), "outside_schedule"),
    (doctor([("1", "09:00", "12:00")]), on(9, 0), on(8, 0), None),   # weekday as text
    (doctor([(1, "09:00", "12:00")], duration=0), on(9, 0), on(8, 0), "outside_schedule"),
    (doctor([(1, "09:00", "12:00")], duration=-30), on(9, 30), on(8, 0), "outside_schedule"),
])
def test_rules(session, doc, start, now, expected):
    assert av.slot_rule_violation(session, RULES, doc, start, now) == expected


def test_horizon_to_the_minute(session):
    now = on(10, 0, day=MONDAY - timedelta(days=14))
    late = doctor([(1, "09:00", "12:00")], duration=1)
    assert av.slot_rule_violation(session, RULES, late, on(10, 0), now) is None
    assert av.slot_rule_violation(session, RULES, late, on(10, 1), now) == "outside_window"


def test_window_comes_before_closures(clinic, session):
    clinic.closed_weekdays("[1]")
    clinic.closure(MONDAY, 5)
    assert av.slot_rule_violation(session, RULES, MORNING, on(9, 0), on(1, 0, day=MONDAY - timedelta(days=30))) \
        == "outside_window"
    assert av.slot_rule_violation(session, RULES, MORNING, on(9, 0), on(8, 0)) == "clinic_weekly_closure"
    clinic.closed_weekdays("[]")
    assert av.slot_rule_violation(session, RULES, MORNING, on(9, 0), on(8, 0)) == "date_closed"
    assert av.slot_rule_violation(session, RULES, doctor(MORNING.periods and [(1, "09:00", "12:00")], uid=6),
                                  on(9, 0), on(8, 0)) is None


def test_clinic_wide_closure_closes_every_doctor(clinic, session):
    clinic.closure(MONDAY)
    assert av.slot_rule_violation(session, RULES, MORNING, on(9, 0), on(8, 0)) == "date_closed"


def test_now_taken_from_the_clinic_clock(session, monkeypatch):
    monkeypatch.setattr(av, "_now_local_naive", lambda: on(8, 59))
    assert av.slot_rule_violation(session, RULES, MORNING, on(9, 30)) == "outside_window"
    assert av.slot_rule_violation(session, RULES, MORNING, on(10, 0), None) is None


def test_window_keeps_seconds_and_reads_text_numbers():
    assert av._window(None, on(10, 7, 30, 5), {"lead_time_minutes": "60", "max_future_days": "2"}) == \
        (on(11, 7, 30, 5), on(10, 7, 30, 5, day=MONDAY + timedelta(days=2)))
    with pytest.raises(KeyError):
        av._window(None, on(10, 0), {"lead_time_minutes": 60})


def test_day_periods_in_schedule_order_unchecked():
    doc = doctor([(1, "13:00", "12:00"), (2, "bad", "bad"), ("1", "08:00", "08:00"), (1, "09:00", "11:00")])
    assert av._day_periods(doc, MONDAY) == [(780, 720), (480, 480), (540, 660)]
    assert av._day_periods(doc, datetime(2025, 3, 10, 23, 59)) == [(780, 720), (480, 480), (540, 660)]
    with pytest.raises(KeyError):
        av._day_periods(av.OnlineDoctor(None, None, 30, [{"start": "09:00"}]), MONDAY)
