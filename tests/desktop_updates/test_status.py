import json
from datetime import datetime, timedelta, timezone

import pytest

from app.models import SystemSetting
from app.services import patchcourier as pc

from ..settings_rows import put_setting

UTC = timezone.utc
SUCCESS = {"last_attempt_at": "2025-03-01T08:00:00Z", "latest_version": "1.5.0", "update_available": True,
           "download_url": "https://d/q.exe", "filename": "q.exe", "source": "website-download-link",
           "checked_current_version": "1.4.0", "verified_release": False,
           "last_success_at": "2025-03-01T08:00:00Z", "last_error_code": None}


def store(session, state):
    put_setting(session, pc.STATE_KEY, state if isinstance(state, str) else json.dumps(state), commit=True)


def test_no_row(session):
    assert pc.get_update_status(session) == {
        "ok": True, "enabled": True, "edition": "pro", "current_version": "1.4.0", "latest_version": None,
        "update_available": False, "download_url": None, "filename": None, "last_success_at": None,
        "last_attempt_at": None, "next_check_at": None, "interval_days": 7, "retry_hours": 6,
        "last_error_code": None, "source": "website-download-link", "verified_release": False,
        "automatic_install": False}
    assert pc._base_status() == pc._base_status({}) == pc.get_update_status(session)


@pytest.mark.parametrize("value", ["", "not json", "[1, 2]", "null"])
def test_bad_stored_value(session, value):
    store(session, value)
    assert pc._load_state(session) == {}


def test_current_and_stale_results(session, update_settings, monkeypatch):
    store(session, {**SUCCESS, "last_error_code": "release_http_500"})
    monkeypatch.setattr(update_settings, "APP_VERSION", "  1.4.0 ")
    got = pc.get_update_status(session)
    assert (got["latest_version"], got["update_available"], got["next_check_at"]) == ("1.5.0", True,
                                                                                      "2025-03-08T08:00:00Z")
    monkeypatch.setattr(update_settings, "APP_VERSION", "1.4.1")
    got = pc.get_update_status(session)
    assert (got["latest_version"], got["update_available"], got["next_check_at"], got["download_url"]) == (
        None, False, None, None)
    assert (got["last_attempt_at"], got["last_error_code"]) == ("2025-03-01T08:00:00Z", "release_http_500")
    now = datetime(2025, 3, 2, tzinfo=UTC)
    assert pc._not_due(pc._load_state(session), now=now) is False
    monkeypatch.setattr(update_settings, "APP_VERSION", "1.4.0")
    assert pc._not_due(pc._load_state(session), now=now) is True
    other = {**SUCCESS, "source": "mirror"}
    assert pc._base_status(other)["latest_version"] is None and pc._not_due(other, now=now) is False


@pytest.mark.parametrize("days, hours, expected", [(0, 0, (1, 1)), (-3, 2, (1, 2)), ("9", 6, (9, 6))])
def test_interval_floor(update_settings, monkeypatch, days, hours, expected):
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_INTERVAL_DAYS", days)
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_RETRY_HOURS", hours)
    got = pc._base_status()
    assert (got["interval_days"], got["retry_hours"]) == expected


def test_interval_not_a_number(update_settings, monkeypatch):
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_INTERVAL_DAYS", "weekly")
    with pytest.raises(ValueError):
        pc._base_status()


