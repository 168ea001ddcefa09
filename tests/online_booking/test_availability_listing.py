"""The free-slot listing: modes, the day range, grids per period, the window
to the second, busy times, closures and the any-doctor merge."""

from datetime import date, datetime, timedelta

import pytest

from app.online_booking import availability as av

MONDAY = date(2025, 3, 10)   # js weekday 1
EVERY_DAY = [(w, "09:00", "10:00") for w in range(7)]


def on(hh, mm, ss=0, day=MONDAY):
    return datetime(day.year, day.month, day.day, hh, mm, ss)


NOW = on(7, 0)


def listing(session, **kw):
    kw.setdefault("now", NOW)
    return av.list_slots(session, **kw)


def starts(result, day=MONDAY):
    for entry in result["days"]:
        if entry["date"] == day.isoformat():
            return [(t["start"], t["end"]) for t in entry["times"]]
    return []


@pytest.mark.parametrize("days, span", [(None, 1), (0, 1), (30, 14), (-3, 1), (3, 3), ("2", 2)])
def test_days_clamped(clinic, session, days, span):
    clinic.doctor(1, periods=EVERY_DAY)
    result = listing(session, days=days)
    assert [d["date"] for d in result["days"]] == [(MONDAY + timedelta(days=i)).isoformat() for i in range(span)]


def test_days_default_seven_and_result_layout(clinic, session):
    clinic.doctor(1, "p1", periods=EVERY_DAY, duration=30)
    result = listing(session, doctor_public_id="p1")
    assert list(result) == ["doctor", "days"] and result["doctor"] == "p1"
    assert len(result["days"]) == 7
    assert result["days"][0] == {"date": "2025-03-10", "times": [{"start": "09:00", "end": "09:30"},
                                                                {"start": "09:30", "end": "10:00"}]}
    assert list(result["days"][0]) == ["date", "times"] and list(result["days"][0]["times"][0]) == ["start", "end"]


def test_range_bounds(clinic, session):
    clinic.doctor(1, periods=EVERY_DAY)
    clinic.rules(max_future_days=3)
    assert listing(session, date_from=MONDAY - timedelta(days=5), days=1)["days"][0]["date"] == "2025-03-10"
    assert listing(session, date_from=MONDAY + timedelta(days=4)) == {"doctor": "any", "days": []}
    # the last day keeps starts up to the same clock time as now
    assert starts(listing(session, date_from=MONDAY + timedelta(days=3), now=on(9, 30)),
                  MONDAY + timedelta(days=3)) == [("09:00", "09:30"), ("09:30", "10:00")]
    assert starts(listing(session, date_from=MONDAY + timedelta(days=3), now=on(9, 29)),
                  MONDAY + timedelta(days=3)) == [("09:00", "09:30")]


@pytest.mark.parametrize("enabled, doctors, expected", [
    (False, 0, {"doctor": "any", "days": [], "error": "doctor_required"}),
    (False, 2, {"doctor": "any", "days": [], "error": "doctor_required"}),
    (True, 0, {"doctor": "any", "days": []}),
])
def test_any_doctor_refusals(clinic, session, enabled, doctors, expected):
    clinic.rules(any_doctor_enabled=enabled)
    for uid in range(1, doctors + 1):
        clinic.doctor(uid, periods=EVERY_DAY)
    for wanted in ("", "any"):
        assert listing(session, doctor_public_id=wanted) == expected


def test_single_online_doctor_serves_any_even_when_disabled(clinic, session):
    clinic.rules(any_doctor_enabled=False)
    clinic.doctor(1, periods=EVERY_DAY)
    result = listing(session, days=1)
    assert result["doctor"] == "any" and "error" not in result and starts(result)


@pytest.mark.parametrize("wanted", ["ANY", " any", "nobody", None])
def test_unknown_doctor_echoes_the_text(clinic, session, wanted):
    clinic.doctor(1, "p1", periods=EVERY_DAY)
    assert listing(session, doctor_public_id=wanted) == {"doctor": wanted, "days": [], "error": "unknown_doctor"}


def test_known_doctor_answered_with_the_stored_id(clinic, session):
    clinic.doctor(1, "p1", periods=EVERY_DAY)
    assert listing(session, doctor_public_id="  p1 ", days=1)["doctor"] == "p1"


def test_grid_per_period_and_duration(clinic, session):
    clinic.doctor(1, "a", periods=[(1, "09:00", "10:00")], duration=25)
    clinic.doctor(2, "b", periods=[(1, "09:00", "12:00"), (1, "13:10", "15:00")], duration=30)
    assert starts(listing(session, doctor_public_id="a", days=1)) == [("09:00", "09:25"), ("09:25", "09:50")]
    afternoon = [s for s in starts(listing(session, doctor_public_id="b", days=1)) if s[0] >= "13"]
    assert afternoon == [("13:10", "13:40"), ("13:40", "14:10"), ("14:10", "14:40")]


@pytest.mark.parametrize("busy, left", [
    ((9, 25, 9, 50), ["09:00"]), ((9, 0, 9, 25), ["09:25"]), ((9, 49, 10, 10), ["09:00"]),
    ((8, 0, 9, 1), ["09:25"]), ((9, 50, 11, 0), ["09:00", "09:25"]),
])
def test_busy_appointments(clinic, session, busy, left):
    clinic.doctor(1, "a", periods=[(1, "09:00", "10:00")], duration=25)
    h1, m1, h2, m2 = busy
    clinic.appointment(1, on(h1, m1), on(h2, m2))
    clinic.appointment(1, on(9, 0), on(10, 0), status="Cancelled")
    assert [s for s, _ in starts(listing(session, doctor_public_id="a", days=1))] == left


