"""Digests, the fixed device limit, device uids and platforms, and the
single-device policy."""

import hashlib
import hmac

import pytest
from fastapi import HTTPException

from app.models import MobileDevice, SystemSetting

from ..settings_rows import setting_value
from .conftest import add_device, add_user, at


def refusal(excinfo):
    return excinfo.value.status_code, excinfo.value.detail


def test_constants(hb):
    assert (hb.MOBILE_DEVICE_LIMIT_KEY, hb.MOBILE_CLINIC_ID_KEY) == ("mobile.devices_per_user", "mobile.clinic_id")
    assert [type(v) for v in (hb.MOBILE_DEVICE_LIMIT_DEFAULT, hb.MOBILE_DEVICE_LIMIT_HARD_MAX, hb.PAIRING_TTL_MINUTES)] == [int] * 3
    assert (hb.MOBILE_DEVICE_LIMIT_DEFAULT, hb.MOBILE_DEVICE_LIMIT_HARD_MAX, hb.PAIRING_TTL_MINUTES) == (1, 1, 15)
    assert hb._DEVICE_UID_RE.pattern == "^[A-Za-z0-9._:-]{12,128}$" and hb._DEVICE_UID_RE.flags == 32  # re.UNICODE only


def test_digests(hb, server_secret, monkeypatch):
    expected = hmac.new(server_secret.encode(), "täst".encode(), hashlib.sha256).hexdigest()
    assert hb._secret_digest("täst") == expected
    assert hb._secret_digest(None) == hb._secret_digest("") == hmac.new(server_secret.encode(), b"", hashlib.sha256).hexdigest()
    assert hb.device_secret_digest("täst") == hashlib.sha256("täst".encode()).hexdigest()
    assert hb.device_secret_digest(None) == hb.device_secret_digest("") == hashlib.sha256(b"").hexdigest()
    # the secret is read at every digest
    from app.settings import settings
    monkeypatch.setattr(settings, "JWT_SECRET", "rotated")
    assert hb._secret_digest("täst") == hmac.new(b"rotated", "täst".encode(), hashlib.sha256).hexdigest()


ALLOWED = "Az09._:-"


@pytest.mark.parametrize("raw, expected", [
    ("a" * 12, "a" * 12),
    ("B" * 128, "B" * 128),
    ("  Phone.1_x:Y-Z  ", "Phone.1_x:Y-Z"),
    (ALLOWED * 2, ALLOWED * 2),
    ("a" * 11, None),
    ("a" * 129, None),
    ("abcdef/ghijkl", None),
    ("abcdef ghijkl", None),
    ("abcdef+ghijkl", None),
    ("abcdef@ghijkl", None),
    ("abcdefßghijkl", None),
    ("abcdef٣ghijkl", None),
    ("abcdefghijkl\n", "abcdefghijkl"),
    (None, None),
    ("", None),
])
def test_normalize_device_uid(hb, raw, expected):
    if expected is None:
        with pytest.raises(HTTPException) as err:
            hb.normalize_device_uid(raw)
        assert refusal(err) == (400, "mobile_device_id_invalid")
    else:
        assert hb.normalize_device_uid(raw) == expected


@pytest.mark.parametrize("raw, expected", [
    ("  IOS ", "ios"), ("Android-PWA", "android-pwa"), ("pwa", "pwa"), ("iphone-pwa", "iphone-pwa"),
    ("android", "android"), ("iphone", "unknown"), ("web", "unknown"), (None, "unknown"), ("", "unknown"),
])
def test_normalize_platform(hb, raw, expected):
    assert hb.normalize_platform(raw) == expected


@pytest.mark.parametrize("value", [1, "1", " 1 ", 1.9, True])
def test_set_limit_accepts_one(hb, session, value):
    assert hb.set_mobile_device_limit(session, value) == 1
    assert setting_value(session, "mobile.devices_per_user", fresh=True) == "1"


@pytest.mark.parametrize("value, detail", [
    (2, "mobile_device_limit_fixed_to_one"), (0, "mobile_device_limit_fixed_to_one"),
    (-1, "mobile_device_limit_fixed_to_one"), ("abc", "mobile_device_limit_invalid"),
    ("1.0", "mobile_device_limit_invalid"), (None, "mobile_device_limit_invalid"),
])
def test_set_limit_refusals(hb, session, value, detail):
    with pytest.raises(HTTPException) as err:
        hb.set_mobile_device_limit(session, value)
    assert refusal(err) == (400, detail)
    if detail == "mobile_device_limit_invalid":
        assert isinstance(err.value.__cause__, (TypeError, ValueError))
    assert setting_value(session, "mobile.devices_per_user", fresh=True) is None  # refused before the database


def test_limits_and_counts(hb, session):
    assert hb.get_mobile_device_limit(session) == 1
    assert hb.max_active_devices_for_any_user(session) == 0
    add_device(session, 1, "user1-device-a")
    add_device(session, 2, "user2-device-a")
    add_device(session, 2, "user2-device-b")
    add_device(session, 3, "user3-device-a", revoked_at=at(9))
    add_device(session, 3, "user3-device-b", revoked_at=at(9))
    add_device(session, 3, "user3-device-c", revoked_at=at(9))
    assert hb.max_active_devices_for_any_user(session) == 2