def at(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00"))


@pytest.mark.parametrize("state, now, waits", [
    (SUCCESS, "2025-03-08T07:59:59Z", True),
    (SUCCESS, "2025-03-08T08:00:00Z", False),
    ({**SUCCESS, "last_attempt_at": "2025-03-10T10:00:00Z", "last_error_code": "x"}, "2025-03-10T15:59:59Z", True),
    ({**SUCCESS, "last_attempt_at": "2025-03-10T10:00:00Z", "last_error_code": "x"}, "2025-03-10T16:00:00Z", False),
    ({**SUCCESS, "last_attempt_at": "2025-03-10T10:00:00Z", "last_error_code": None}, "2025-03-10T11:00:00Z", False),
    ({"last_attempt_at": "2025-03-10T10:00:00Z", "last_error_code": "x"}, "2025-03-10T10:00:01Z", False),
    ({**SUCCESS, "last_success_at": "no date"}, "2025-03-02T00:00:00Z", False),
    ({}, "2025-03-02T00:00:00Z", False),
])
def test_due_rule(state, now, waits):
    assert pc._not_due(state, now=at(now)) is waits


def test_time_stamps():
    base = datetime(2025, 3, 1, 8, 0, tzinfo=UTC)
    assert pc._iso(base) == "2025-03-01T08:00:00Z"
    assert pc._iso(base + timedelta(milliseconds=250)) == "2025-03-01T08:00:00.250000Z"
    assert pc._iso(datetime(2025, 3, 1, 10, 0, tzinfo=timezone(timedelta(hours=2)))) == "2025-03-01T08:00:00Z"
    assert pc._iso(None) is None
    assert pc._parse_iso("2025-03-01T08:00:00+02:00") == datetime(2025, 3, 1, 6, 0, tzinfo=UTC)
    assert pc._parse_iso(" 2025-03-01T08:00:00Z ") == base
    for bad in ("no date", "", None, 0, "2025-13-01T00:00:00Z"):
        assert pc._parse_iso(bad) is None
    naive = datetime(2025, 3, 1, 8, 0)
    assert pc._parse_iso("2025-03-01T08:00:00") == naive.astimezone(UTC)  # a naive time is local time
    assert pc._utcnow().tzinfo is UTC


def test_edition_and_enterprise_version(update_settings, monkeypatch):
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_ENTERPRISE_VERSION", "  v57 ")
    assert pc._enterprise_version() is None
    monkeypatch.setattr(update_settings, "QUORVEL_PRODUCT_VARIANT", "Enterprise")
    assert pc._edition() == "enterprise" and pc._enterprise_version() == "V57"
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_ENTERPRISE_VERSION", None)
    assert pc._enterprise_version() is None
    monkeypatch.setattr(update_settings, "QUORVEL_PRODUCT_VARIANT", "KIOSK")
    got = pc._base_status()
    assert (got["edition"], got["enabled"]) == ("unsupported", False)


@pytest.mark.parametrize("raw, expected", [
    ("", {}), (None, {}), ("  {}  ", {}),
    ('{"k1": " pub ", " ": "x", "k2": "  ", "k3": 7}', {"k1": " pub ", "k3": "7"}),
])
def test_keyring(update_settings, monkeypatch, raw, expected):
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_TRUSTED_PUBLIC_KEYS_JSON", raw)
    assert pc._trusted_update_keys() == expected


@pytest.mark.parametrize("raw, chained", [("[1]", False), ("{broken", True)])
def test_keyring_refused(update_settings, monkeypatch, raw, chained):
    from app.services.desktop_update_contract import DesktopUpdateContractError
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_TRUSTED_PUBLIC_KEYS_JSON", raw)
    with pytest.raises(DesktopUpdateContractError) as info:
        pc._trusted_update_keys()
    assert str(info.value) == "invalid_update_keyring"
    assert (info.value.__cause__ is not None) is chained


def test_base_status_copies(update_settings):
    state = {"last_attempt_at": "x", "extra": [1]}
    before = json.dumps(state)
    pc._base_status(state)
    assert json.dumps(state) == before


def test_save_state(session, make_session):
    pc._save_state(session, {"b": "é", "a": 1})
    with make_session() as other:
        row = other.get(SystemSetting, pc.STATE_KEY)
        assert row.value == '{"b":"é","a":1}'
        first = row.updated_at
    pc._save_state(session, {"c": None})
    with make_session() as other:
        row = other.get(SystemSetting, pc.STATE_KEY)
        assert (row.key, row.value) == (pc.STATE_KEY, '{"c":null}') and row.updated_at >= first
