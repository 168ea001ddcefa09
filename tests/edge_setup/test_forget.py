"""Forgetting the stored Cloudflare authorization."""

import logging

import pytest
from sqlalchemy import select

from app.models import AuditLog
from app.online_booking import crypto
from app.online_booking.models import OnlineBookingCfAuth, OnlineBookingConnection


def _audits(session):
    session.expire_all()
    return session.execute(select(AuditLog.action, AuditLog.meta)).all()


def _record(session, refresh):
    session.add(OnlineBookingCfAuth(id=1, refresh_token_sealed=crypto.seal(refresh) if refresh else ""))
    session.commit()


def _factory(cf, prov, **kw):
    return lambda: prov.OAuthClient(transport=cf.transport(**kw))


def test_forget_revokes_after_the_commit(pw, prov, cf, session, secret, bundle, role, switches):
    switches(env=True)
    refresh = cf.issue_refresh()
    _record(session, refresh)
    session.add(OnlineBookingConnection(id=1, worker_host="h", account_id="a" * 32, encrypted_secret="s"))
    session.commit()
    reply = pw.forget_authorization(session, 7, _factory(cf, prov))
    assert (reply["ok"], reply["code"], reply["status"]["authorization"]) == (True, "authorization_forgotten", "none")
    assert session.get(OnlineBookingCfAuth, 1) is None
    assert _audits(session) == [("online_booking.cf_authorization_forgotten", "{}")]
    assert cf.revoked == [refresh]
    conn = session.get(OnlineBookingConnection, 1)
    assert (conn.worker_host, conn.account_id, conn.encrypted_secret) == ("h", "a" * 32, "s")
    # A second call finds nothing and still succeeds.
    assert pw.forget_authorization(session, 7)["code"] == "authorization_forgotten"
    assert len(_audits(session)) == 1 and len(cf.requests) == 1


def test_no_record_means_no_audit_and_no_call(pw, prov, cf, session, bundle, role, switches):
    switches(env=True)
    assert pw.forget_authorization(session, None, _factory(cf, prov))["ok"] is True
    assert _audits(session) == [] and cf.requests == []


def test_empty_refresh_token_does_not_read_the_switch(pw, prov, cf, session, bundle, role, monkeypatch):
    import app.online_booking.rules as rules

    calls = []
    real = rules.feature_state
    monkeypatch.setattr(rules, "feature_state", lambda s: calls.append(1) or real(s))
    _record(session, "")
    pw.forget_authorization(session, 1, _factory(cf, prov))
    assert session.get(OnlineBookingCfAuth, 1) is None and len(_audits(session)) == 1
    assert cf.requests == [] and len(calls) == 1  # only the status document read it


def test_switch_off_forgets_without_revoking(pw, prov, cf, session, secret, bundle, role, switches):
    switches(env=False)
    _record(session, cf.issue_refresh())
    pw.forget_authorization(session, 1, _factory(cf, prov))
    assert session.get(OnlineBookingCfAuth, 1) is None and cf.requests == []


@pytest.mark.parametrize("failure", ["refused", "400"])
def test_failed_revocation_still_forgets_and_is_logged(pw, prov, cf, session, secret, bundle, role, switches, caplog,
                                                       failure):
    switches(env=True)
    refresh = cf.issue_refresh()
    _record(session, refresh)
    if failure == "refused":
        port = cf.port
        cf.close()
        factory = _factory(cf, prov, port=port)
        code = "network"
    else:
        cf.inject("POST", "/oauth2/revoke", status=400, json={"error": "invalid_token"})
        factory = _factory(cf, prov)
        code = "invalid_token"
    with caplog.at_level(logging.INFO):
        reply = pw.forget_authorization(session, 1, factory)
    assert reply["code"] == "authorization_forgotten" and session.get(OnlineBookingCfAuth, 1) is None
    logged = [r.getMessage() for r in caplog.records if "cf_revoke_failed" in r.getMessage()]
    assert logged == ["online_booking.cf_revoke_failed code=%r" % code]
    assert refresh not in caplog.text


def test_other_revocation_errors_propagate_after_the_commit(pw, session, secret, bundle, role, switches):
    switches(env=True)
    _record(session, "rt")

    def broken():
        raise KeyError("factory")

    with pytest.raises(KeyError):
        pw.forget_authorization(session, 1, broken)
    assert session.get(OnlineBookingCfAuth, 1) is None
