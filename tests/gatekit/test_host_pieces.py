import pytest

import app.cache
import app.security as security
from app.models import Role, RolePermission, User, UserRole


def test_passwords_and_tokens(monkeypatch):
    h = security.hash_password("s3cret")
    assert h != security.hash_password("s3cret")
    assert security.verify_password("s3cret", h) and not security.verify_password("other", h)
    assert not security.verify_password("s3cret", "garbage")
    refresh = security.create_refresh_token("sara")
    assert security.decode_refresh_token(refresh) == "sara"
    with pytest.raises(security.TokenError):
        security.decode_refresh_token(security.create_token("sara"))
    monkeypatch.setattr(security.settings, "JWT_SECRET", "another")
    with pytest.raises(security.TokenError):
        security.decode_refresh_token(refresh)
    monkeypatch.setattr(security.settings, "JWT_SECRET", "")
    with pytest.raises(security.TokenError):
        security.create_token("sara")


def test_in_process_cache_expires(monkeypatch):
    clock = [100.0]
    monkeypatch.setattr(app.cache.time, "monotonic", lambda: clock[0])
    c = app.cache.InProcessCache()
    c.setex("k", 60, 5)
    assert c.get("k") == "5"
    clock[0] = 159.9
    assert c.get("k") == "5"
    clock[0] = 160.0
    assert c.get("k") is None
    with pytest.raises(ValueError):
        c.setex("k", 0, "v")


def test_user_permissions_from_roles(session):
    from app.deps import get_user_permissions
    from app.permissions import expand_permissions, has_permission

    u = User(username="u")
    r = Role(name="desk", permissions="billing.view, audit.view")
    session.add_all([u, r])
    session.commit()
    session.add_all([UserRole(user_id=u.id, role_id=r.id), RolePermission(role_id=r.id, permission="patients.edit")])
    session.commit()
    perms = get_user_permissions(u, session)
    assert perms == {"billing.view", "audit.view", "patients.edit"}
    assert "patients.view" in expand_permissions(perms)
    assert not has_permission(perms, "settings.edit")
    assert has_permission({"admin.full_access"}, "settings.edit")
