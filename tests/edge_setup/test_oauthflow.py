"""Linking the Cloudflare account: start, the browser's return, completion
and what follows it, against the fake authorization server and API."""

import json
import threading
import urllib.parse
from datetime import timedelta

import pytest
from fastapi import HTTPException
from sqlalchemy import select

from app.clockkit import utc_now_naive
from app.models import AuditLog
from app.online_booking import crypto
from app.online_booking.models import OnlineBookingCfAuth, OnlineBookingConnection, OnlineBookingOAuthPending

ACCOUNT = "0123456789abcdef0123456789abcdef"
ORIGIN = "https://clinic.example:8443"


@pytest.mark.parametrize("value, host, origin", [
    ("https://clinic.example:8443", "clinic.example:8443", "https://clinic.example:8443"),
    ("HTTPS://Clinic.Example:8443", "clinic.example:8443", "https://clinic.example:8443"),
    ("  http://clinic.example  ", "clinic.example", "http://clinic.example"),
    ("http://clinic.example:8000", "clinic.example", "http://clinic.example:8000"),
    ("http://clinic.example", "clinic.example:8000", ""),
    ("http://clinic.example/", "clinic.example", ""),
    ("http://clinic.example?x", "clinic.example", ""),
    ("http://clinic.example#f", "clinic.example", ""),
    ("http://u@clinic.example", "clinic.example", ""),
    ("http://u:p@clinic.example", "clinic.example", ""),
    ("ftp://clinic.example", "clinic.example", ""),
    ("http://other.example", "clinic.example", ""),
    ("http://clinic.example", "", ""),
    ("http://clinic.example:99999", "clinic.example", ""),
    ("http://clinic.example:x", "clinic.example", ""),
    ("http://[::1", "clinic.example", ""),
    ("http://" + "a" * 241 + ".example", "a" * 241 + ".example", ""),
    ("http://" + "a" * 240 + ".example", "a" * 240 + ".example", "http://" + "a" * 240 + ".example"),
    (None, "clinic.example", ""),
])
def test_clean_origin(pw, value, host, origin):
    assert pw._clean_origin(value, host) == origin


@pytest.fixture
def flow(pw, prov, cf, session, secret, bundle, role, switches, waits):
    switches(env=True, in_app=False, session=session)
    cf.add_account(ACCOUNT, "Smile Clinic")

    class Flow:
        def factory(self, token):
            return prov.CloudflareClient(token, transport=cf.transport())

        def oauth_factory(self):
            return prov.OAuthClient(transport=cf.transport())

        def start(self, actor=5, origin=ORIGIN, host="clinic.example:8443"):
            reply = pw.oauth_start(session, {"return_origin": origin}, actor, host)
            query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(reply["authorize_url"]).query))
            return query

        def browser(self, query):
            """The user approves: the fake issues a code bound to the PKCE challenge."""
            code = cf.grant(query["code_challenge"], query["client_id"], query["redirect_uri"])
            return {"code": code, "state": query["state"], "iss": prov.OAUTH_ISSUER}

        def complete(self, fields, actor=5, s=None):
            return pw.oauth_complete(s or session, fields, actor, self.factory, self.oauth_factory)

    return Flow()


def _pending(session):
    session.expire_all()
    return session.execute(select(OnlineBookingOAuthPending)).scalars().all()


def test_first_link_deploys(pw, prov, cf, session, flow):
    query = flow.start()
    assert query["client_id"] == prov.OAUTH_CLIENT_ID
    nonce, _, encoded = query["state"].partition(".")
    assert len(nonce) == 43 and prov._b64url(ORIGIN.encode()) == encoded
    [row] = _pending(session)
    assert row.state_hash == pw._state_hash(nonce) and nonce not in row.state_hash
    assert (row.actor_id, row.return_origin, row.expires_at - row.created_at) == (5, ORIGIN, timedelta(seconds=600))
    reply = flow.complete(flow.browser(query))
    assert (reply["ok"], reply["code"]) == (True, "deployed")
    auth = session.get(OnlineBookingCfAuth, 1)
    assert json.loads(auth.granted_account_ids) == [ACCOUNT] and auth.obtained_at is not None
    actions = [a.action for a in session.execute(select(AuditLog)).scalars()]
    assert actions == ["online_booking.cf_authorized", "online_booking.worker_deployed"]
    assert _pending(session)[0].used_at is not None and _pending(session)[0].verifier_sealed == ""
    assert flow.complete(flow.browser(query)) == {"ok": False, "code": "state_replayed"}
    # Linking again: the connection is there, no update due.
    assert flow.complete(flow.browser(flow.start()))["code"] == "reauthorized"


def test_second_start_supersedes_and_old_rows_go(pw, cf, session, flow):
    old = OnlineBookingOAuthPending(state_hash="x" * 64, created_at=utc_now_naive() - timedelta(seconds=86401),
                                    expires_at=utc_now_naive())
    session.add(old)
    session.commit()
    first = flow.start()
    second = flow.start()
    assert len(_pending(session)) == 2
    assert flow.complete(flow.browser(first)) == {"ok": False, "code": "state_replayed"}
    assert flow.complete(flow.browser(second))["ok"] is True


@pytest.mark.parametrize("mangle, code", [
    (lambda s: s.replace(".", ""), "state_invalid"),
    (lambda s: s.split(".")[0] + ".", "state_invalid"),
    (lambda s: "." + s.split(".")[1], "state_invalid"),
    (lambda s: s + "A" * (1025 - len(s)), "state_invalid"),
    (lambda s: s.split(".")[0] + "." + "aHR0cDovL290aGVy", "state_invalid"),
    (lambda s: s.split(".")[0] + ".\u0663\u0663", "state_invalid"),
    (lambda s: s.split(".")[0] + "./w", "state_invalid"),
    (lambda s: ("Y" if s[0] == "Z" else "Z") + s[1:], "state_invalid"),   # another first character
])
def test_bad_states(pw, session, flow, mangle, code):
    query = flow.start()
    fields = flow.browser(query)
    fields["state"] = mangle(fields["state"])
    assert flow.complete(fields) == {"ok": False, "code": code}
    assert _pending(session)[0].used_at is None


