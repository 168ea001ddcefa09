"""Doctors offered online, their display order and lookup, and the slot text."""

from datetime import datetime

import pytest

from app.online_booking import availability as av


@pytest.mark.parametrize("value, expected", [
    (" 2025-03-09T14:30 ", datetime(2025, 3, 9, 14, 30)),
    ("2025-03-09t14:30", datetime(2025, 3, 9, 14, 30)),
    ("2025-03- 9T14:30", datetime(2025, 3, 9, 14, 30)),   # blank-padded day
    ("2025-03-09T14:30:00", None),                        # 19 characters
    ("2025-3-9T14:30", None),                             # 14 characters
    ("2025-02-30T10:00", None), ("2025-03-09T24:00", None), ("2025-13-09T10:00", None),
    ("2025-03-09T10:60", None), ("2025-03-09 10:00", None), ("2025-03-09T1:300", None),
    (None, None), ("", None), (0, None), (False, None), ([], None), (20250309, None),
])
def test_parse_slot_start(value, expected):
    assert av.parse_slot_start(value) == expected


def test_format_slot_drops_seconds():
    assert av.format_slot(datetime(2025, 3, 9, 14, 30, 45, 999999)) == "2025-03-09T14:30"
    assert av.SLOT_FORMAT == "%Y-%m-%dT%H:%M"
    for bad in (None, "2025-03-09T14:30"):
        with pytest.raises(AttributeError):
            av.format_slot(bad)


def test_record_fields_and_properties(clinic):
    user = clinic.user(4, full_name="  Mona  ", username="mona")
    row = type("Row", (), {"public_id": " p4 ", "display_name": None})()
    d = av.OnlineDoctor(user, row, 30)
    assert (d.user_id, d.public_id, d.periods) == (4, " p4 ", [])
    assert av.OnlineDoctor(user, row, 30).periods is not d.periods
    assert d.display_name == "Mona"
    row.display_name = "   "
    assert d.display_name == "   "
    row.display_name, user.full_name = "", None
    assert d.display_name == "mona"
    user.username = None
    assert d.display_name == ""


def listed(session):
    return [(d.user_id, d.duration) for d in av.online_doctors(session)]


def test_who_is_listed_and_their_slot_length(clinic, session):
    clinic.slot_minutes(25)
    clinic.doctor(1)
    clinic.doctor(2, duration=0)
    clinic.doctor(3, duration=20)
    clinic.doctor(4, is_active=False)
    clinic.doctor(5, is_deleted=True)
    clinic.doctor(6, clinical=False)
    clinic.doctor(7, visible=False)
    assert listed(session) == [(1, 25), (2, 25), (3, 20)]


def test_doctor_without_a_positive_slot_length_is_left_out(clinic, session):
    clinic.slot_minutes(0)
    clinic.doctor(1)
    clinic.doctor(2, duration=-15)
    clinic.doctor(3, duration=15)
    assert listed(session) == [(3, 15)]


def test_periods_come_from_the_schedule(clinic, session):
    clinic.doctor(1, periods=[(2, "09:00", "12:00"), (1, "13:00", "14:00")])
    (d,) = av.online_doctors(session)
    assert d.periods == [{"weekday": 2, "start": "09:00", "end": "12:00"},
                         {"weekday": 1, "start": "13:00", "end": "14:00"}]


def test_display_order(clinic, session):
    clinic.doctor(9, sort_order=1, display_name="Alpha")
    clinic.doctor(8, sort_order=None, display_name="zed")
    clinic.doctor(7, sort_order=0, display_name="ZED")
    clinic.doctor(6, sort_order=0, display_name="Émile")
    clinic.doctor(5, sort_order=0, display_name="bob")
    clinic.doctor(4, sort_order=-1, display_name="Zulu")
    order = [d.user_id for d in av.online_doctors(session)]
    assert order == [4, 5, 7, 8, 6, 9]


def test_clinic_hours_read_once_even_for_nobody(clinic, session, monkeypatch):
    calls = []
    monkeypatch.setattr(av.rules, "clinic_hours", lambda s: calls.append(s) or {"slot_minutes": "30"})
    assert av.online_doctors(session) == []
    assert calls == [session]


def test_lists_in_fixed_query_count(clinic, session, engine, statements):
    for uid in range(1, 6):
        clinic.doctor(uid)
    with statements(engine, "SELECT") as seen:
        av.online_doctors(session)
    # clinic hours, the foundation-admin checks and roles per user, one doctor-row query, one schedule per doctor
    assert sum("online_booking_doctor" in s for s in seen) == 1
    assert sum("online_booking_schedule" in s for s in seen) == 5


@pytest.mark.parametrize("wanted, found", [
    (" abc ", "abc"), ("abc", "abc"), ("ABC", None), ("", None), (None, None), ("  ", None), ("x", "x"),
])
def test_find_online_doctor(wanted, found):
    class D:
        def __init__(self, public_id):
            self.public_id = public_id

    doctors = [D(""), D("abc"), D(" x"), D("x"), D("abc")]
    hit = av.find_online_doctor(doctors, wanted)
    assert (hit.public_id if hit else None) == found
    if found == "abc":
        assert hit is doctors[1]
