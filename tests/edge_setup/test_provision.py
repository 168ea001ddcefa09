"""Connect and repair against the fake platform: the whole deployment, its
replies by stage, the master secret, and the lock."""

import json
import re
import threading
from datetime import timedelta

import pytest
from fastapi import HTTPException
from sqlalchemy import select

from app.clockkit import utc_now_naive
from app.models import AuditLog, SystemSetting
from app.online_booking import crypto
from app.online_booking.models import OnlineBookingCfAuth, OnlineBookingConnection

ACCOUNT = "0123456789abcdef0123456789abcdef"
OTHER = "fedcba9876543210fedcba9876543210"
SCRIPTS = "/client/v4/accounts/%s/workers/scripts" % ACCOUNT


@pytest.fixture
def setup(pw, prov, cf, session, secret, bundle, role, switches, waits):
    """An authorized clinic with one account on the fake; returns call(fn, payload)."""
    switches(env=True, in_app=False, session=session)
    cf.add_account(ACCOUNT, "Smile Clinic")
    session.add(OnlineBookingCfAuth(id=1, access_token_sealed=crypto.seal(cf.issue_access()),
                                    refresh_token_sealed=crypto.seal(cf.issue_refresh()),
                                    access_expires_at=utc_now_naive() + timedelta(hours=1)))
    session.commit()

    def factory(token):
        return prov.CloudflareClient(token, transport=cf.transport())

    def oauth_factory():
        return prov.OAuthClient(transport=cf.transport())

    def call(fn, payload=None, actor=5):
        return getattr(pw, fn)(session, payload, actor, factory, oauth_factory)

    call.factory = factory
    return call


def _settings(session):
    session.expire_all()
    return {r.key: r.value for r in session.execute(select(SystemSetting)).scalars()}


def _audits(session):
    return [(a.action, json.loads(a.meta)) for a in session.execute(select(AuditLog)).scalars()]


def test_connect_deploys_the_bundle(pw, prov, cf, session, setup):
    reply = setup("connect")
    assert (reply["ok"], reply["code"], reply["reinstall"], reply["name_conflict_resolved"],
            reply["master_regenerated"]) == (True, "deployed", False, False, False)
    assert list(reply) == ["ok", "code", "reinstall", "name_conflict_resolved", "master_regenerated", "status"]
    sub = cf.subdomains[ACCOUNT]
    host = "booking.%s.workers.dev" % sub
    script = cf.scripts[ACCOUNT]["booking"]
    assert script["workers_dev"] == {"enabled": True, "previews_enabled": False}
    assert prov.is_quorvel_script({"bindings": script["metadata"]["bindings"]})
    assert script["parts"][1][3].decode() == pw.build_worker_module()
    row = session.get(OnlineBookingConnection, 1)
    master = crypto.unseal(row.encrypted_secret)
    assert re.fullmatch("[0-9a-f]{64}", master) and script["secrets"]["CONNECTOR_SECRET"] == master
    assert re.fullmatch("[0-9a-f]{64}", script["secrets"]["IP_HASH_KEY"]) != master
    assert script["secrets"]["TURNSTILE_SECRET"] == cf.widgets[ACCOUNT][0]["secret"]
    assert (row.account_id, row.subdomain, row.worker_host, row.state, row.last_error_code) == (
        ACCOUNT, sub, host, "connecting", "")
    settings = _settings(session)
    assert {k: settings[k] for k in ("online_booking.turnstile_mode", "online_booking.cf_account_name",
                                     "online_booking.deployed_worker_version", "online_booking.cf_script_name",
                                     "online_booking.enabled")} == {
        "online_booking.turnstile_mode": "managed", "online_booking.cf_account_name": "Smile Clinic",
        "online_booking.deployed_worker_version": "1.4.0", "online_booking.cf_script_name": "booking",
        "online_booking.enabled": "1"}
    assert _audits(session) == [("online_booking.worker_deployed", {
        "host": host, "worker_version": "1.4.0", "turnstile": "managed", "reinstall": False, "master_kept": False,
        "script": "booking"})]
    assert master not in repr(reply) and master not in repr(_audits(session))
    assert reply["status"]["worker_host"] == host and reply["status"]["feature_ready"] is True


