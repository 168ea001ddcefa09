"""The connection status document, the booking address and subdomain
suggestion, the version order, the setup guards and the refused reply."""

import re
from datetime import timedelta

import pytest
from fastapi import HTTPException

from app.clockkit import utc_now_naive
from app.online_booking import crypto
from app.online_booking.models import OnlineBookingConnection

from ..settings_rows import put_setting


def _setting(session, key, value):
    put_setting(session, key, value, commit=True)


def test_status_without_a_row(pw, session, bundle, role, switches):
    switches(env=True, in_app=True, session=session)
    doc = pw.status(session)
    assert doc == {
        "role": "standalone", "branch_code": "main", "feature_ready": True, "env_enabled": True,
        "authorization": "none", "account_id": "", "account_name": "", "subdomain": "", "script_name": "",
        "worker_host": "", "booking_url": "", "connected_secret": False, "secret_kind": "",
        "turnstile_mode": "", "turnstile_sitekey_set": False, "bundled_worker_version": "1.4.0",
        "deployed_worker_version": "", "reported_worker_version": "", "update_available": False,
        "state": "not_configured", "last_seen_at": None, "last_seen_fresh": False, "last_error_code": "",
        "key_version": 1, "live_server": "", "rival_server": "", "connect_wait_s": 300,
    }
    assert session.get(OnlineBookingConnection, 1) is None  # status writes nothing


def _connected(session, **fields):
    row = OnlineBookingConnection(id=1, worker_host="booking.smile.workers.dev", account_id="a" * 32,
                                  subdomain="smile", state="connected", key_version=0, **fields)
    session.add(row)
    session.commit()
    return row


def test_status_of_a_connected_worker(pw, session, bundle, role, switches, secret):
    switches(env=True, in_app=False, session=session)
    seen = utc_now_naive().replace(microsecond=0) - timedelta(seconds=30)
    _connected(session, worker_version="1.3.0", last_seen_at=seen, encrypted_secret=crypto.seal("bk:branch"))
    for key, value in (("online_booking.cf_account_name", "Smile"), ("online_booking.turnstile_mode", "managed"),
                       ("online_booking.turnstile_sitekey", "0xKEY"), ("online_booking.deployed_worker_version", "1.2")):
        _setting(session, key, value)
    doc = pw.status(session)
    assert (doc["feature_ready"], doc["env_enabled"]) == (False, True)
    assert doc["script_name"] == "booking" and doc["booking_url"] == "https://booking.smile.workers.dev/"
    assert (doc["connected_secret"], doc["secret_kind"]) == (True, "branch_key")
    assert (doc["account_name"], doc["turnstile_mode"], doc["turnstile_sitekey_set"]) == ("Smile", "managed", True)
    assert doc["last_seen_at"] == seen.isoformat() and "." not in doc["last_seen_at"] and doc["last_seen_fresh"]
    assert (doc["key_version"], doc["state"], doc["update_available"]) == (1, "connected", True)
    assert "bk:branch" not in repr(doc)
    _setting(session, "online_booking.cf_script_name", "quorvel-booking")
    assert pw.status(session)["script_name"] == "quorvel-booking"
    role("branch", "B2")
    doc = pw.status(session)
    assert (doc["role"], doc["branch_code"], doc["update_available"]) == ("branch", "b2", False)
    assert doc["booking_url"] == "https://booking.smile.workers.dev/b/b2"


def test_secret_kind_master_and_unopenable_secret(pw, session, bundle, role, switches, secret, monkeypatch):
    switches()
    _connected(session, encrypted_secret=crypto.seal("f" * 64))
    assert pw.status(session)["secret_kind"] == "master"
    monkeypatch.setattr(crypto, "unseal", lambda value: None)
    assert (pw.status(session)["connected_secret"], pw.status(session)["secret_kind"]) == (False, "")


@pytest.mark.parametrize("age, fresh", [(120, True), (121, False), (-3600, True)])
def test_freshness(pw, session, bundle, role, switches, monkeypatch, age, fresh):
    switches()
    now = utc_now_naive().replace(microsecond=0)
    monkeypatch.setattr(pw, "utc_now_naive", lambda: now)
    _connected(session, last_seen_at=now - timedelta(seconds=age))
    assert pw.status(session)["last_seen_fresh"] is fresh


@pytest.mark.parametrize("bundled, reported, deployed, host, expected", [
    ("1.4.0", "", "1.3.9", "h", True),
    ("1.4.0", "1.4.0", "1.3.9", "h", False),
    ("1.10.0", "1.9.9", "", "h", True),
    ("1.4.0", "", "1.3.9", "", False),
    ("1.2.0", "1.2", "", "h", True),
    ("v2", "", "", "h", False),
])
def test_update_available(pw, session, bundle, role, switches, bundled, reported, deployed, host, expected):
    switches()
    bundle(worker_version=bundled)
    _connected(session, worker_version=reported)
    session.get(OnlineBookingConnection, 1).worker_host = host
    session.commit()
    if deployed:
        _setting(session, "online_booking.deployed_worker_version", deployed)
    assert pw.status(session)["update_available"] is expected


