"""The paired-device check."""

from datetime import datetime

import pytest
from fastapi import HTTPException

from sqlalchemy.orm.attributes import set_committed_value

from app.models import MobileDevice, SystemSetting

from .conftest import KEY, UID, add_device, add_user, minutes

NOW = datetime(2024, 5, 2, 12, 0, 0)


@pytest.fixture
def clock(mg, monkeypatch):
    import app.services.handsetbond as hb

    monkeypatch.setattr(mg, "utc_now_naive", lambda: NOW)
    monkeypatch.setattr(hb, "utc_now_naive", lambda: NOW)
    return NOW


def refused(mg, session, user, uid, key, **flags):
    with pytest.raises(HTTPException) as err:
        mg.validate_mobile_device(session, user, uid, key, **flags)
    return err.value.status_code, err.value.detail


def fresh(session, row):
    session.expire_all()
    return session.get(MobileDevice, row.id)


@pytest.mark.parametrize("uid, key, expected", [
    ("a" * 11, KEY, (400, "mobile_device_id_invalid")),
    ("a" * 129, KEY, (400, "mobile_device_id_invalid")),
    ("guard/phone-0001", KEY, (400, "mobile_device_id_invalid")),
    ("guard phone-0001", KEY, (400, "mobile_device_id_invalid")),
    (None, KEY, (400, "mobile_device_id_invalid")),
    (UID, None, (403, "mobile_device_key_required")),
    (UID, " " + "k" * 31 + " ", (403, "mobile_device_key_required")),
    ("unknown-phone-001", "k" * 32, (403, "mobile_device_not_paired")),
    (UID, "k" * 32, (403, "mobile_device_key_invalid")),
    ("a" * 12, KEY, (403, "mobile_device_not_paired")),
    ("b" * 128, KEY, (403, "mobile_device_not_paired")),
])
def test_refusal_order(mg, session, clock, uid, key, expected):
    user = add_user(session)
    add_device(session, user.id)
    assert refused(mg, session, user, uid, key) == expected


def test_bad_uid_comes_before_the_policy(mg, session, clock):
    user = add_user(session)
    a = add_device(session, user.id, "guard-phone-aaaa")
    b = add_device(session, user.id, "guard-phone-bbbb")
    assert refused(mg, session, user, "bad/uid", KEY) == (400, "mobile_device_id_invalid")
    assert fresh(session, a).revoked_at is None and fresh(session, b).revoked_at is None
    # with a valid uid the policy runs even when the key is missing
    assert refused(mg, session, user, "  guard-phone-aaaa ", "") == (403, "mobile_device_key_required")
    assert fresh(session, a).revoked_at == NOW and fresh(session, b).revoked_at is None


def test_device_revoked_by_its_own_request(mg, session, clock):
    user = add_user(session)
    a = add_device(session, user.id, "guard-phone-aaaa", last_seen_at=NOW - minutes(24 * 60))
    b = add_device(session, user.id, "guard-phone-bbbb", last_seen_at=NOW - minutes(5))
    assert refused(mg, session, user, "guard-phone-aaaa", KEY) == (403, "mobile_device_not_paired")
    assert fresh(session, a).revoked_at == NOW
    assert mg.validate_mobile_device(session, user, "guard-phone-bbbb", KEY).id == b.id


def test_other_users_and_revoked_devices(mg, session, clock):
    user, other = add_user(session), add_user(session, "other")
    add_device(session, other.id)
    add_device(session, user.id, "guard-phone-gone", revoked_at=NOW - minutes(1))
    assert refused(mg, session, user, UID, KEY) == (403, "mobile_device_not_paired")
    assert refused(mg, session, user, "guard-phone-gone", KEY) == (403, "mobile_device_not_paired")


def test_null_digest_refuses_every_key(mg, session, clock):
    user = add_user(session)
    row = add_device(session, user.id)
    session.add(SystemSetting(key="mobile.devices_per_user", value="1"))
    session.commit()
    # a row read with no digest (the column itself refuses NULL here)
    set_committed_value(session.get(MobileDevice, row.id), "device_secret_hash", None)
    assert refused(mg, session, user, UID, KEY) == (403, "mobile_device_key_invalid")


def test_accepted_device_is_touched(mg, session, clock):
    user = add_user(session)
    row = add_device(session, user.id, last_seen_at=None)
    got = mg.validate_mobile_device(session, user, f"  {UID}  ", f" {KEY} ")
    assert got.id == row.id and got in session
    assert fresh(session, row).last_seen_at == NOW


@pytest.mark.parametrize("idle", [31, 30])
def test_idle_device_stays_refused(mg, session, clock, monkeypatch, idle):
    monkeypatch.setattr(mg, "MOBILE_SERVER_IDLE_TIMEOUT", minutes(30))
    user = add_user(session)
    row = add_device(session, user.id, last_seen_at=NOW - minutes(idle))
    for _ in range(2):
        assert refused(mg, session, user, UID, KEY) == (401, "mobile_session_idle_expired")
        assert fresh(session, row).last_seen_at == NOW - minutes(idle)
    # with idle enforcement off the same device passes
    assert mg.validate_mobile_device(session, user, UID, KEY, enforce_idle=False).id == row.id
    assert fresh(session, row).last_seen_at == NOW


def test_touch_off_writes_nothing(mg, session, clock, monkeypatch):
    monkeypatch.setattr(mg, "MOBILE_SERVER_IDLE_TIMEOUT", minutes(30))
    user = add_user(session)
    row = add_device(session, user.id, last_seen_at=NOW - minutes(90))
    commits = []
    real_commit = session.commit
    monkeypatch.setattr(session, "commit", lambda: (commits.append(1), real_commit()))
    got = mg.validate_mobile_device(session, user, UID, KEY, touch=False, enforce_idle=False)
    assert got.id == row.id and commits == [1]  # the policy's settings row only
    assert mg.validate_mobile_device(session, user, UID, KEY, touch=0, enforce_idle="") is got
    assert commits == [1]
    assert fresh(session, row).last_seen_at == NOW - minutes(90)
    with pytest.raises(TypeError):
        mg.validate_mobile_device(session, user, UID, KEY, False)  # the flags are keyword-only
