"""The stored Cloudflare authorization: its state, token storage, the
access token with its refresh under the row lock, and the platform error
replies."""

import threading
import time
from datetime import timedelta

import pytest

from app.clockkit import utc_now_naive
from app.models import SystemSetting
from app.online_booking import crypto
from app.online_booking.models import OnlineBookingCfAuth
from ..lockwaits import waiters
from ..statements import sent_statements


def _grant(session, cf, seconds_left=3600, access=None, refresh=None, **fields):
    access = cf.issue_access() if access is None else access
    refresh = cf.issue_refresh() if refresh is None else refresh
    auth = OnlineBookingCfAuth(
        id=1, access_token_sealed=crypto.seal(access) if access else "",
        refresh_token_sealed=crypto.seal(refresh) if refresh else "",
        access_expires_at=None if seconds_left is None else utc_now_naive() + timedelta(seconds=seconds_left),
        granted_scopes="old-scope", **fields)
    session.add(auth)
    session.commit()
    return access, refresh


def _oauth(cf, prov, timeout=5.0):
    return lambda: prov.OAuthClient(transport=cf.transport(timeout=timeout))


def _stored(session):
    session.expire_all()
    return session.get(OnlineBookingCfAuth, 1)


@pytest.fixture
def frozen(pw, monkeypatch):
    now = utc_now_naive().replace(microsecond=0)
    monkeypatch.setattr(pw, "utc_now_naive", lambda: now)
    return now


@pytest.mark.parametrize("fields, state", [
    (None, "none"),
    ({"refresh_token_sealed": "", "last_error_code": ""}, "none"),
    ({"refresh_token_sealed": "", "last_error_code": "needs_reauthorization"}, "needs_reauthorization"),
    ({"refresh_token_sealed": "SEAL", "last_error_code": "needs_reauthorization"}, "needs_reauthorization"),
    ({"refresh_token_sealed": "SEAL", "last_error_code": ""}, "ok"),
    ({"refresh_token_sealed": "not-a-sealed-token", "last_error_code": ""}, "needs_reauthorization"),
])
def test_authorization_state(pw, session, secret, fields, state):
    if fields is not None:
        fields = {k: crypto.seal("rt") if v == "SEAL" else v for k, v in fields.items()}
        session.add(OnlineBookingCfAuth(id=1, **fields))
        session.commit()
    assert pw._authorization(session) == state


def test_store_tokens_and_mark(pw, prov, session, secret, frozen):
    auth = OnlineBookingCfAuth(id=1, granted_scopes="old", last_error_code="needs_reauthorization")
    pending = SystemSetting(key="caller.pending", value="x")
    session.add(pending)
    pw._store_tokens(session, auth, prov.TokenSet("at", "rt", 120, "new-scope"), first=True)
    stored = _stored(session)
    assert (crypto.unseal(stored.access_token_sealed), crypto.unseal(stored.refresh_token_sealed)) == ("at", "rt")
    assert stored.access_expires_at == frozen + timedelta(seconds=120)
    assert (stored.granted_scopes, stored.granted_account_ids, stored.obtained_at) == ("new-scope", "[]", frozen)
    assert (stored.last_refresh_at, stored.last_error_code) == (None, "")
    assert session.get(SystemSetting, "caller.pending").value == "x"  # the caller's session was committed
    stored.granted_account_ids = '["a"]'
    pw._store_tokens(session, stored, prov.TokenSet("at2", "rt2", 60, ""), first=False)
    stored = _stored(session)
    assert (stored.granted_scopes, stored.granted_account_ids, stored.last_refresh_at) == ("new-scope", '["a"]', frozen)
    assert pw._authorization(session) == "ok"

    session.add(SystemSetting(key="caller.second", value="y"))
    pw._mark_reauthorization(session)
    stored = _stored(session)
    assert (stored.access_token_sealed, stored.refresh_token_sealed, stored.access_expires_at) == ("", "", None)
    assert (stored.last_error_code, stored.granted_scopes, stored.obtained_at) == (REAUTH, "new-scope", frozen)
    assert session.get(SystemSetting, "caller.second").value == "y"
    assert pw._authorization(session) == REAUTH


REAUTH = "needs_reauthorization"


def test_mark_without_a_record_creates_it(pw, session):
    pw._mark_reauthorization(session)
    assert _stored(session).last_error_code == REAUTH