def test_repair_keeps_the_master_and_reinstalls(pw, cf, session, setup):
    setup("connect")
    master = crypto.unseal(session.get(OnlineBookingConnection, 1).encrypted_secret)
    key = cf.scripts[ACCOUNT]["booking"]["secrets"]["IP_HASH_KEY"]
    reply = setup("repair")
    assert (reply["code"], reply["reinstall"], reply["master_regenerated"]) == ("repaired", True, False)
    secrets = cf.scripts[ACCOUNT]["booking"]["secrets"]
    assert secrets["CONNECTOR_SECRET"] == master and secrets["IP_HASH_KEY"] != key
    assert _audits(session)[-1][0] == "online_booking.worker_updated" and _audits(session)[-1][1]["master_kept"]
    assert cf.scripts[ACCOUNT]["booking"]["metadata"].get("migrations") is None

    row = session.get(OnlineBookingConnection, 1)
    row.encrypted_secret = crypto.seal("bk:branch-key")
    session.commit()
    reply = setup("repair")
    assert reply["master_regenerated"] is True and not _audits(session)[-1][1]["master_kept"]


def test_foreign_booking_script_is_stepped_around(pw, cf, session, setup):
    cf.scripts[ACCOUNT]["booking"] = {"metadata": {"bindings": [], "compatibility_date": ""}, "secrets": {}}
    reply = setup("connect")
    assert (reply["code"], reply["name_conflict_resolved"]) == ("deployed", True)
    assert _settings(session)["online_booking.cf_script_name"] == "quorvel-booking"
    assert reply["status"]["worker_host"].startswith("quorvel-booking.")
    cf.scripts[ACCOUNT]["quorvel-booking"] = {"metadata": {"bindings": [], "compatibility_date": ""}, "secrets": {}}
    assert setup("connect") == {"ok": False, "code": "name_conflict"}


def test_account_choice(pw, cf, session, setup):
    cf.add_account(OTHER, "Second")
    listed = [{"id": ACCOUNT, "name": "Smile Clinic"}, {"id": OTHER, "name": "Second"}]
    assert setup("connect") == {"ok": False, "code": "choose_account", "accounts": listed}
    assert setup("connect", {"account_id": "f" * 32}) == {"ok": False, "code": "choose_account", "accounts": listed}
    assert setup("connect", {"account_id": "  %s " % OTHER})["code"] == "deployed"
    assert session.get(OnlineBookingConnection, 1).account_id == OTHER
    cf.accounts.pop()
    assert setup("repair") == {"ok": False, "code": "account_mismatch", "accounts": listed[:1]}
    cf.accounts.clear()
    assert setup("connect") == {"ok": False, "code": "no_account"}


def test_guards(pw, session, setup, switches, role):
    with pytest.raises(HTTPException) as err:
        setup("repair")
    assert err.value.status_code == 409  # in-app switch off
    with pytest.raises(HTTPException) as err:
        setup("connect", {"x": 1})
    assert err.value.status_code == 400
    switches(env=True, in_app=True, session=session)
    with pytest.raises(HTTPException) as err:
        setup("repair")
    assert (err.value.status_code, err.value.detail) == (409, "صفحة الحجز مش متربطة بحساب Cloudflare.")
    with pytest.raises(HTTPException):
        setup("repair", {"account_id": ACCOUNT})
    role("branch")
    with pytest.raises(HTTPException) as err:
        setup("connect")
    assert err.value.status_code == 409


@pytest.mark.parametrize("method, path, inject, code", [
    ("GET", "/client/v4/accounts", {"status": 403, "json": {}}, "forbidden"),
    ("PUT", "/client/v4/accounts/%s/workers/subdomain" % ACCOUNT, {"status": 409, "json": {}, "times": 3},
     "subdomain_unavailable"),
    ("POST", "/client/v4/accounts/%s/challenges/widgets" % ACCOUNT, {"status": 500, "json": {}}, "turnstile_failed"),
    ("PUT", SCRIPTS + "/booking", {"status": 400, "json": {}}, "deploy_failed"),
    ("PUT", SCRIPTS + "/booking", {"held": True}, "cf_unavailable"),
    ("POST", SCRIPTS + "/booking/subdomain", {"status": 500, "json": {}}, "deploy_failed"),
    ("GET", SCRIPTS, {"status": 401, "json": {}}, "needs_reauthorization"),
    ("GET", SCRIPTS, {"status": 429, "json": {}, "times": 3}, "rate_limited"),
])
def test_failures_by_stage(pw, prov, cf, session, setup, method, path, inject, code):
    factory = setup.factory
    if "held" in inject:
        def factory(token):  # noqa: F811 - a short time-out for the slow answer
            return prov.CloudflareClient(token, transport=cf.transport(timeout=0.5))
    cf.inject(method, path, **inject)
    reply = pw.connect(session, None, 5, factory, None)
    assert reply == {"ok": False, "code": code}
    assert session.get(OnlineBookingConnection, 1) is None and _audits(session) == []
    widget_done = code in ("deploy_failed", "cf_unavailable")
    assert ("online_booking.turnstile_sitekey" in _settings(session)) is widget_done
    assert (pw._authorization(session) == "needs_reauthorization") is (code == "needs_reauthorization")