@pytest.mark.parametrize("value, result", [
    ("1.10.2", (1, 10, 2)), ("", (0,)), (None, (0,)), ("1.x", (0,)), ("1..2", (0,)), ("v2", (0,)),
    (" 1 . +2", (1, 2)), ("-1.0", (-1, 0)), ("3", (3,)), (3, (3,)),
])
def test_version_tuple(pw, value, result):
    assert pw._version_tuple(value) == result


def test_row_creates_without_flushing(pw, session):
    row = pw._row(session)
    assert row.id == 1 and row in session.new
    assert pw._row(session) is row


def test_booking_url_and_relay_branch(pw, role):
    assert pw.relay_branch() == "main"
    assert pw.booking_url("") == "" and pw.booking_url(None, "b1") == ""
    assert pw.booking_url("H", "  B1 ") == "https://H/b/b1"
    assert pw.booking_url("H") == "https://H/"
    role("branch", " Cairo2 ")
    assert pw.relay_branch() == "cairo2"
    assert pw.booking_url("H") == "https://H/b/cairo2"
    role("main", "M1")
    assert pw.booking_url("H") == "https://H/"


@pytest.mark.parametrize("name, stem", [
    ("Smile Dental Clinic", "smile-dental-clinic"), ("Café Nour", "cafe-nour"), ("----", "clinic"),
    ("عيادة الابتسامة", "clinic"), (None, "clinic"), ("ab", "clinic"),
    ("a" * 39 + " bcdefghijklmnopqrst", "a" * 39), ("x" * 60, "x" * 40),
])
def test_suggest_subdomain(pw, prov, name, stem):
    suggested = pw.suggest_subdomain(name)
    assert re.fullmatch(re.escape(stem) + "-[0-9a-f]{4}", suggested)
    assert prov.valid_subdomain(suggested) and len(suggested) <= 45


def test_require_ready(pw, session, switches):
    switches(env=True, in_app=False, session=session)
    pw._require_ready(session, need_in_app=False)
    with pytest.raises(HTTPException) as err:
        pw._require_ready(session)
    assert (err.value.status_code, err.value.detail) == (409, "فعّل الحجز الأونلاين أولًا (مفتاح التشغيل).")
    switches(env=False, in_app=True, session=session)
    with pytest.raises(HTTPException):
        pw._require_ready(session, need_in_app=False)


def test_require_owner(pw, role):
    pw._require_owner()
    role("branch")
    with pytest.raises(HTTPException) as err:
        pw._require_owner()
    assert (err.value.status_code, err.value.detail) == (409, "سيرفر الفرع بيتربط بكود الفرع اللي بيطلّعه MAIN.")


def test_allowed_and_fail(pw):
    assert pw._allowed(None, {"a"}) == {} and pw._allowed({}, set()) == {}
    payload = {"a": 1}
    assert pw._allowed(payload, {"a", "b"}) is payload
    for bad in ([1], "x"):
        with pytest.raises(HTTPException) as err:
            pw._allowed(bad, {"a"})
        assert (err.value.status_code, err.value.detail) == (400, "بيانات غير صحيحة.")
    with pytest.raises(HTTPException) as err:
        pw._allowed({"z": 1, "a": 2, "b": 3}, {"a"})
    assert (err.value.status_code, err.value.detail) == (400, "حقول غير معروفة: b, z")
    assert pw._fail("busy") == {"ok": False, "code": "busy"}
    reply = pw._fail("choose_account", accounts=[1], ok=True)
    assert list(reply) == ["ok", "code", "accounts"] and reply["ok"] is True


def test_constants(pw):
    assert pw.PROVISIONING_LOCK_KEY == 5860959162775654998 == int.from_bytes(b"QVONLPRV", "big", signed=True)
    assert pw.BUNDLE_DIR.name == "worker_bundle" and pw.BUNDLE_DIR.is_absolute()
    assert pw.TRANSIENT_OAUTH_ERRORS == {"network", "rate_limited", "temporarily_unavailable", "server_error"}
    assert list(pw.PAGE_KEYS) == ["clinic_name", "phone", "address", "logo"]
    for ok in ("data:image/png;base64,AAA=", "data:image/webp;base64,A+/"):
        assert pw._LOGO_RE.match(ok)
    for bad in ("data:image/jpg;base64,AAA", "data:image/PNG;base64,AAA", "data:image/png;base64,"):
        assert not pw._LOGO_RE.match(bad)
    assert issubclass(pw._NeedsReauthorization, Exception)