@pytest.mark.parametrize("fields", [
    None, {"refresh_token_sealed": ""}, {"last_error_code": REAUTH},
])
def test_access_token_without_a_usable_grant(pw, prov, cf, session, secret, fields):
    if fields is not None:
        session.add(OnlineBookingCfAuth(id=1, **dict({"refresh_token_sealed": crypto.seal("rt")}, **fields)))
        session.commit()
    before = [(r.access_token_sealed, r.last_error_code) for r in session.query(OnlineBookingCfAuth)]
    with pytest.raises(pw._NeedsReauthorization):
        pw._access_token(session, _oauth(cf, prov))
    assert [(r.access_token_sealed, r.last_error_code) for r in session.query(OnlineBookingCfAuth)] == before
    assert cf.requests == []


def test_token_with_61_seconds_left_is_used_without_lock_or_commit(pw, prov, cf, session, secret, frozen, db_url):
    access, _ = _grant(session, cf)
    _stored(session).access_expires_at = frozen + timedelta(seconds=61)
    session.commit()
    session.add(SystemSetting(key="caller.pending", value="x"))
    with sent_statements(session.get_bind()) as statements:
        assert pw._access_token(session, _oauth(cf, prov)) == access
    assert not any("FOR UPDATE" in s for s in statements)
    session.rollback()
    assert session.get(SystemSetting, "caller.pending") is None  # nothing was committed
    assert cf.requests == []


@pytest.mark.parametrize("left", [60, 0, -100, None])
def test_stale_token_is_refreshed_under_the_lock(pw, prov, cf, session, secret, frozen, left, db_url):
    _, refresh = _grant(session, cf, seconds_left=None if left is None else 0)
    if left is not None:
        _stored(session).access_expires_at = frozen + timedelta(seconds=left)
        session.commit()
    session.add(SystemSetting(key="caller.pending", value="x"))
    with sent_statements(session.get_bind()) as statements:
        token = pw._access_token(session, _oauth(cf, prov))
    assert token in cf.access_tokens
    sent = cf.seen("POST", "/oauth2/token")
    assert len(sent) == 1 and sent[0].form()["refresh_token"] == refresh
    if db_url.startswith("postgresql"):
        assert any("FOR UPDATE" in s for s in statements)
    stored = _stored(session)
    assert crypto.unseal(stored.access_token_sealed) == token
    assert (stored.access_expires_at, stored.last_refresh_at, stored.granted_scopes) == (
        frozen + timedelta(seconds=3600), frozen, "old-scope")
    assert session.get(SystemSetting, "caller.pending").value == "x"


def test_unopenable_access_token_counts_as_absent(pw, prov, cf, session, secret):
    _grant(session, cf)
    _stored(session).access_token_sealed = "garbage"
    session.commit()
    assert pw._access_token(session, _oauth(cf, prov)) in cf.access_tokens
    assert len(cf.seen("POST", "/oauth2/token")) == 1


def test_unopenable_refresh_token_marks_lost(pw, prov, cf, session, secret):
    _grant(session, cf, seconds_left=0)
    _stored(session).refresh_token_sealed = "garbage"
    session.commit()
    with pytest.raises(pw._NeedsReauthorization):
        pw._access_token(session, _oauth(cf, prov))
    assert _stored(session).last_error_code == REAUTH and cf.requests == []


TRANSIENT = {"network", "rate_limited", "temporarily_unavailable", "server_error"}


