"""The three dependencies mounted on routes as the host mounts them, under
FastAPI's TestClient."""

import inspect

import pytest
from fastapi import Depends, FastAPI, Request
from fastapi.testclient import TestClient
from sqlalchemy.orm import object_session
from sqlmodel import Session

from app.db import get_session
from app.models import MobileDevice

from .conftest import KEY, UID, add_device, add_user, minutes, token


@pytest.fixture
def client(mg, engine):
    app = FastAPI()

    @app.get("/me")
    def me(user=Depends(mg.get_current_mobile_user)):
        return {"user": user.username}

    @app.get("/device")
    def device(request: Request, user=Depends(mg.require_mobile_device), session: Session = Depends(get_session)):
        return {"user": user.username, "same_session": object_session(user) is session,
                "device_id": request.state.quorvel_mobile_device_id,
                "device_uid": request.state.quorvel_mobile_device_uid}

    @app.get("/read")
    def read(user=Depends(mg.require_mobile_perm("patients.read"))):
        return {"user": user.username}

    @app.get("/write")
    def write(user=Depends(mg.require_mobile_perm("patients.write"))):
        return {"user": user.username}

    with TestClient(app) as c:
        yield c


def headers(bearer=None, uid=UID, key=KEY):
    out = {}
    if bearer:
        out["Authorization"] = f"Bearer {bearer}"
    if uid is not None:
        out["x-quorvel-mobile-device-id"] = uid
    if key is not None:
        out["X-Quorvel-Mobile-Device-Key"] = key
    return out


def seen(session, row):
    session.expire_all()
    return session.get(MobileDevice, row.id).last_seen_at


def test_signatures(mg):
    params = inspect.signature(mg.require_mobile_device).parameters
    assert list(params) == ["request", "user", "session"]
    assert params["request"].annotation is Request
    assert params["user"].default.dependency is mg.get_current_mobile_user
    assert params["session"].default.dependency is get_session
    creds = inspect.signature(mg.get_current_mobile_user).parameters["creds"].default
    from app.deps import bearer
    assert creds.dependency is bearer
    first, second = mg.require_mobile_perm("a"), mg.require_mobile_perm("a")
    assert first is not second and first.__name__ == "_dependency"
    dep = inspect.signature(first).parameters
    assert list(dep) == ["user", "session"] and dep["user"].default.dependency is mg.require_mobile_device
    assert (mg.MOBILE_API_READ_ONLY, mg.MOBILE_WRITES_ENABLED, mg.MOBILE_RADIOLOGY_ENABLED) == (True, False, False)
    assert (mg.MOBILE_DEVICE_HEADER, mg.MOBILE_DEVICE_KEY_HEADER) == (
        "X-Quorvel-Mobile-Device-ID", "X-Quorvel-Mobile-Device-Key")


def test_whole_chain(client, session):
    user = add_user(session, permissions="patients.read")
    row = add_device(session, user.id, last_seen_at=None)
    got = client.get("/device", headers=headers(token()))
    assert got.status_code == 200
    assert got.json() == {"user": "amal", "same_session": True, "device_id": row.id, "device_uid": UID}
    assert seen(session, row) is not None
    assert client.get("/read", headers=headers(token())).json() == {"user": "amal"}


def test_bearer_refusal_comes_first(client, session):
    user = add_user(session, permissions="patients.read")
    row = add_device(session, user.id, last_seen_at=None)
    for path in ("/me", "/device", "/read"):
        got = client.get(path, headers=headers(None))
        assert (got.status_code, got.json()) == (401, {"detail": "Not authenticated"})
    got = client.get("/read", headers=headers(token(scope=None)))
    assert (got.status_code, got.json()["detail"]) == (401, "mobile_token_scope_required")
    assert seen(session, row) is None


def signed_elsewhere():
    import jwt

    return jwt.encode({"sub": "amal", "type": "access", "scope": "mobile", "ver": 1}, "another-secret",
                      algorithm="HS256")


@pytest.mark.parametrize("bearer", [
    pytest.param(lambda: token(lifetime=minutes(-1)), id="expired"),
    pytest.param(signed_elsewhere, id="wrongly-signed"),
    pytest.param(lambda: "not.a.token", id="malformed"),
    pytest.param(lambda: token(type="refresh"), id="refresh-token"),
])
def test_unusable_tokens_answer_401(client, session, bearer):
    user = add_user(session, permissions="patients.read")
    row = add_device(session, user.id, last_seen_at=None)
    for path in ("/me", "/read"):
        got = client.get(path, headers=headers(bearer()))
        assert (got.status_code, got.json()) == (401, {"detail": "Invalid token"})
    assert seen(session, row) is None


def test_device_refusal_before_the_permission(client, session, mg, monkeypatch):
    user = add_user(session)
    add_device(session, user.id)
    asked = []
    monkeypatch.setattr(mg, "get_user_permissions", lambda u, s: asked.append(u) or set())
    for uid in (None, "   "):
        got = client.get("/read", headers=headers(token(), uid=uid))
        assert (got.status_code, got.json()["detail"]) == (403, "mobile_device_required")
    got = client.get("/read", headers=headers(token(), key="short"))
    assert (got.status_code, got.json()["detail"]) == (403, "mobile_device_key_required")
    assert asked == []


def test_forbidden_after_the_touch(client, session):
    user = add_user(session, permissions="patients.read")
    row = add_device(session, user.id, last_seen_at=None)
    got = client.get("/write", headers=headers(token()))
    assert (got.status_code, got.json()["detail"]) == (403, "mobile_forbidden")
    assert seen(session, row) is not None


def test_each_dependency_tests_its_permission(client, session):
    reader = add_user(session, "reader", permissions="patients.read")
    writer = add_user(session, "writer", permissions="patients.write")
    add_device(session, reader.id, "reader-phone-0001")
    add_device(session, writer.id, "writer-phone-0001")
    outcomes = {
        (name, path): client.get(path, headers=headers(token(name), uid=f"{name}-phone-0001")).status_code
        for name in ("reader", "writer") for path in ("/read", "/write")
    }
    assert outcomes == {("reader", "/read"): 200, ("reader", "/write"): 403,
                        ("writer", "/read"): 403, ("writer", "/write"): 200}


def test_idle_device_refused_over_http(client, session, mg, monkeypatch):
    monkeypatch.setattr(mg, "MOBILE_SERVER_IDLE_TIMEOUT", minutes(30))
    user = add_user(session, permissions="patients.read")
    import app.clockkit
    stale = app.clockkit.utc_now_naive() - minutes(31)
    row = add_device(session, user.id, last_seen_at=stale)
    got = client.get("/read", headers=headers(token()))
    assert (got.status_code, got.json()["detail"]) == (401, "mobile_session_idle_expired")
    assert seen(session, row) == stale


def test_permission_helpers(mg, session):
    user = add_user(session, permissions="patients.read, reports.view")
    assert mg.mobile_permissions(user, session) == {"patients.read", "reports.view"}
    assert mg.mobile_has_permission(user, session, "reports.view") is True
    assert mg.mobile_has_permission(session=session, user=user, permission="x") is False
