"""The mobile bearer token and the server idle rule."""

import os
import subprocess
import sys
from datetime import datetime, timedelta, timezone

import pytest
from fastapi import HTTPException

from app.security import TokenError

from .conftest import Creds, add_user, minutes, token


def refusal(fn, *args):
    with pytest.raises(HTTPException) as err:
        fn(*args)
    assert err.value.status_code == 401 and err.value.headers is None
    return err.value.detail


def test_no_credentials_decodes_nothing(mg, session, monkeypatch):
    def decoder(*args, **kwargs):
        raise AssertionError("decoded")

    monkeypatch.setattr(mg, "decode_access_token_payload", decoder)
    assert refusal(mg.get_current_mobile_user, None, session) == "Not authenticated"


def test_decoder_is_asked_without_the_version_check(mg, session, monkeypatch):
    user = add_user(session)
    seen = []

    def decoder(*args, **kwargs):
        seen.append((args, kwargs))
        return {"scope": "mobile", "sub": "amal"}

    monkeypatch.setattr(mg, "decode_access_token_payload", decoder)
    assert mg.get_current_mobile_user(Creds("abc"), session) is user
    assert seen == [(("abc",), {"verify_auth_version": False})]


def test_decoder_errors_pass_through(mg, session):
    with pytest.raises(TokenError) as err:
        mg.get_current_mobile_user(Creds("not-a-token"), session)
    assert (err.value.status_code, err.value.detail) == (401, "Invalid token")


@pytest.mark.parametrize("scope, accepted", [
    ("mobile", True), ("  MOBILE ", True), (None, False), ("", False), ("   ", False), ("desktop", False),
    ("mobile-app", False),
])
def test_scope(mg, session, scope, accepted):
    user = add_user(session)
    creds = Creds(token(scope=scope))
    if accepted:
        assert mg.get_current_mobile_user(creds, session) is user
    else:
        assert refusal(mg.get_current_mobile_user, creds, session) == "mobile_token_scope_required"


def test_user_lookup(mg, session):
    add_user(session, "inactive", is_active=False)
    add_user(session, "deleted", is_deleted=True)
    nameless = add_user(session, "")
    assert refusal(mg.get_current_mobile_user, Creds(token("inactive")), session) == "Invalid user"
    assert refusal(mg.get_current_mobile_user, Creds(token("deleted")), session) == "Invalid user"
    assert refusal(mg.get_current_mobile_user, Creds(token("nobody")), session) == "Invalid user"
    assert refusal(mg.get_current_mobile_user, Creds(token(" inactive")), session) == "Invalid user"
    assert mg.get_current_mobile_user(Creds(token(None)), session) is nameless  # no "sub"


@pytest.mark.parametrize("ver, auth_version, outcome", [
    (None, 1, "ok"), (None, 0, "ok"), (0, 1, "ok"), (-5, 1, "ok"), ("2", 2, "ok"), (" 2 ", 2, "ok"),
    (2.7, 2, "ok"), (1, -3, "ok"),
    ("abc", 1, "Invalid token"), ("1.5", 1, "Invalid token"),
    (3, 2, "Session expired — please log in again"), (1, 2, "Session expired — please log in again"),
])
def test_versions(mg, session, ver, auth_version, outcome):
    user = add_user(session, auth_version=auth_version)
    creds = Creds(token(auth_version=ver))
    if outcome == "ok":
        assert mg.get_current_mobile_user(creds, session) is user
    else:
        with pytest.raises(HTTPException) as err:
            mg.get_current_mobile_user(creds, session)
        assert err.value.detail == outcome
        if outcome == "Invalid token":
            assert isinstance(err.value.__cause__, ValueError)


def test_user_without_auth_version(mg, monkeypatch):
    class Session:
        def exec(self, stmt):
            return self

        def first(self):
            return type("U", (), {"is_active": True})()

    monkeypatch.setattr(mg, "decode_access_token_payload", lambda t, **k: {"scope": "mobile", "ver": 1})
    assert mg.get_current_mobile_user(Creds("x"), Session()) is not None


@pytest.mark.parametrize("raw, expected", [
    (None, None), ("", None), ("0", None), ("-5", None), ("abc", None), ("1.5", None), (" 30 ", minutes(30)),
    ("+7", minutes(7)), ("9" * 30, None),
])
def test_idle_timeout_from_env(mg, monkeypatch, raw, expected):
    if raw is None:
        monkeypatch.delenv("QUORVEL_MOBILE_IDLE_MINUTES", raising=False)
    else:
        monkeypatch.setenv("QUORVEL_MOBILE_IDLE_MINUTES", raw)
    assert mg._idle_timeout_from_env() == expected


def test_idle_timeout_fixed_at_load(tmp_path):
    env = dict(os.environ, QUORVEL_MOBILE_IDLE_MINUTES=" 45 ", PYTHONPATH=os.pathsep.join(sys.path),
               DATABASE_URL=f"sqlite:///{tmp_path / 'clinic.db'}")
    program = "import app.handsetguard as g; print(repr(g.MOBILE_SERVER_IDLE_TIMEOUT))"
    out = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "datetime.timedelta(seconds=2700)"


NOW = datetime(2024, 5, 1, 12, 0, 0)


@pytest.mark.parametrize("last, timeout, expired", [
    (NOW - minutes(30), minutes(30), True),
    (NOW - minutes(31), minutes(30), True),
    (NOW - minutes(30) + timedelta(seconds=1), minutes(30), False),
    (NOW + minutes(5), minutes(30), False),
    (None, minutes(30), False),
    (NOW - minutes(600), None, False),
    ((NOW - minutes(60)).replace(tzinfo=timezone.utc), minutes(30), False),
    ("2024-05-01", minutes(30), False),
])
def test_idle_rule(mg, monkeypatch, last, timeout, expired):
    monkeypatch.setattr(mg, "MOBILE_SERVER_IDLE_TIMEOUT", timeout)
    assert mg._mobile_idle_expired(last, NOW) is expired
