import json
from datetime import datetime, timezone

import httpx
import pytest

from app.models import SystemSetting
from app.services import desktop_update_contract as contract
from app.services import patchcourier as pc

from ..settings_rows import setting_value

UTC = timezone.utc
NOW = datetime(2025, 3, 1, 8, 0, tzinfo=UTC)


@pytest.fixture(autouse=True)
def fixed_now(monkeypatch):
    monkeypatch.setattr(pc, "_utcnow", lambda: NOW)


def stored(session):
    return setting_value(session, pc.STATE_KEY, fresh=True)


def test_success_then_not_due(session, endpoint):
    endpoint.release(release_source="website-download-link", verified_release=False)
    got = pc.check_for_updates(session)
    assert list(got)[-1] == "status" and len(got) == 18
    assert (got["status"], got["latest_version"], got["update_available"]) == ("checked", "1.5.0", True)
    assert got["last_success_at"] == got["last_attempt_at"] == "2025-03-01T08:00:00Z"
    assert got["next_check_at"] == "2025-03-08T08:00:00Z" and got["last_error_code"] is None
    assert endpoint.requests == [("/releases/latest", [("edition", "pro"), ("current_version", "1.4.0"),
                                                       ("channel", "stable")])]
    assert list(json.loads(stored(session))) == [
        "last_attempt_at", "latest_version", "update_available", "download_url", "filename", "source",
        "checked_current_version", "verified_release", "last_success_at", "last_error_code"]
    assert ":" in stored(session) and ", " not in stored(session)
    # paced by the due rule; forcing sends again
    assert pc.check_for_updates(session)["status"] == "not_due" and len(endpoint.requests) == 1
    assert pc.check_for_updates(session, force=True)["status"] == "checked" and len(endpoint.requests) == 2


def test_disabled_or_unsupported(session, endpoint, update_settings, monkeypatch):
    endpoint.release()
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_DISCOVERY_ENABLED", False)
    got = pc.check_for_updates(session, force=True)
    assert got["status"] == "disabled"
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_DISCOVERY_ENABLED", True)
    monkeypatch.setattr(update_settings, "QUORVEL_PRODUCT_VARIANT", "KIOSK")
    got = pc.check_for_updates(session, force=True)
    assert (got["status"], got["edition"], got["enabled"]) == ("disabled", "unsupported", False)
    assert endpoint.requests == [] and stored(session) is None


@pytest.mark.parametrize("edition_setting, expect_param", [("ENTERPRISE", True), ("OWNER", False)])
def test_enterprise_query(session, endpoint, update_settings, monkeypatch, edition_setting, expect_param):
    monkeypatch.setattr(update_settings, "QUORVEL_PRODUCT_VARIANT", edition_setting)
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_ENTERPRISE_VERSION", "  v57 ")
    seen = {}

    def validate(payload, **kw):
        seen.update(kw)
        return {"latest_version": "1.5.0", "update_available": True, "download_url": "https://d", "filename": "f"}

    monkeypatch.setattr(pc, "validate_release_payload", validate)
    endpoint.release()
    got = pc.check_for_updates(session)
    query = endpoint.requests[0][1]
    assert [k for k, _ in query][:3] == ["edition", "current_version", "channel"]
    if expect_param:
        assert query[3:] == [("enterprise_version", "V57")] and seen["expected_enterprise_version"] == "V57"
    else:
        assert len(query) == 3 and seen["expected_enterprise_version"] is None
    assert seen["trusted_public_keys"] == {} and seen["require_signed"] is False
    assert got["status"] == "checked"


@pytest.mark.parametrize("answer, code", [
    (lambda q: (302, {"Location": "http://127.0.0.1:9/elsewhere"}, b""), "release_http_302"),
    (lambda q: (404, {}, b"missing"), "release_http_404"),
    (lambda q: (200, {}, b"<html>not json"), "jsondecodeerror"),
    (lambda q: (200, {}, b"[]"), "invalid_release_payload"),
    (lambda q: "held", "readtimeout"),
    (lambda q: "drop", "remoteprotocolerror"),
])
def test_failures(session, endpoint, update_settings, monkeypatch, answer, code):
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_READ_TIMEOUT_SECONDS", 0.5)
    endpoint.answer = answer
    got = pc.check_for_updates(session)
    assert (got["status"], got["last_error_code"], got["last_attempt_at"]) == (
        "temporarily_unavailable", code, "2025-03-01T08:00:00Z")
    assert len(endpoint.requests) == 1  # a redirect is not followed
    assert json.loads(stored(session)) == {"last_attempt_at": "2025-03-01T08:00:00Z", "last_error_code": code}


def test_no_endpoint_and_bad_timeout(session, update_settings, monkeypatch):
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_RELEASE_URL", f"http://127.0.0.1:{port}/r")
    assert pc.check_for_updates(session)["last_error_code"] == "connecterror"
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_CONNECT_TIMEOUT_SECONDS", "soon")
    assert pc.check_for_updates(session)["last_error_code"] == "valueerror"


