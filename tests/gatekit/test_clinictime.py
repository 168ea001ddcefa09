from datetime import date, datetime
from zoneinfo import ZoneInfo

import pytest
from fastapi import HTTPException

from app.models import SystemSetting


@pytest.fixture
def zone_row(session):
    def put(value):
        row = session.get(SystemSetting, "clinic.timezone")
        if row is None:
            row = SystemSetting(key="clinic.timezone")
        row.value = value
        session.add(row)
        session.commit()
    return put


@pytest.mark.parametrize("stored, app_tz, expected", [
    (None, None, "Africa/Cairo"),
    (None, "", "Africa/Cairo"),
    (None, "Europe/Berlin", "Europe/Berlin"),
    ("  Asia/Riyadh ", "Europe/Berlin", "Asia/Riyadh"),
    ("", "Europe/Berlin", "Europe/Berlin"),
    ("Mars/Olympus", None, "Mars/Olympus"),
])
def test_zone_name_with_session_and_without(gk, session, zone_row, monkeypatch, stored, app_tz, expected):
    import app.settings

    if app_tz is None:
        monkeypatch.delattr(app.settings.settings, "APP_TIMEZONE")
    else:
        monkeypatch.setattr(app.settings.settings, "APP_TIMEZONE", app_tz)
    if stored is not None:
        zone_row(stored)
    assert gk._clinic_timezone_name(session) == expected
    assert gk._TZ_CACHE["name"] is None  # the session path leaves the process cache alone
    assert gk._clinic_timezone_name() == expected
    assert gk._TZ_CACHE["name"] == expected


def test_unknown_zone_falls_back_to_utc(gk, session, zone_row):
    zone_row("Mars/Olympus")
    assert gk._app_tz(session) == ZoneInfo("UTC")
    zone_row("Asia/Riyadh")
    gk.invalidate_setting_cache("clinic.timezone")
    assert gk._app_tz(session) == ZoneInfo("Asia/Riyadh")


def test_process_cache_lives_15_seconds(gk, session, zone_row, monkeypatch):
    import app.db

    zone_row("Asia/Riyadh")
    opened = []
    real_session = gk.Session

    def counting(engine):
        opened.append(engine)
        return real_session(engine)

    monkeypatch.setattr(gk, "Session", counting)
    now = [1000.0]
    monkeypatch.setattr(gk.time, "time", lambda: now[0])
    assert gk._clinic_timezone_name() == "Asia/Riyadh"
    assert opened == [app.db.engine] and gk._TZ_CACHE == {"name": "Asia/Riyadh", "ts": 1000.0}
    now[0] = 1014.9
    assert gk._clinic_timezone_name() == "Asia/Riyadh" and len(opened) == 1
    now[0] = 1015.0
    assert gk._clinic_timezone_name() == "Asia/Riyadh" and len(opened) == 2
    assert gk._TZ_CACHE["ts"] == 1015.0


def test_unreachable_database_caches_fallback(gk, monkeypatch):
    import app.db

    calls = []

    class Broken:
        def __init__(self, engine):
            calls.append(engine)
            raise RuntimeError("no database")

    monkeypatch.setattr(gk, "Session", Broken)
    assert gk._clinic_timezone_name() == "Africa/Cairo"
    assert gk._clinic_timezone_name() == "Africa/Cairo"
    assert len(calls) == 1
    assert gk._TZ_CACHE["name"] == "Africa/Cairo"


def test_failing_session_read_retries_without_session(gk, zone_row, session, monkeypatch):
    zone_row("Asia/Riyadh")

    class BadSession:
        def get(self, *a):
            raise RuntimeError("broken")

    assert gk._clinic_timezone_name(BadSession()) == "Asia/Riyadh"
    assert gk._TZ_CACHE["name"] == "Asia/Riyadh"


@pytest.fixture
def cairo(monkeypatch, gk):
    monkeypatch.setitem(gk._TZ_CACHE, "name", "Africa/Cairo")
    monkeypatch.setitem(gk._TZ_CACHE, "ts", 1e18)


@pytest.mark.parametrize("text, expected", [
    ("2024-01-15", datetime(2024, 1, 15)),
    ("2024-01-15T08:00:00Z", datetime(2024, 1, 15, 10, 0)),
    ("2024-01-15T10:00", datetime(2024, 1, 15, 10, 0)),
    ("2024-01-15 10:00:05.25", datetime(2024, 1, 15, 10, 0, 5, 250000)),
    ("2024-07-01T12:00+03:00", datetime(2024, 7, 1, 12, 0)),
])
def test_parse_iso_local(gk, cairo, text, expected):
    assert gk._parse_iso_local(text) == expected


