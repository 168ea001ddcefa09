import inspect
import os
import random
import subprocess
import sys
from datetime import date, datetime, time, timedelta, timezone
from zoneinfo import ZoneInfo

import pytest

from app import clockkit

FORMATS = {
    clockkit.format_clinic_date: "%Y-%m-%d",
    clockkit.format_clinic_time: "%I:%M %p",
    clockkit.format_clinic_datetime: "%Y-%m-%d %I:%M %p",
}
FORMATTERS = list(FORMATS)


def _utc_naive_now():
    return datetime.now(timezone.utc).replace(tzinfo=None)


def test_utc_now_naive_is_naive_utc_with_microseconds():
    seen_micro = False
    for _ in range(50):
        before = _utc_naive_now()
        now = clockkit.utc_now_naive()
        after = _utc_naive_now()
        assert type(now) is datetime and now.tzinfo is None
        assert before <= now <= after
        seen_micro |= now.microsecond != 0
    assert seen_micro


def test_utc_now_naive_ignores_machine_zone():
    code = ("from datetime import datetime, timezone; from app import clockkit; "
            "b = datetime.now(timezone.utc).replace(tzinfo=None); n = clockkit.utc_now_naive(); "
            "a = datetime.now(timezone.utc).replace(tzinfo=None); print(b <= n <= a)")
    env = dict(os.environ, TZ="Pacific/Kiritimati", PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def _dates_around(tz):
    return datetime.now(tz).date().isoformat()


@pytest.mark.parametrize("tz_name", ["Africa/Cairo", "Pacific/Kiritimati", "Etc/GMT+12", "UTC"])
def test_today_local_iso_in_zone(tz_name):
    # +14 and -12 hours are never on the same date, so a zone that is ignored shows
    tz = ZoneInfo(tz_name)
    before = _dates_around(tz)
    got = clockkit.today_local_iso(tz_name)
    after = _dates_around(tz)
    assert got in (before, after)


@pytest.mark.parametrize("tz_name", ["Nowhere/Special", "", None, 5, "../../etc/passwd", "Africa/Cairo\x00"])
def test_today_local_iso_falls_back_to_utc(tz_name):
    before = _dates_around(timezone.utc)
    got = clockkit.today_local_iso(tz_name)
    assert got in (before, _dates_around(timezone.utc))


def test_today_local_iso_default_zone():
    tz = ZoneInfo("Africa/Cairo")
    before = _dates_around(tz)
    assert clockkit.today_local_iso() in (before, _dates_around(tz))
    assert clockkit.DEFAULT_APP_TIMEZONE == "Africa/Cairo"


UTC = timezone.utc


@pytest.mark.parametrize("value, tz_name, expected", [
    # naive values are clinic wall time, never converted
    (datetime(2024, 1, 1, 22, 30), "Africa/Cairo", ("2024-01-01", "10:30 PM")),
    (datetime(2024, 1, 1, 22, 30), "Pacific/Kiritimati", ("2024-01-01", "10:30 PM")),
    (datetime(2024, 1, 1, 22, 30), "UTC", ("2024-01-01", "10:30 PM")),
    (datetime(2024, 1, 1, 22, 30, tzinfo=UTC), "Africa/Cairo", ("2024-01-02", "12:30 AM")),
    (datetime(2024, 7, 1, 21, 30, tzinfo=UTC), "Africa/Cairo", ("2024-07-02", "12:30 AM")),  # summer time
    (datetime(2024, 1, 1, 1, 0, tzinfo=timezone(timedelta(hours=5))), "UTC", ("2023-12-31", "08:00 PM")),
    (datetime(2024, 1, 1, 0, 5), "Africa/Cairo", ("2024-01-01", "12:05 AM")),
    (datetime(2024, 1, 1, 12, 0), "Africa/Cairo", ("2024-01-01", "12:00 PM")),
    (datetime(2024, 1, 1, 13, 30), "Africa/Cairo", ("2024-01-01", "01:30 PM")),
    (datetime(2024, 3, 5, 11, 59, 59, 999999), "Africa/Cairo", ("2024-03-05", "11:59 AM")),
    (datetime(9999, 12, 31, 23, 59), "Africa/Cairo", ("9999-12-31", "11:59 PM")),
])
def test_formatters(value, tz_name, expected):
    day, clock = expected
    assert clockkit.format_clinic_date(value, tz_name) == day
    assert clockkit.format_clinic_time(value, tz_name) == clock
    assert clockkit.format_clinic_datetime(value, tz_name) == f"{day} {clock}"
    assert clockkit.format_clinic_datetime(value=value, tz_name=tz_name) == f"{day} {clock}"


@pytest.mark.parametrize("fmt", FORMATTERS)
@pytest.mark.parametrize("value, tz_name", [
    (None, "Africa/Cairo"),
    (date(2024, 1, 1), "Africa/Cairo"),
    ("2024-01-01T10:00:00", "Africa/Cairo"),
    (1704103200, "Africa/Cairo"),
    (datetime(2024, 1, 1, 10), "Nowhere/Special"),  # no conversion needed, still ""
    (datetime(2024, 1, 1, 10, tzinfo=UTC), "Nowhere/Special"),
    (datetime(2024, 1, 1, 10), None),
    (datetime(2024, 1, 1, 10), ""),
    # converting past the end of the calendar
    (datetime(9999, 12, 31, 23, 0, tzinfo=UTC), "Africa/Cairo"),
])
def test_formatters_answer_empty_text(fmt, value, tz_name):
    assert fmt(value, tz_name) == ""


def test_default_zone_and_signatures():
    aware = datetime(2024, 1, 1, 22, 30, tzinfo=UTC)
    assert clockkit.format_clinic_time(aware) == "12:30 AM"
    for fn in FORMATTERS + [clockkit._as_local_aware]:
        assert str(inspect.signature(fn)) == "(value, tz_name='Africa/Cairo')"
        with pytest.raises(TypeError):
            fn()
        with pytest.raises(TypeError):
            fn(aware, "UTC", 1)
        with pytest.raises(TypeError):
            fn(aware, zone="UTC")
    assert str(inspect.signature(clockkit.today_local_iso)) == "(tz_name='Africa/Cairo')"
    assert str(inspect.signature(clockkit.utc_now_naive)) == "()"
    with pytest.raises(TypeError):
        clockkit.utc_now_naive(1)


def test_as_local_aware():
    cairo = ZoneInfo("Africa/Cairo")
    naive = datetime(2024, 1, 1, 22, 30, 5, 7, fold=1)
    local = clockkit._as_local_aware(naive, "Africa/Cairo")
    assert local == naive.replace(tzinfo=cairo) and local.tzinfo is cairo and local.fold == 1
    aware = datetime(2024, 1, 1, 22, 30, tzinfo=UTC)
    assert clockkit._as_local_aware(aware).utcoffset() == timedelta(hours=2)
    with pytest.raises(Exception) as info:
        clockkit._as_local_aware(naive, "Nowhere/Special")
    assert isinstance(info.value, (KeyError, ValueError))
    with pytest.raises((TypeError, AttributeError)):
        clockkit._as_local_aware(date(2024, 1, 1))
    with pytest.raises((TypeError, AttributeError)):
        clockkit._as_local_aware(None)


def _python_rendition(value, tz_name, fmt):
    try:
        tz = ZoneInfo(tz_name)
        local = value.replace(tzinfo=tz) if getattr(value, "tzinfo", None) is None else value.astimezone(tz)
        return local.strftime(fmt)
    except Exception:  # noqa: BLE001
        return ""


class Stamp(datetime):
    pass


def test_formatters_agree_with_interpreter_on_random_values():
    rnd = random.Random(4)
    zones = ["Africa/Cairo", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu", "Europe/London", "UTC"]
    offsets = [UTC, timezone(timedelta(hours=-9, minutes=-30)), ZoneInfo("Europe/Berlin"), ZoneInfo("UTC"),
               ZoneInfo("Africa/Cairo")]
    values = [time(13, 5), time(0, 1, tzinfo=UTC), datetime(5, 1, 1, 13, 5), datetime(999, 7, 7, 0, 0),
              Stamp(2024, 4, 26, 0, 30), Stamp(2024, 10, 31, 23, 30, tzinfo=UTC)]
    for _ in range(6000):
        v = datetime(rnd.choice([rnd.randint(1, 9998), rnd.randint(1970, 2040)]), rnd.randint(1, 12),
                     rnd.randint(1, 28), rnd.randint(0, 23), rnd.randint(0, 59), rnd.randint(0, 59),
                     rnd.randint(0, 999999), fold=rnd.randint(0, 1))
        values.append(v if rnd.random() < 0.3 else v.replace(tzinfo=rnd.choice(offsets)))
    # around Cairo's and New York's switches to and from summer time
    for start in (datetime(2024, 4, 25, 20, tzinfo=UTC), datetime(2024, 10, 31, 19, tzinfo=UTC),
                  datetime(2023, 11, 5, 4, tzinfo=UTC), datetime(2024, 3, 10, 5, tzinfo=UTC)):
        values += [start + timedelta(minutes=15 * i) for i in range(24)]
        values += [(start + timedelta(minutes=15 * i)).replace(tzinfo=None, fold=f) for i in range(24)
                   for f in (0, 1)]
    for v in values:
        tz_name = rnd.choice(zones)
        for fn, fmt in FORMATS.items():
            assert fn(v, tz_name) == _python_rendition(v, tz_name, fmt), (v, tz_name, fmt)