def test_excluded_appointment_frees_its_time(clinic, session):
    clinic.doctor(1, "a", periods=[(1, "11:00", "12:00")], duration=30)
    own = clinic.appointment(1, on(11, 0), on(11, 30))
    assert starts(listing(session, doctor_public_id="a", days=1)) == [("11:30", "12:00")]
    assert starts(listing(session, doctor_public_id="a", days=1, exclude_appointment_id=own.id))[0] == ("11:00", "11:30")


@pytest.mark.parametrize("now, first", [
    (on(10, 7), "11:10"), (on(10, 0), "11:00"), (on(10, 0, 30), "11:10"), (on(10, 7, 30), "11:10"),
])
def test_lead_time_to_the_second(clinic, session, now, first):
    clinic.doctor(1, periods=[(1, "09:00", "13:00")], duration=10)
    clinic.rules(lead_time_minutes=60)
    assert starts(listing(session, now=now, days=1))[0][0] == first


def test_lead_time_past_midnight_starts_tomorrow(clinic, session):
    clinic.doctor(1, periods=EVERY_DAY)
    result = listing(session, now=on(23, 30), days=2)
    assert [d["date"] for d in result["days"]] == ["2025-03-11", "2025-03-12"]


def test_closures(clinic, session):
    clinic.doctor(1, "a", periods=EVERY_DAY, duration=60)
    clinic.doctor(2, "b", periods=[(w, "09:30", "10:30") for w in range(7)], duration=60)
    clinic.closed_weekdays("[2]")                   # Tuesdays
    clinic.closure(MONDAY, 1)
    clinic.closure(MONDAY + timedelta(days=2))      # the whole clinic on Wednesday
    result = listing(session, days=4)
    assert [d["date"] for d in result["days"]] == ["2025-03-10", "2025-03-13"]
    assert starts(result) == [("09:30", "10:30")]
    assert starts(result, MONDAY + timedelta(days=3)) == [("09:00", "10:00"), ("09:30", "10:30")]


def test_any_doctor_merge_keeps_the_first_doctor_end(clinic, session):
    clinic.doctor(1, periods=[(1, "10:00", "11:00")], duration=45, sort_order=1)
    clinic.doctor(2, periods=[(1, "10:00", "11:00")], duration=30, sort_order=2)
    clinic.doctor(3, periods=[(1, "09:15", "10:00")], duration=30, sort_order=3)
    assert starts(listing(session, days=1)) == [("09:15", "09:45"), ("10:00", "10:45"), ("10:30", "11:00")]
    clinic.appointment(1, on(10, 0), on(10, 45))
    assert starts(listing(session, days=1)) == [("09:15", "09:45"), ("10:00", "10:30"), ("10:30", "11:00")]


def test_one_busy_query_per_listing(clinic, session, engine, statements):
    for uid in (1, 2, 3):
        clinic.doctor(uid, periods=EVERY_DAY)
    with statements(engine, "SELECT") as seen:
        listing(session, days=5)
    assert sum(s.count("FROM appointment") for s in seen) == 1


@pytest.mark.timeout(20)
def test_doctor_without_a_grid_never_loops(clinic, session, monkeypatch):
    periods = [{"weekday": w, "start": s, "end": e} for w, s, e in EVERY_DAY]
    weird = av.OnlineDoctor(clinic.user(1), None, 0, periods)
    fine = av.OnlineDoctor(clinic.user(2), None, 30, periods)
    monkeypatch.setattr(av, "online_doctors", lambda s: [weird, fine])
    assert starts(listing(session, days=1)) == [("09:00", "09:30"), ("09:30", "10:00")]
    assert av.slot_rule_violation(session, {"lead_time_minutes": 0, "max_future_days": 1}, weird, on(9, 30),
                                  NOW) == "outside_schedule"


def test_reads_nothing_but_writes_nothing(clinic, session):
    clinic.doctor(1, periods=EVERY_DAY)
    listing(session)
    assert not session.new and not session.dirty


def test_clock_is_read_when_now_is_absent(clinic, session, monkeypatch):
    clinic.doctor(1, periods=EVERY_DAY)
    monkeypatch.setattr(av, "_now_local_naive", lambda: on(9, 0, day=MONDAY - timedelta(days=1)))
    clinic.rules(lead_time_minutes=0)
    result = av.list_slots(session, days=1)
    assert result["days"][0]["date"] == "2025-03-09"


LAST_DAY = date(9999, 12, 31)


@pytest.mark.parametrize("kw, days", [
    ({"date_from": date(9999, 12, 30)}, []),                     # beyond the window: nothing to list
    ({"now": datetime(9999, 12, 30, 7, 0), "days": 14}, ["9999-12-30", "9999-12-31"]),
    ({"now": datetime.max}, []),
])
def test_listing_at_the_calendar_end(clinic, session, kw, days):
    clinic.doctor(7, "doc7", periods=[(w, "09:00", "10:00") for w in range(7)] + [(5, "23:00", "24:00")])
    result = listing(session, doctor_public_id="doc7", **kw)
    assert "error" not in result and [d["date"] for d in result["days"]] == days
    if days:
        # 9999-12-31 is a Friday: its last slot would end past the calendar
        assert starts(result, LAST_DAY) == [("09:00", "09:30"), ("09:30", "10:00"), ("23:00", "23:30")]
        assert av.slot_rule_violation(session, {"lead_time_minutes": 60, "max_future_days": 30},
                                      av.online_doctors(session)[0], on(23, 30, day=LAST_DAY),
                                      kw["now"]) == "outside_window"
