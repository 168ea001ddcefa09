"""Opening pairing offers, finding them again, and completing them."""

import re
import sys
from datetime import timedelta

import pytest
from fastapi import HTTPException
from sqlalchemy import event
from sqlmodel import Session, select

from app.mobile_cloud.models import MobileCloudConnection
from app.models import MobileDevice, MobilePairingToken, SystemSetting

from ..settings_rows import setting_value
from .conftest import UID, add_device, add_user, pairing_row

OFFER_KEYS = ["pairing_id", "clinic_id", "user_id", "user_name", "token", "code", "display_code", "expires_at",
              "ttl_minutes", "single_use", "transport_public_key", "transport_key_id", "transport_crypto_suite",
              "control_plane_url", "relay_base", "pwa_url", "remote_ready", "qr_payload", "manual_pairing_value",
              "qr_svg_data_uri"]


def refused(fn, **kwargs):
    with pytest.raises(HTTPException) as err:
        fn(**kwargs)
    return err.value.status_code, err.value.detail


def count(session, model):
    session.expire_all()
    return len(session.exec(select(model)).all())


# ---------------------------------------------------------------- creation

def test_offer(hb, session, offer, user, staff):
    assert list(offer) == OFFER_KEYS
    row = pairing_row(session, offer)
    assert (row.user_id, row.created_by_user_id, row.used_at, row.revoked_at) == (user.id, staff.id, None, None)
    assert row.expires_at - row.created_at == timedelta(minutes=15)
    assert offer["expires_at"] == row.expires_at.isoformat()
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", offer["token"]) and re.fullmatch(r"[0-9]{10}", offer["code"])
    assert (row.token_hash, row.code_hash) == (hb._secret_digest(offer["token"]), hb._secret_digest(offer["code"]))
    assert offer["clinic_id"] == row.clinic_id == setting_value(session, "mobile.clinic_id", fresh=True)
    assert (offer["user_id"], offer["user_name"], offer["ttl_minutes"], offer["single_use"]) == (
        user.id, "Amal Nour", 15, True)
    transport = hb.get_transport_public_metadata()
    assert (offer["transport_public_key"], offer["transport_key_id"], offer["transport_crypto_suite"]) == (
        transport["public_key"], transport["key_id"], transport["crypto_suite"])
    relay, pwa = hb._clinic_worker(session)
    assert (offer["control_plane_url"], offer["relay_base"], offer["pwa_url"], offer["remote_ready"]) == (
        relay, relay, pwa, True)
    token_link = hb._pairing_payload(row.clinic_id, transport=transport, token=offer["token"], relay=relay)
    assert offer["qr_payload"] == hb._pwa_qr_url(pwa, token_link)
    assert offer["manual_pairing_value"] == hb._pairing_payload(
        row.clinic_id, transport=transport, code=offer["code"], relay=relay)
    assert offer["qr_svg_data_uri"] == hb._qr_svg_data_uri(offer["qr_payload"])
    assert offer["display_code"] == offer["code"]


def test_offer_details(hb, session, cloud, staff, monkeypatch):
    plain = add_user(session, "  nada  ")
    monkeypatch.setenv("QUORVEL_PROVISIONING_ROLE", "branch")
    monkeypatch.setenv("QUORVEL_BRANCH_CODE", "B1")

    class FixedSecrets:
        def token_urlsafe(self, n):
            assert n == 32
            return "t" * 43

        def randbelow(self, n):
            assert n == 10 ** 10
            return 42

    monkeypatch.setattr(hb, "secrets", FixedSecrets())
    offer = hb.create_pairing(session, user_id=str(plain.id), created_by_user_id=str(staff.id))
    assert (offer["code"], offer["display_code"], offer["user_name"]) == ("0000000042", "b1-0000000042", "  nada  ")


@pytest.mark.parametrize("cloud_ready, user_state, expected", [
    (False, "missing", (409, "mobile_cloud_not_ready")),
    (False, "active", (409, "mobile_cloud_not_ready")),
    (True, "missing", (404, "mobile_pairing_user_not_found")),
    (True, "inactive", (404, "mobile_pairing_user_not_found")),
    (True, "with device", (409, "mobile_device_limit_reached")),
])
def test_create_refusals(hb, session, staff, cloud_ready, user_state, expected):
    session.add(MobileCloudConnection(id=1, worker_host="clinic.example.dev", enabled=cloud_ready))
    session.commit()
    user_id = 999
    if user_state != "missing":
        user_id = add_user(session, "target", is_active=user_state != "inactive").id
    if user_state == "with device":
        add_device(session, user_id)
    assert refused(hb.create_pairing, session=session, user_id=user_id, created_by_user_id=staff.id) == expected
    assert count(session, MobilePairingToken) == 0