def test_missing_grant_asks_for_reauthorization(pw, cf, session, setup):
    session.delete(session.get(OnlineBookingCfAuth, 1))
    session.commit()
    assert setup("connect") == {"ok": False, "code": "needs_reauthorization"} and cf.requests == []


def test_busy_while_the_lock_is_held(pw, cf, session, setup, make_session, pg_engine):
    other = make_session()
    with pw._provisioning_lock(other) as held:
        assert held
        assert setup("connect") == {"ok": False, "code": "busy"}
    assert cf.requests == []
    assert setup("connect")["code"] == "deployed"


def test_update_worker(pw, cf, session, setup, bundle):
    setup("connect")
    secrets = dict(cf.scripts[ACCOUNT]["booking"]["secrets"])
    bundle(worker_version="1.5.0")
    uploads = len(cf.seen("PUT", SCRIPTS + "/booking"))
    reply = setup("update_worker")
    assert (reply["ok"], reply["code"], reply["status"]["deployed_worker_version"]) == (True, "updated", "1.5.0")
    meta = cf.scripts[ACCOUNT]["booking"]["metadata"]
    assert meta["keep_bindings"] == ["secret_text"] and "migrations" not in meta
    assert cf.scripts[ACCOUNT]["booking"]["secrets"] == secrets
    assert len(cf.seen("PUT", SCRIPTS + "/booking")) == uploads + 1
    host = session.get(OnlineBookingConnection, 1).worker_host
    assert _audits(session)[-1] == ("online_booking.worker_updated", {"host": host, "worker_version": "1.5.0"})
    assert session.get(OnlineBookingConnection, 1).state == "connecting"


def test_rotate_secret(pw, cf, session, setup):
    setup("connect")
    row = session.get(OnlineBookingConnection, 1)
    row.state = "connected"
    session.commit()
    reply = setup("rotate_secret")
    session.expire_all()
    row = session.get(OnlineBookingConnection, 1)
    secret = crypto.unseal(row.encrypted_secret)
    assert re.fullmatch("[0-9a-f]{64}", secret) and cf.scripts[ACCOUNT]["booking"]["secrets"]["CONNECTOR_SECRET"] == secret
    assert (reply["code"], row.state, row.last_error_code) == ("rotated", "connecting", "")
    assert secret not in repr(reply) and secret not in repr(_audits(session))
    assert _audits(session)[-1] == ("online_booking.secret_rotated", {"host": row.worker_host})


@pytest.mark.parametrize("fn", ["update_worker", "rotate_secret"])
def test_worker_operations_refuse(pw, cf, session, setup, fn):
    setup("connect")
    sealed = session.get(OnlineBookingConnection, 1).encrypted_secret
    with pytest.raises(HTTPException) as err:
        setup(fn, {"force": 1})
    assert (err.value.status_code, err.value.detail) == (400, "حقول غير معروفة: force")
    audits = len(_audits(session))
    cf.inject("PUT", SCRIPTS + "/booking" + ("/secrets" if fn == "rotate_secret" else ""), status=401, json={})
    assert setup(fn) == {"ok": False, "code": "needs_reauthorization"}
    auth = session.get(OnlineBookingCfAuth, 1)
    auth.access_token_sealed = crypto.seal(cf.issue_access())
    auth.refresh_token_sealed = crypto.seal(cf.issue_refresh())
    auth.access_expires_at = utc_now_naive() + timedelta(hours=1)
    auth.last_error_code = ""
    session.commit()
    cf.scripts[ACCOUNT]["booking"]["metadata"]["bindings"] = []
    assert setup(fn) == {"ok": False, "code": "name_conflict"}
    del cf.scripts[ACCOUNT]["booking"]
    writes = len(cf.seen("PUT"))
    assert setup(fn) == {"ok": False, "code": "worker_missing"}
    assert len(cf.seen("PUT")) == writes and len(_audits(session)) == audits
    session.expire_all()
    assert session.get(OnlineBookingConnection, 1).encrypted_secret == sealed