@pytest.mark.parametrize("inject, transient", [
    ({"status": 400, "json": {"error": "invalid_grant"}}, False),
    ({"status": 400, "json": {"error": "temporarily_unavailable"}}, True),
    ({"status": 503, "body": b"<html>"}, True),
    ({"status": 429, "json": {}}, True),
    ({"drop": True}, False),
    ({"status": 200, "json": {"access_token": "a", "refresh_token": "r", "token_type": "mac"}}, False),
    ("refused", True),
])
def test_refresh_failures(pw, prov, cf, session, secret, inject, transient):
    access, refresh = _grant(session, cf, seconds_left=10)
    before = (_stored(session).access_token_sealed, _stored(session).refresh_token_sealed)
    session.add(SystemSetting(key="caller.pending", value="x"))
    if inject == "refused":
        port = cf.port
        cf.close()
        factory = lambda: prov.OAuthClient(transport=cf.transport(port=port))  # noqa: E731
    else:
        cf.inject("POST", "/oauth2/token", **inject)
        factory = _oauth(cf, prov)
    if transient:
        with pytest.raises(prov.CloudflareError) as err:
            pw._access_token(session, factory)
        assert (err.value.code, err.value.status, err.value.cf_codes, err.value.__cause__) == (
            "cf_unavailable", 0, (), None)
        stored = _stored(session)
        assert (stored.access_token_sealed, stored.refresh_token_sealed) == before
        assert stored.last_error_code == "" and session.get(SystemSetting, "caller.pending") is None
    else:
        with pytest.raises(pw._NeedsReauthorization) as err:
            pw._access_token(session, factory)
        assert err.value.__cause__ is None
        stored = _stored(session)
        assert (stored.access_token_sealed, stored.refresh_token_sealed, stored.access_expires_at) == ("", "", None)
        assert pw._authorization(session) == REAUTH
        assert session.get(SystemSetting, "caller.pending").value == "x"


@pytest.mark.parametrize("code, status, transient", [
    ("network", 0, True), ("rate_limited", 429, True), ("temporarily_unavailable", 400, True),
    ("server_error", 0, True), ("oauth_error", 503, True), ("invalid_grant", 500, True),
    ("response_lost", 0, False), ("oauth_error", 499, False), ("token_invalid", 0, False), ("bad_host", 0, False),
    ("invalid_grant", 400, False),
])
def test_transient_refresh_failure(pw, prov, code, status, transient):
    assert pw._transient_refresh_failure(prov.CloudflareError(code, status)) is transient


@pytest.mark.parametrize("code, stage, reply, marked", [
    ("unauthorized", "deploy_failed", REAUTH, True),
    ("timeout", "x", "cf_unavailable", False), ("network", "", "cf_unavailable", False),
    ("response_lost", "", "cf_unavailable", False), ("cf_unavailable", "s", "cf_unavailable", False),
    ("rate_limited", "s", "rate_limited", False), ("bad_script", "deploy_failed", "deploy_failed", False),
    ("bad_script", "", "bad_script", False), ("forbidden", "subdomain_unavailable", "subdomain_unavailable", False),
])
def test_cf_fail(pw, prov, session, code, stage, reply, marked):
    assert pw._cf_fail(session, prov.CloudflareError(code), stage) == {"ok": False, "code": reply}
    stored = _stored(session)
    assert (stored is not None and stored.last_error_code == REAUTH) is marked


def test_api_and_oauth_clients(pw, prov, cf, session, secret):
    access, _ = _grant(session, cf)
    made = []
    client = pw._api(session, lambda token: made.append(token) or "client", None)
    assert (client, made) == ("client", [access])
    default = pw._api(session, None, None)
    assert isinstance(default, prov.CloudflareClient)
    default.close()
    oauth = pw._oauth(None)
    assert isinstance(oauth, prov.OAuthClient)
    oauth.close()
    assert pw._oauth(lambda: "mine") == "mine"


def test_two_stale_callers_cause_one_refresh(pw, prov, cf, make_session, pg_engine, secret):
    first, second = make_session(), make_session()
    _grant(first, cf, seconds_left=5)
    # the first refresh is held at the fake until the second caller is seen waiting for it
    cf.refresh_gate = threading.Event()
    results, errors = {}, []

    def run(name, s):
        try:
            results[name] = pw._access_token(s, _oauth(cf, prov))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    a = threading.Thread(target=run, args=("a", first))
    a.start()
    deadline = time.monotonic() + 120   # a bound for a hang: the waiter is judged by pg_locks
    while not cf.seen("POST", "/oauth2/token") and time.monotonic() < deadline:
        time.sleep(0.01)
    b = threading.Thread(target=run, args=("b", second))
    b.start()
    waited = False
    with pg_engine.connect() as watch:
        # ends once the second waits, or sends a refresh of its own
        while len(cf.seen("POST", "/oauth2/token")) == 1 and time.monotonic() < deadline:
            if waiters(watch):
                waited = True
                break
            watch.rollback()
            time.sleep(0.02)
    cf.refresh_gate.set()
    a.join(120)
    b.join(120)
    assert errors == [] and waited
    assert results["a"] == results["b"] and results["a"] in cf.access_tokens
    assert len(cf.seen("POST", "/oauth2/token")) == 1