def test_active_devices_order_and_numbers(hb, session):
    b = add_device(session, 4, "user4-device-b", device_number=2)
    a = add_device(session, 4, "user4-device-a", device_number=2)
    c = add_device(session, 4, "user4-device-c", device_number=1)
    add_device(session, 4, "user4-device-d", device_number=0, revoked_at=at(8))
    add_device(session, 5, "user5-device-a", device_number=0)
    assert [d.id for d in hb.active_devices_for_user(session, "4")] == [c.id, b.id, a.id]
    with pytest.raises(HTTPException) as err:
        hb._next_device_number(session, 4, 1)
    assert refusal(err) == (409, "mobile_device_limit_reached")
    with pytest.raises(HTTPException) as err:
        hb._next_device_number(session, 99, 0)
    assert refusal(err) == (409, "mobile_device_limit_reached")
    add_device(session, 6, "user6-device-a", device_number=2)
    assert hb._next_device_number(session, 6, 5) == 1
    assert hb._next_device_number(session, 99, "1") == 1


@pytest.mark.parametrize("last_seen, paired_at, microseconds, expected", [
    (None, None, 0, ("", "", 7)),
    (at(10), at(9), 0, ("2024-05-01 10:00:00", "2024-05-01 09:00:00", 7)),
    (at(10, micro=250000), None, 0, ("2024-05-01 10:00:00.250000", "", 7)),
])
def test_recency_key(hb, last_seen, paired_at, microseconds, expected):
    row = MobileDevice(id=7, last_seen_at=last_seen, paired_at=paired_at)
    assert hb._device_recency_key(row) == expected
    assert hb._device_recency_key(MobileDevice()) == ("", "", 0)


# (last_seen_at, paired_at) of each device; the index of the one kept
@pytest.mark.parametrize("devices, kept", [
    ([(at(10), at(9)), (None, at(11))], 0),          # seen beats never seen
    ([(None, at(9)), (None, at(11))], 1),            # then paired last
    ([(None, at(9)), (None, at(9))], 1),             # then the higher id
    ([(at(8), at(7)), (at(12), at(6)), (at(11), at(13))], 1),
])
def test_policy_keeps_most_recent(hb, session, monkeypatch, devices, kept):
    rows = [add_device(session, 10, f"recency-device-{i:02d}", last_seen_at=seen, paired_at=paired)
            for i, (seen, paired) in enumerate(devices)]
    stamp = at(20)
    monkeypatch.setattr(hb, "utc_now_naive", lambda: stamp)
    assert hb.enforce_single_active_device_policy(session, user_id=10) == len(devices) - 1
    session.expire_all()
    states = [session.get(MobileDevice, r.id).revoked_at for r in rows]
    assert states == [None if i == kept else stamp for i in range(len(rows))]


def test_policy_per_user_and_for_all(hb, session):
    add_device(session, 1, "one-device-a")
    add_device(session, 2, "two-device-a")
    add_device(session, 2, "two-device-b")
    add_device(session, 3, "three-device-a")
    add_device(session, 3, "three-device-b")
    assert hb.enforce_single_active_device_policy(session, user_id="2") == 1
    assert hb.max_active_devices_for_any_user(session) == 2
    assert hb.enforce_single_active_device_policy(session) == 1
    assert hb.max_active_devices_for_any_user(session) == 1
    with pytest.raises(TypeError):
        hb.enforce_single_active_device_policy(session, 2)  # the user id is keyword-only


class CommitCounter:
    def __init__(self, session):
        self.session, self.count = session, 0
        self._commit = session.commit
        session.commit = self

    def __call__(self):
        self.count += 1
        self._commit()


@pytest.mark.parametrize("stored, commits, updated", [
    ("1", 0, False), (" 1 ", 0, False), ("2", 1, True), ("", 1, True), (None, 1, True), ("absent", 1, False),
])
def test_policy_puts_the_limit_row_right(hb, session, stored, commits, updated):
    old = at(1)
    if stored != "absent":
        session.add(SystemSetting(key="mobile.devices_per_user", value=stored, updated_at=old))
        session.commit()
    counter = CommitCounter(session)
    assert hb.enforce_single_active_device_policy(session, user_id=1) == 0
    assert counter.count == commits
    session.expire_all()
    row = session.get(SystemSetting, "mobile.devices_per_user")
    assert row.value == (stored if commits == 0 else "1")
    assert (row.updated_at != old) == (updated or stored == "absent")


def test_policy_revokes_with_one_time(hb, session):
    for i in range(3):
        add_device(session, 12, f"triple-device-{i}", paired_at=at(9 + i))
    assert hb.enforce_single_active_device_policy(session, user_id=12) == 2
    session.expire_all()
    rows = session.query(MobileDevice).filter(MobileDevice.user_id == 12).order_by(MobileDevice.id).all()
    assert rows[2].revoked_at is None
    assert rows[0].revoked_at is not None and rows[0].revoked_at == rows[1].revoked_at