def test_failure_after_success_keeps_the_result(session, endpoint, monkeypatch):
    endpoint.release()
    pc.check_for_updates(session)
    later = datetime(2025, 3, 9, 9, 0, tzinfo=UTC)
    monkeypatch.setattr(pc, "_utcnow", lambda: later)
    endpoint.answer = lambda q: (500, {}, b"")
    got = pc.check_for_updates(session)
    assert (got["status"], got["last_error_code"], got["last_attempt_at"]) == (
        "temporarily_unavailable", "release_http_500", "2025-03-09T09:00:00Z")
    assert (got["latest_version"], got["filename"], got["last_success_at"]) == (
        "1.5.0", "Quorvel-Setup-1.5.0.exe", "2025-03-01T08:00:00Z")
    # within the retry period after that failure: not due
    monkeypatch.setattr(pc, "_utcnow", lambda: datetime(2025, 3, 9, 14, 59, tzinfo=UTC))
    assert pc.check_for_updates(session)["status"] == "not_due"


def test_contract_error_and_long_codes(session, endpoint, monkeypatch):
    endpoint.release()

    def refuse(payload, **kw):
        raise contract.DesktopUpdateContractError("x" * 300)

    monkeypatch.setattr(pc, "validate_release_payload", refuse)
    got = pc.check_for_updates(session)
    assert got["last_error_code"] == "x" * 120


def test_missing_member_and_other_source(session, endpoint, monkeypatch):
    endpoint.release()
    monkeypatch.setattr(pc, "validate_release_payload", lambda p, **kw: {"latest_version": "2.0"})
    assert pc.check_for_updates(session)["last_error_code"] == "keyerror"
    monkeypatch.setattr(pc, "validate_release_payload", lambda p, **kw: {
        "latest_version": "2.0", "update_available": 1, "download_url": "u", "filename": "f",
        "release_source": "mirror", "verified_release": "yes"})
    got = pc.check_for_updates(session)
    assert got["status"] == "checked" and got["latest_version"] is None  # stored, yet not current
    state = json.loads(stored(session))
    assert (state["source"], state["verified_release"], state["update_available"]) == ("mirror", True, 1)
    assert pc.check_for_updates(session)["status"] == "checked"  # and due again at once


def test_signed_releases_and_keyring(session, endpoint, update_settings, monkeypatch):
    endpoint.release()
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_TRUSTED_PUBLIC_KEYS_JSON", "{broken")
    assert pc.check_for_updates(session)["status"] == "checked"  # not read when signing is not required
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_REQUIRE_SIGNED_MANIFEST", True)
    got = pc.check_for_updates(session, force=True)
    assert got["last_error_code"] == "invalid_update_keyring" and len(endpoint.requests) == 2


def test_signed_release_verified(session, endpoint, update_settings, monkeypatch):
    import base64
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    key = Ed25519PrivateKey.generate()
    pub = base64.b64encode(key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)).decode()
    body = {"edition": "pro", "latest_version": "1.5.0", "download_url": "https://d/q.exe", "filename": "q.exe"}
    body["signature"] = base64.b64encode(key.sign(contract._signed_text(body))).decode()
    body["key_id"] = "k1"
    endpoint.answer = lambda q: (200, {}, json.dumps(body).encode())
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_REQUIRE_SIGNED_MANIFEST", True)
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_TRUSTED_PUBLIC_KEYS_JSON", json.dumps({"k1": pub}))
    got = pc.check_for_updates(session)
    assert (got["status"], got["verified_release"]) == ("checked", True)
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_TRUSTED_PUBLIC_KEYS_JSON", json.dumps({"k2": pub}))
    assert pc.check_for_updates(session, force=True)["last_error_code"] == "release_signature_invalid"


def test_given_client_stays_open_own_client_closed(session, endpoint, monkeypatch):
    calls = []

    def handler(request):
        calls.append(str(request.url))
        return httpx.Response(200, json={"latest_version": "1.5.0", "download_url": "https://d/q.exe",
                                         "filename": "q.exe"})

    client = httpx.Client(transport=httpx.MockTransport(handler))
    got = pc.check_for_updates(session, client=client)
    assert got["status"] == "checked" and not client.is_closed and len(calls) == 1
    assert endpoint.requests == []
    client.close()

    made = []
    real = httpx.Client

    def tracking(**kw):
        c = real(**kw)
        made.append((c, kw))
        return c

    monkeypatch.setattr(httpx, "Client", tracking)
    endpoint.answer = lambda q: "drop"
    pc.check_for_updates(session, force=True)
    (own, kw), = made
    assert own.is_closed and kw["follow_redirects"] is False
    t = kw["timeout"]
    assert (t.connect, t.read, t.write, t.pool) == (2.0, 2.0, 2.0, 2.0)


def test_failed_save_is_recorded_after_rollback(session, endpoint, monkeypatch):
    """The success's commit fails: the session is rolled back so that the
    failure path can still record the attempt."""
    endpoint.release()
    real_save = pc._save_state
    attempts = []

    def flaky_save(sess, state):
        attempts.append(dict(state))
        if len(attempts) == 1:
            # a pending change that breaks the commit: a second row with the same key
            sess.add(SystemSetting(key="dup.key", value="a"))
            sess.flush()
            sess.expunge_all()
            sess.add(SystemSetting(key="dup.key", value="b"))
        real_save(sess, state)

    monkeypatch.setattr(pc, "_save_state", flaky_save)
    got = pc.check_for_updates(session)
    assert (got["status"], got["last_error_code"]) == ("temporarily_unavailable", "integrityerror")
    state = json.loads(stored(session))
    assert state["last_error_code"] == "integrityerror" and state["last_attempt_at"] == "2025-03-01T08:00:00Z"
    assert len(attempts) == 2
