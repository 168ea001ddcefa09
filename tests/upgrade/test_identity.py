import inspect
import re
from datetime import datetime, timezone

import pytest

from app.services import liftbase as lb

OWNER_ID = "6C1E2A47-93B5-4D08-8F3A-2B71C59E0D64"


def code_of(fn, *args):
    with pytest.raises(lb.UpgradeFoundationError) as info:
        fn(*args)
    return str(info.value)


def test_constants_errors_and_signatures():
    assert lb.WINDOWS_INSTALL_IDENTITY == {
        "OWNER": {"app_id": OWNER_ID, "install_dir_name": "Quorvel Owner", "programdata_dir_name": "QuorvelOwner"},
        "PRO": {"app_id": "B83F0D12-5C7E-4D69-9B24-71C6B0F3A815", "install_dir_name": "Quorvel Pro",
                "programdata_dir_name": "QuorvelClient"},
        "ENTERPRISE": {"app_id": "1D9A6E53-C2F8-4B07-A5E1-3F48D27B9C60", "install_dir_name": "Quorvel Enterprise",
                       "programdata_dir_name": "QuorvelEnterprise"},
    }
    assert list(lb.WINDOWS_INSTALL_IDENTITY) == ["OWNER", "PRO", "ENTERPRISE"]
    assert lb.SEMVER_RE.pattern == r"^\d+\.\d+\.\d+$"
    assert lb.ENTERPRISE_VERSION_RE.flags & re.IGNORECASE
    assert issubclass(lb.UpgradeFoundationError, ValueError)
    assert issubclass(lb.TransactionJournalError, lb.UpgradeFoundationError)
    assert str(lb.UpgradeFoundationError("invalid_version")) == "invalid_version"
    for name in ("normalize_edition", "parse_version", "parse_enterprise_version", "normalize_app_id"):
        assert str(inspect.signature(getattr(lb, name))) == "(value)"
    assert str(inspect.signature(lb.compare_versions)) == "(left, right)"
    assert str(inspect.signature(lb.expected_windows_identity)) == "(edition)"


@pytest.mark.parametrize("value, expected", [
    ("  pro \t", "PRO"), ("Owner", "OWNER"), ("enterprise", "ENTERPRISE"),
    (None, "unsupported_edition"), ("", "unsupported_edition"), ("GENERIC", "unsupported_edition"),
    ("Enterprise V57", "unsupported_edition"), ("PRO2", "unsupported_edition"), (0, "unsupported_edition"),
])
def test_normalize_edition(value, expected):
    if expected.isupper():
        assert lb.normalize_edition(value) == expected
    else:
        assert code_of(lb.normalize_edition, value) == expected


@pytest.mark.parametrize("value, expected", [
    (" 10.0.1 ", (10, 0, 1)), ("01.002.3", (1, 2, 3)),
    ("١.٢.٣", (1, 2, 3)),  # Arabic-Indic digits count by value
    ("1.2.99999999999999999999999", (1, 2, 99999999999999999999999)),
    ("1.2", None), ("1.2.3.4", None), ("1.2.3-beta", None), ("v1.2.3", None), ("1..3", None),
    ("", None), (None, None), ("+1.2.3", None), ("1.2.3\n4", None),
])
def test_parse_version(value, expected):
    if expected is None:
        assert code_of(lb.parse_version, value) == "invalid_version"
    else:
        got = lb.parse_version(value)
        assert got == expected and all(type(n) is int for n in got)


@pytest.mark.parametrize("left, right, expected", [
    ("1.10.0", "1.9.9", 1), ("2.0.0", "2.0.0", 0), ("1.2.3", "1.02.3", 0), ("1.9.9", "1.10.0", -1),
    ("2.0.0", "1.99.99", 1), ("1.2.100000000000000000000", "1.2.99999999999999999999", 1),
])
def test_compare_versions(left, right, expected):
    assert lb.compare_versions(left, right) == expected


def test_compare_versions_reports_left_first(monkeypatch):
    assert code_of(lb.compare_versions, "nope", "1.0.0") == "invalid_version"
    seen = []
    monkeypatch.setattr(lb, "parse_version", lambda v: seen.append(v) or (1, 0, 0))
    assert lb.compare_versions("a", "b") == 0 and seen == ["a", "b"]


@pytest.mark.parametrize("value, expected", [
    (None, None), ("", None), ("   ", None), ("v57", 57), (" V057 ", 57), ("V0", 0), ("v٥٧", 57),
    ("57", "bad"), ("V", "bad"), ("V5a", "bad"), ("V 57", "bad"), ("Enterprise V57", "bad"),
])
def test_parse_enterprise_version(value, expected):
    if expected == "bad":
        assert code_of(lb.parse_enterprise_version, value) == "invalid_enterprise_version"
    else:
        assert lb.parse_enterprise_version(value) == expected


@pytest.mark.parametrize("value, ok", [
    ("{6c1e2a47-93b5-4d08-8f3a-2b71c59e0d64}", True), ("{{" + OWNER_ID + "}", True), (OWNER_ID + "}", True),
    (" " + OWNER_ID + " ", True),
    (OWNER_ID.replace("-", ""), False), ("6C1E2A47-93B5-4D08-2B71C59E0D64", False),
    ("{ " + OWNER_ID + " }", False), ("{" + OWNER_ID + "\n}", False), (None, False),
])
def test_normalize_app_id(value, ok):
    if ok:
        assert lb.normalize_app_id(value) == OWNER_ID
    else:
        assert code_of(lb.normalize_app_id, value) == "invalid_app_id"


def test_expected_windows_identity_is_a_copy():
    got = lb.expected_windows_identity("pro")
    assert got == {"app_id": "B83F0D12-5C7E-4D69-9B24-71C6B0F3A815", "install_dir_name": "Quorvel Pro",
                   "programdata_dir_name": "QuorvelClient"}
    got["app_id"] = "changed"
    assert lb.expected_windows_identity(" PRO ")["app_id"] == "B83F0D12-5C7E-4D69-9B24-71C6B0F3A815"
    assert code_of(lb.expected_windows_identity, "GENERIC") == "unsupported_edition"


class FixedClock(datetime):
    moment = None

    @classmethod
    def now(cls, tz=None):
        return cls.moment.astimezone(tz)


@pytest.mark.parametrize("moment, text", [
    (datetime(2026, 3, 1, 8, 15, 2, 120400, tzinfo=timezone.utc), "2026-03-01T08:15:02.120400Z"),
    (datetime(2026, 3, 1, 8, 15, 2, tzinfo=timezone.utc), "2026-03-01T08:15:02Z"),
])
def test_utcnow_text(monkeypatch, moment, text):
    FixedClock.moment = moment
    monkeypatch.setattr(lb, "datetime", FixedClock)
    assert lb._utcnow() == text


def test_utcnow_real_clock():
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z", lb._utcnow())