def test_other_user_and_expiry_leave_the_row_usable(pw, session, flow, monkeypatch):
    query = flow.start(actor=5)
    fields = flow.browser(query)
    assert flow.complete(fields, actor=6) == {"ok": False, "code": "state_invalid"}
    assert flow.complete(fields, actor=None) == {"ok": False, "code": "state_invalid"}
    start = _pending(session)[0].created_at
    monkeypatch.setattr(pw, "utc_now_naive", lambda: start + timedelta(seconds=601))
    assert flow.complete(fields) == {"ok": False, "code": "state_expired"}
    assert _pending(session)[0].used_at is None
    monkeypatch.setattr(pw, "utc_now_naive", lambda: start + timedelta(seconds=600))
    assert flow.complete(fields)["ok"] is True


@pytest.mark.parametrize("change, code", [
    ({"error": "access_denied"}, "oauth_denied"),
    ({"error": "server_error"}, "oauth_cancelled"),
    ({"iss": "https://evil.example"}, "state_invalid"),
    ({"code": "a b"}, "code_rejected"), ({"code": "a\tb"}, "code_rejected"), ({"code": "a\u2028b"}, "code_rejected"),
    ({"code": "c" * 2049}, "code_rejected"), ({"code": ""}, "code_rejected"),
    ({"code": "unknown"}, "code_rejected"),
])
def test_refusals_after_the_state_is_used_up(pw, cf, session, flow, change, code):
    fields = dict(flow.browser(flow.start()), **change)
    assert flow.complete(fields) == {"ok": False, "code": code}
    assert _pending(session)[0].used_at is not None
    assert flow.complete(fields) == {"ok": False, "code": "state_replayed"}


def test_missing_iss_passes_and_exchange_failures(pw, cf, session, flow):
    fields = flow.browser(flow.start())
    del fields["iss"]
    assert flow.complete(fields)["ok"] is True
    for inject, code in (({"drop": True}, "cf_unavailable"), ({"status": 429, "json": {}}, "rate_limited"),
                         ({"status": 400, "json": {"error": "invalid_grant"}}, "code_rejected")):
        cf.inject("POST", "/oauth2/token", **inject)
        assert flow.complete(flow.browser(flow.start())) == {"ok": False, "code": code}


def test_no_account(pw, cf, session, flow):
    cf.accounts.clear()
    assert flow.complete(flow.browser(flow.start())) == {"ok": False, "code": "no_account"}
    auth = session.get(OnlineBookingCfAuth, 1)
    assert auth.granted_account_ids == "[]" and crypto.unseal(auth.refresh_token_sealed)
    audit = session.execute(select(AuditLog)).scalars().one()
    assert (audit.action, json.loads(audit.meta)) == ("online_booking.cf_authorized", {"accounts": 0})


def test_after_authorization_branches(pw, cf, session, flow, bundle, switches):
    assert flow.complete(flow.browser(flow.start()))["code"] == "deployed"
    row = session.get(OnlineBookingConnection, 1)
    row.account_id = "f" * 32
    session.commit()
    assert flow.complete(flow.browser(flow.start())) == {"ok": False, "code": "account_mismatch"}
    row.account_id, row.encrypted_secret = ACCOUNT, ""
    session.commit()
    reply = flow.complete(flow.browser(flow.start()))
    assert (reply["code"], reply["master_regenerated"]) == ("repaired", True)
    bundle(worker_version="9.0.0")
    switches(env=True, in_app=True, session=session)
    uploads = len(cf.seen("PUT", "/client/v4/accounts/%s/workers/scripts/booking" % ACCOUNT))
    reply = flow.complete(flow.browser(flow.start()))
    assert reply["code"] == "reauthorized" and reply["status"]["deployed_worker_version"] == "9.0.0"
    assert len(cf.seen("PUT", "/client/v4/accounts/%s/workers/scripts/booking" % ACCOUNT)) == uploads + 1
    bundle(worker_version="9.1.0")
    cf.inject("PUT", "/client/v4/accounts/%s/workers/scripts/booking" % ACCOUNT, status=500, json={})
    assert flow.complete(flow.browser(flow.start())) == {"ok": False, "code": "api_error"}


def test_guards(pw, session, flow, switches, role):
    with pytest.raises(HTTPException) as err:
        pw.oauth_start(session, {"return_origin": "http://x/"}, 1, "x")
    assert (err.value.status_code, err.value.detail) == (400, "return_origin غير صحيح.")
    with pytest.raises(HTTPException) as err:
        pw.oauth_complete(session, {"code": "c", "other": 1}, 1)
    assert err.value.status_code == 400
    switches(env=False)
    with pytest.raises(HTTPException) as err:
        flow.start()
    assert err.value.status_code == 409


def test_two_completions_of_one_state(pw, cf, flow, make_session, pg_engine, session):
    fields = flow.browser(flow.start())
    replies = []
    barrier = threading.Barrier(2)

    def run():
        s = make_session()
        barrier.wait()
        replies.append(flow.complete(dict(fields), s=s))

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    codes = sorted(r["code"] for r in replies)
    assert codes.count("state_replayed") == 1 and len(codes) == 2
    assert len(cf.seen("POST", "/oauth2/token")) == 1