def test_policy_runs_before_the_limit(hb, session, cloud, user, staff):
    older = add_device(session, user.id, "older-device-01")
    newer = add_device(session, user.id, "newer-device-02")
    assert refused(hb.create_pairing, session=session, user_id=user.id,
                   created_by_user_id=staff.id) == (409, "mobile_device_limit_reached")
    session.expire_all()
    assert session.get(MobileDevice, older.id).revoked_at is not None
    assert session.get(MobileDevice, newer.id).revoked_at is None
    hb.revoke_device(session, newer.id)
    assert hb.create_pairing(session, user_id=user.id, created_by_user_id=staff.id)["pairing_id"]


def test_no_pairing_without_a_server_secret(hb, session, cloud, user, staff, monkeypatch):
    from app.settings import settings

    add_device(session, user.id, "first-device-01")
    add_device(session, user.id, "second-device-2")
    monkeypatch.setattr(settings, "JWT_SECRET", "")
    assert refused(hb.create_pairing, session=session, user_id=999,
                   created_by_user_id=staff.id) == (404, "mobile_pairing_user_not_found")
    assert refused(hb.create_pairing, session=session, user_id=user.id,
                   created_by_user_id=staff.id) == (503, "mobile_pairing_secret_unconfigured")
    # refused before the policy: nothing written
    assert count(session, MobilePairingToken) == 0
    assert setting_value(session, "mobile.clinic_id", fresh=True) is None and setting_value(session, "mobile.devices_per_user", fresh=True) is None
    assert hb.max_active_devices_for_any_user(session) == 2


def test_qr_failure_leaves_a_pending_pairing(hb, session, cloud, user, staff, monkeypatch):
    monkeypatch.setitem(sys.modules, "qrcode", None)
    assert refused(hb.create_pairing, session=session, user_id=user.id,
                   created_by_user_id=staff.id) == (503, "mobile_qr_generator_unavailable")
    session.expire_all()
    rows = session.exec(select(MobilePairingToken)).all()
    assert len(rows) == 1 and rows[0].used_at is None and rows[0].revoked_at is None


# ---------------------------------------------------------------- lookup

@pytest.mark.parametrize("token, code, found", [
    ("TOKEN", "12", True),
    ("  TOKEN  ", "", True),
    ("", "  CODE  ", True),
    (None, "CODE", True),
    ("", "", (400, "mobile_pairing_secret_required")),
    (None, None, (400, "mobile_pairing_secret_required")),
    ("", "123456789", (400, "mobile_pairing_code_invalid")),
    ("", "12345678901", (400, "mobile_pairing_code_invalid")),
    ("", "12345a7890", (400, "mobile_pairing_code_invalid")),
    ("", "b1-1234567", (400, "mobile_pairing_code_invalid")),
    ("", "DISPLAY", (400, "mobile_pairing_code_invalid")),
    ("", "٠١٢٣٤٥٦٧٨٩", (404, "mobile_pairing_not_found")),
    ("other-token", "CODE", (404, "mobile_pairing_not_found")),
])
def test_find_pairing(hb, session, offer, token, code, found):
    def fill(value):
        if value is None:
            return None
        value = value.replace("TOKEN", offer["token"]).replace("DISPLAY", "b1-" + offer["code"])
        return value.replace("CODE", offer["code"])

    token, code = fill(token), fill(code)
    if found is True:
        for lock in (False, True):
            assert hb._find_pairing(session, token=token, code=code, lock_for_update=lock).id == offer["pairing_id"]
    else:
        assert refused(hb._find_pairing, session=session, token=token, code=code) == found


def test_second_offer_leaves_the_first(hb, session, offer, user, staff):
    second = hb.create_pairing(session, user_id=user.id, created_by_user_id=staff.id)
    assert second["pairing_id"] != offer["pairing_id"] and second["token"] != offer["token"]
    device, _ = hb.complete_pairing(session, authenticated_user_id=user.id, token=offer["token"], device_uid=UID)
    assert device.user_id == user.id


# ---------------------------------------------------------------- completion

def complete(hb, session, user, offer, **kwargs):
    kwargs.setdefault("token", offer["token"])
    kwargs.setdefault("device_uid", UID)
    return hb.complete_pairing(session, authenticated_user_id=user.id, **kwargs)


@pytest.mark.parametrize("state, expected", [
    ({"revoked": True, "used": True}, (410, "mobile_pairing_revoked")),
    ({"used": True, "expired": True}, (409, "mobile_pairing_already_used")),
    ({"expired": True, "other_user": True}, (410, "mobile_pairing_expired")),
    ({"other_user": True, "bad_uid": True}, (403, "mobile_pairing_wrong_user")),
    ({"other_clinic": True, "bad_uid": True}, (403, "mobile_pairing_wrong_clinic")),
    ({"bad_uid": True}, (400, "mobile_device_id_invalid")),
])
def test_completion_refusals(hb, session, offer, user, state, expected, monkeypatch):
    row = pairing_row(session, offer)
    if state.get("revoked"):
        row.revoked_at = row.created_at
    if state.get("used"):
        row.used_at = row.created_at
    if state.get("other_user"):
        row.user_id = add_user(session, "someone-else").id
    if state.get("other_clinic"):
        row.clinic_id = row.clinic_id.upper()
    session.add(row)
    session.commit()
    if state.get("expired"):
        monkeypatch.setattr(hb, "utc_now_naive", lambda: row.expires_at)  # expires_at == now
    uid = "bad/uid" if state.get("bad_uid") else UID
    assert refused(complete, hb=hb, session=session, user=user, offer=offer, device_uid=uid) == expected
    assert count(session, MobileDevice) == 0
    after = pairing_row(session, offer)
    assert after.used_at == row.used_at


