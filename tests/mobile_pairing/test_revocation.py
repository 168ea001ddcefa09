"""Revoking and deleting devices, cutting a user off, and the device document."""

import pytest
from fastapi import HTTPException

from app.models import MobileDevice, MobilePairingToken, User

from .conftest import add_device, at
from .test_devices import CommitCounter


def pairing(session, user_id, **fields):
    if session.get(User, user_id) is None:
        session.add(User(id=user_id, username=f"user{user_id}"))
    values = dict(created_by_user_id=1, clinic_id="c", token_hash="t", code_hash="k", created_at=at(8),
                  expires_at=at(8, 15))
    row = MobilePairingToken(user_id=user_id, **{**values, **fields})
    session.add(row)
    session.commit()
    session.refresh(row)
    return row


def test_revoke_device(hb, session):
    with pytest.raises(HTTPException) as err:
        hb.revoke_device(session, 404)
    assert (err.value.status_code, err.value.detail) == (404, "mobile_device_not_found")
    device = add_device(session, 1)
    first = hb.revoke_device(session, str(device.id)).revoked_at
    assert first is not None
    counter = CommitCounter(session)
    again = hb.revoke_device(session, device.id)
    assert again.revoked_at == first and counter.count == 0


def test_delete_revoked_device(hb, session):
    device = add_device(session, 3, device_number=1, device_name="Pixel", platform="android", paired_at=at(8, 30),
                        last_seen_at=at(9, 0, 0, 250000))
    with pytest.raises(HTTPException) as err:
        hb.delete_revoked_device(session, device.id)
    assert (err.value.status_code, err.value.detail) == (409, "mobile_device_must_be_revoked_before_delete")
    assert session.get(MobileDevice, device.id) is not None
    hb.revoke_device(session, device.id)
    session.expire_all()
    expected = session.get(MobileDevice, device.id).dict()
    copy = hb.delete_revoked_device(session, device.id)
    assert isinstance(copy, MobileDevice) and copy.dict() == expected
    assert copy not in session
    session.expire_all()
    assert session.get(MobileDevice, device.id) is None
    with pytest.raises(HTTPException) as err:
        hb.delete_revoked_device(session, device.id)
    assert err.value.status_code == 404


def test_revoke_all_user_devices(hb, session):
    a = add_device(session, 5, "user5-device-aa")
    b = add_device(session, 5, "user5-device-bb")
    old = add_device(session, 5, "user5-device-cc", revoked_at=at(7))
    other = add_device(session, 6, "user6-device-aa")
    pending = pairing(session, 5)
    expired = pairing(session, 5, expires_at=at(1))  # never used, long expired
    used = pairing(session, 5, used_at=at(8, 5))
    assert hb.revoke_all_user_devices(session, "5") == 2
    session.expire_all()
    stamps = {session.get(MobileDevice, d.id).revoked_at for d in (a, b)}
    stamps |= {session.get(MobilePairingToken, p.id).revoked_at for p in (pending, expired)}
    assert len(stamps) == 1 and None not in stamps
    assert session.get(MobileDevice, old.id).revoked_at == at(7)
    assert session.get(MobileDevice, other.id).revoked_at is None
    assert session.get(MobilePairingToken, used.id).revoked_at is None


def test_revoke_all_pairings_only_and_nothing(hb, session):
    expired = pairing(session, 8, expires_at=at(1))
    assert hb.revoke_all_user_devices(session, 8) == 0
    session.expire_all()
    assert session.get(MobilePairingToken, expired.id).revoked_at is not None
    counter = CommitCounter(session)
    assert hb.revoke_all_user_devices(session, 9) == 0
    assert counter.count == 0


DEVICE_KEYS = ["id", "user_id", "user_name", "username", "device_number", "device_name", "platform", "paired_at",
               "last_seen_at", "revoked_at", "active"]


class Bare:
    """A user object without name attributes."""


@pytest.mark.parametrize("user, user_name, username", [
    (None, "", ""),
    (Bare(), "", ""),
    (User(username="  sara  "), "sara", "  sara  "),
    (User(username="sara", full_name="Sara Adel"), "Sara Adel", "sara"),
    (User(username="sara", full_name="   "), "", "sara"),
    (User(username="", full_name=""), "", ""),
])
def test_serialize_device_names(hb, user, user_name, username):
    doc = hb.serialize_device(MobileDevice(id=3, user_id=4, device_number=1), user)
    assert (doc["user_name"], doc["username"]) == (user_name, username)


def test_serialize_device_document(hb):
    row = MobileDevice(id=None, user_id=4, device_number=1, device_name=None, platform=None,
                       paired_at=at(8, 30), last_seen_at=None)
    doc = hb.serialize_device(row)
    assert list(doc) == DEVICE_KEYS
    assert doc == {"id": 0, "user_id": 4, "user_name": "", "username": "", "device_number": 1, "device_name": "",
                   "platform": "unknown", "paired_at": "2024-05-01T08:30:00", "last_seen_at": "", "revoked_at": "",
                   "active": True}
    row = MobileDevice(id=9, user_id="4", device_number="2", device_name="Galaxy", platform="android",
                       paired_at=at(8, 30, 0, 250000), last_seen_at=at(9), revoked_at=at(10))
    doc = hb.serialize_device(row)
    assert (doc["user_id"], doc["device_number"], doc["device_name"], doc["platform"]) == (4, 2, "Galaxy", "android")
    assert (doc["paired_at"], doc["last_seen_at"], doc["revoked_at"], doc["active"]) == (
        "2024-05-01T08:30:00.250000", "2024-05-01T09:00:00", "2024-05-01T10:00:00", False)