def test_worker_operations_busy(pw, cf, session, setup, make_session, pg_engine):
    setup("connect")
    before = len(cf.requests)
    with pw._provisioning_lock(make_session()) as held:
        assert held
        assert setup("update_worker") == {"ok": False, "code": "busy"}
        assert setup("rotate_secret") == {"ok": False, "code": "busy"}
    assert len(cf.requests) == before


def test_disconnect(pw, session, setup, role, switches):
    assert pw.disconnect(session, 3)["code"] == "disconnected"
    assert session.get(OnlineBookingConnection, 1) is None and _audits(session) == []
    setup("connect")
    role("branch")
    switches(env=False)
    reply = pw.disconnect(session, 3)
    row = session.get(OnlineBookingConnection, 1)
    assert (reply["code"], row.state, row.encrypted_secret) == ("disconnected", "disconnected", "")
    assert row.worker_host and _audits(session)[-1] == (
        "online_booking.connector_disconnected", {"host": row.worker_host, "by": "admin"})


def test_delete_worker(pw, cf, session, setup, switches):
    setup("connect")
    switches(env=True, in_app=False, session=session)
    row = session.get(OnlineBookingConnection, 1)
    host, sub = row.worker_host, row.subdomain
    reply = setup("delete_worker")
    assert reply["code"] == "deleted" and cf.scripts[ACCOUNT] == {} and cf.widgets[ACCOUNT] == []
    assert cf.seen("DELETE", SCRIPTS + "/booking")[0].query == {"force": "true"}
    session.expire_all()
    row = session.get(OnlineBookingConnection, 1)
    assert (row.worker_host, row.encrypted_secret, row.state, row.worker_version, row.last_error_code) == (
        "", "", "not_configured", "", "")
    assert (row.account_id, row.subdomain) == (ACCOUNT, sub)
    settings = _settings(session)
    for key in ("online_booking.turnstile_sitekey", "online_booking.turnstile_mode",
                "online_booking.deployed_worker_version", "online_booking.cf_script_name"):
        assert settings[key] == ""
    assert settings["online_booking.cf_account_name"] == "Smile Clinic"
    actions = [a for a, _ in _audits(session)]
    assert actions[-2:] == ["online_booking.worker_deleted", "online_booking.cf_authorization_forgotten"]
    assert _audits(session)[-2][1] == {"host": host}
    assert session.get(OnlineBookingCfAuth, 1) is None and len(cf.revoked) == 1
    with pytest.raises(HTTPException) as err:
        setup("delete_worker")
    assert err.value.status_code == 409


@pytest.mark.parametrize("mobile", ["true", "false", "raises", "missing"])
def test_delete_keeps_a_shared_authorization(pw, cf, session, setup, monkeypatch, mobile):
    import app.mobile_cloud.setup as mobile_setup
    import sys

    setup("connect")
    if mobile == "missing":
        monkeypatch.setitem(sys.modules, "app.mobile_cloud.setup", None)
    else:
        def configured(s):
            if mobile == "raises":
                raise RuntimeError("relay store unreadable")
            return mobile == "true"
        monkeypatch.setattr(mobile_setup, "configured", configured)
    assert pw._authorization_shared(session) is (mobile == "true")
    setup("delete_worker")
    assert (session.get(OnlineBookingCfAuth, 1) is not None) is (mobile == "true")


def test_delete_refusals_and_missing_script(pw, cf, session, setup):
    setup("connect")
    cf.scripts[ACCOUNT]["booking"]["metadata"]["bindings"] = []
    assert setup("delete_worker") == {"ok": False, "code": "name_conflict"}
    assert cf.seen("DELETE") == [] and session.get(OnlineBookingConnection, 1).worker_host
    del cf.scripts[ACCOUNT]["booking"]
    key = _settings(session)["online_booking.turnstile_sitekey"]
    cf.inject("DELETE", "/client/v4/accounts/%s/challenges/widgets/%s" % (ACCOUNT, key), status=500, json={})
    assert setup("delete_worker") == {"ok": False, "code": "api_error"}
    assert session.get(OnlineBookingConnection, 1).state == "connecting"
    assert setup("delete_worker")["code"] == "deleted"
    assert [r.path for r in cf.seen("DELETE")] == [
        "/client/v4/accounts/%s/challenges/widgets/%s" % (ACCOUNT, key)] * 2


def test_delete_busy(pw, cf, session, setup, make_session, pg_engine):
    setup("connect")
    before = len(cf.requests)
    with pw._provisioning_lock(make_session()):
        assert setup("delete_worker") == {"ok": False, "code": "busy"}
    assert len(cf.requests) == before