def test_completed_once(hb, session, offer, user):
    device, secret = complete(hb, session, user, offer, device_name="  " + "N" * 170 + " ", platform=" IOS ")
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", secret)
    assert device.device_secret_hash == hb.device_secret_digest(secret)
    assert (device.user_id, device.device_uid, device.device_number, device.platform) == (user.id, UID, 1, "ios")
    assert device.device_name == "N" * 160
    assert device.paired_at == device.last_seen_at and device.revoked_at is None
    assert pairing_row(session, offer).used_at == device.paired_at
    assert refused(complete, hb=hb, session=session, user=user, offer=offer) == (409, "mobile_pairing_already_used")


def test_complete_by_code_and_token_over_code(hb, session, offer, user, staff):
    device, _ = complete(hb, session, user, offer, token="", code=" " + offer["code"] + " ", device_name="")
    assert device.device_name == "" and device.platform == "unknown"
    hb.revoke_device(session, device.id)
    second = hb.create_pairing(session, user_id=user.id, created_by_user_id=staff.id)
    again, _ = complete(hb, session, user, second, code="bad code")
    assert again.id == device.id


def test_revoked_device_of_another_user_is_taken_over(hb, session, offer, user):
    other = add_user(session, "someone")
    old = add_device(session, other.id, UID, device_number=1, device_name="old", platform="android",
                     revoked_at=pairing_row(session, offer).created_at)
    device, secret = complete(hb, session, user, offer, device_name="mine", platform="android-pwa")
    assert device.id == old.id
    assert (device.user_id, device.device_name, device.platform, device.revoked_at) == (
        user.id, "mine", "android-pwa", None)
    assert device.paired_at == pairing_row(session, offer).used_at
    assert device.device_secret_hash == hb.device_secret_digest(secret)


def test_own_active_device_is_rekeyed(hb, session, offer, user, staff):
    second = hb.create_pairing(session, user_id=user.id, created_by_user_id=staff.id)
    first_device, old_secret = complete(hb, session, user, offer, device_name="Phone", platform="ios")
    first = (first_device.device_number, first_device.device_name, first_device.platform, first_device.paired_at)
    device, secret = complete(hb, session, user, second, device_name="ignored", platform="android")
    assert device.id == first_device.id
    assert (device.device_number, device.device_name, device.platform, device.paired_at) == first
    assert device.last_seen_at == pairing_row(session, second).used_at
    assert device.device_secret_hash == hb.device_secret_digest(secret) != hb.device_secret_digest(old_secret)


def test_device_refusals(hb, session, offer, user, staff):
    other = add_user(session, "someone")
    add_device(session, other.id, UID)
    assert refused(complete, hb=hb, session=session, user=user, offer=offer) == (409, "mobile_device_already_paired")
    add_device(session, user.id, "my-other-device-1")
    assert refused(complete, hb=hb, session=session, user=user, offer=offer,
                   device_uid="a-third-device-1") == (409, "mobile_device_limit_reached")
    assert pairing_row(session, offer).used_at is None


def test_integrity_error_leaves_the_pairing_pending(hb, session, engine, offer, user):
    other = add_user(session, "racer")

    raced = []

    def racer(flushing, *_):
        # another completion stores the same uid first
        if raced:
            return
        raced.append(True)
        with Session(engine) as s:
            s.add(MobileDevice(user_id=other.id, device_uid=UID, device_secret_hash="x"))
            s.commit()

    event.listen(session, "before_flush", racer)
    with pytest.raises(HTTPException) as err:
        complete(hb, session, user, offer)
    event.remove(session, "before_flush", racer)
    assert (err.value.status_code, err.value.detail) == (409, "mobile_device_pairing_conflict")
    assert type(err.value.__cause__).__name__ == "IntegrityError"
    assert pairing_row(session, offer).used_at is None
    device, _ = complete(hb, session, user, offer, device_uid="another-device-1")
    assert device.user_id == user.id and pairing_row(session, offer).used_at is not None


def test_devices_without_uid_are_exempt_from_uniqueness(session):
    add_device(session, 1, "")
    add_device(session, 2, "")
    assert count(session, MobileDevice) == 2