@pytest.mark.parametrize("text", ["", "   ", None, " 2024-01-15", "2024", "2024-01", "2024-13-01", "+2024-01-15"])
def test_parse_iso_local_refuses(gk, cairo, text):
    with pytest.raises(HTTPException) as err:
        gk._parse_iso_local(text)
    assert (err.value.status_code, err.value.detail) == (400, "Invalid datetime")


@pytest.mark.parametrize("start, end, expected", [
    ("2024-01-01", "2024-01-31", (datetime(2024, 1, 1), datetime(2024, 2, 1))),
    ("2024-01-01", "2024-01-31T18:00", (datetime(2024, 1, 1), datetime(2024, 1, 31, 18))),
    ("2024-01-01", "2024-01-31 18:00", (datetime(2024, 1, 1), datetime(2024, 2, 1, 18))),
])
def test_date_range(gk, cairo, start, end, expected):
    assert gk._date_range_start_end(start, end) == expected


def test_date_range_reports_from_date_first(gk, cairo):
    with pytest.raises(HTTPException):
        gk._date_range_start_end("bad", "")


def test_utc_conversions(gk, cairo):
    assert gk._date_range_start_end_utc("2024-01-15", "2024-01-15") == (datetime(2024, 1, 14, 22), datetime(2024, 1, 15, 22))
    # an attached zone is replaced, not converted
    assert gk._to_utc_naive(datetime(2024, 1, 15, 12, tzinfo=ZoneInfo("Asia/Tokyo"))) == datetime(2024, 1, 15, 10)
    assert gk._utc_naive_to_local_naive(datetime(2024, 7, 1, 9)) == datetime(2024, 7, 1, 12)
    for odd in ("not a date", 5, date(2024, 1, 1)):
        assert gk._to_utc_naive(odd) is odd
        assert gk._utc_naive_to_local_naive(odd) is odd
    now = gk._now_local_naive()
    assert now.tzinfo is None


@pytest.mark.parametrize("value, expected", [
    ("2024-2-5", "2024-2-5"), ("  2024-02-05 ", "2024-02-05"), ("2024-02-29", "2024-02-29"),
])
def test_validate_iso_date_ok(gk, value, expected):
    assert gk.validate_iso_date(value) == expected


@pytest.mark.parametrize("value", ["2024-02-30", "2023-02-29", None, "", "2024-13-01", "24-01-01", "2024-001-01",
                                   "2024/01/01", "2024-01-01T00:00", "٢٠٢٤-01-01"])
def test_validate_iso_date_refuses(gk, value):
    with pytest.raises(HTTPException) as err:
        gk.validate_iso_date(value)
    assert (err.value.status_code, err.value.detail) == (400, "التاريخ يجب أن يكون بصيغة YYYY-MM-DD")
    with pytest.raises(HTTPException) as err:
        gk.validate_iso_date(value, "من")
    assert err.value.detail == "من يجب أن يكون بصيغة YYYY-MM-DD"


@pytest.mark.parametrize("start, end", [("2024-05-01", "2024-05-01"), ("2024-2-5", "2024-10-01"), ("2024-9-30", "2024-10-1")])
def test_validate_date_range_passes(gk, start, end):
    assert gk.validate_date_range(start, end) == (start, end)


@pytest.mark.parametrize("start, end", [("2024-05-02", "2024-05-01"), ("2024-10-01", "2024-2-5")])
def test_validate_date_range_order(gk, start, end):
    with pytest.raises(HTTPException) as err:
        gk.validate_date_range(start, end)
    assert (err.value.status_code, err.value.detail) == (400, "تاريخ البداية يجب أن يكون قبل تاريخ النهاية")


def test_validate_date_range_labels(gk):
    with pytest.raises(HTTPException) as err:
        gk.validate_date_range("2024-01-01", "x")
    assert err.value.detail == "إلى تاريخ يجب أن يكون بصيغة YYYY-MM-DD"


def test_sessionless_read_uses_a_rebound_engine(gk, tmp_path, monkeypatch):
    from sqlmodel import Session, SQLModel

    import app.db

    other = app.db.create_engine_for_url(f"sqlite:///{tmp_path / 'other.db'}")
    SQLModel.metadata.create_all(other)
    with Session(other) as s:
        s.add(SystemSetting(key="clinic.timezone", value="Asia/Tokyo"))
        s.commit()
    monkeypatch.setattr(gk, "engine", other)
    assert gk._clinic_timezone_name() == "Asia/Tokyo"
    other.dispose()
