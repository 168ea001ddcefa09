import types

import pytest

from app.models import Role, RolePermission, User, UserRole
from app.security import decode_refresh_token, decode_token, verify_password

from .people import mk_role, mk_user


@pytest.fixture
def staff(session):
    u = mk_user(session, username=" sara ", email="s@x.org", full_name="سارة", password_hash="h1", auth_version=0)
    desk = mk_role(session, "desk", ["b.view", " a.edit ", "b.view", ""])
    empty = mk_role(session, "empty")
    blank = mk_role(session, "   ", ["x"])
    for r in (desk, empty, blank):
        session.add(UserRole(user_id=u.id, role_id=r.id))
    session.commit()
    return u


def test_snapshot_document(gk, session, staff):
    snap = gk.snapshot_auth_session_user(session, staff)
    assert list(snap) == ["username", "email", "full_name", "password_hash", "auth_version", "is_active", "roles"]
    assert snap["username"] == "sara" and snap["auth_version"] == 1 and snap["is_active"] is True
    assert sorted(snap["roles"], key=lambda r: r["name"]) == [
        {"name": "desk", "permissions": ["a.edit", "b.view"]}, {"name": "empty", "permissions": []}]


def test_snapshot_finds_user_by_id_text_or_username(gk, session, staff):
    plain = mk_user(session, username="omar", is_active=False)
    assert gk.snapshot_auth_session_user(session, str(plain.id))["username"] == "omar"
    assert gk.snapshot_auth_session_user(session, plain.id)["is_active"] is False
    assert gk.snapshot_auth_session_user(session, types.SimpleNamespace(username=" omar "))["roles"] == []
    assert gk.snapshot_auth_session_user(session, types.SimpleNamespace(username="OMAR")) == {}


@pytest.mark.parametrize("value", [None, 0, -3, "abc", 99999, types.SimpleNamespace()])
def test_snapshot_of_nobody(gk, session, staff, value):
    assert gk.snapshot_auth_session_user(session, value) == {}


def test_issue_auth_session(gk):
    doc = gk.issue_auth_session_for_user(types.SimpleNamespace(username="  sara "))
    assert list(doc) == ["access_token", "refresh_token", "token_type"] and doc["token_type"] == "bearer"
    assert decode_token(doc["access_token"]) == "sara"
    assert decode_refresh_token(doc["refresh_token"]) == "sara"
    assert gk.issue_auth_session_for_user(types.SimpleNamespace(username="   ")) is None
    assert gk.issue_auth_session_for_user(object()) is None


@pytest.mark.parametrize("username, taken, expected", [
    ("Dr Sara", [], "dr-sara@restored.local"),
    ("  .Dr. Sa!ra_ ", [], "dr.-sara@restored.local"),
    ("سارة أحمد", [], "سارة-أحمد@restored.local"),
    ("!!!", [], "restored-admin@restored.local"),
    (None, [], "restored-admin@restored.local"),
    ("bob", ["bob@restored.local", "bob-2@restored.local"], "bob-3@restored.local"),
])
def test_next_available_local_email(gk, session, username, taken, expected):
    for i, email in enumerate(taken):
        mk_user(session, username=f"t{i}", email=email)
    assert gk._next_available_local_email(session, username) == expected


@pytest.mark.parametrize("snapshot", [None, [], {}, {"username": "  ", "email": None}])
def test_preserve_nothing_to_keep(gk, session, snapshot):
    assert gk.preserve_auth_session_user(session, snapshot) is None
    assert session.exec(gk.select(User)).all() == []


def test_preserve_updates_found_user_and_ensures_roles(gk, session, make_session):
    restored = mk_user(session, username="sara", email="old@x.org", full_name="old", password_hash="restored",
                       is_active=False, auth_version=3)
    mk_user(session, username="taken", email="new@x.org")
    desk = mk_role(session, "desk", ["a.edit", "keep.me"])
    other = mk_role(session, "other")
    session.add(UserRole(user_id=restored.id, role_id=other.id))
    session.commit()
    snap = {"username": "sara", "email": "new@x.org", "full_name": "", "password_hash": "  ",
            "auth_version": -2, "roles": [{"name": "desk", "permissions": ["b.view", "a.edit"]},
                                          {"name": "fresh", "permissions": ["c"]}, "junk", {"name": " "}]}
    out = gk.preserve_auth_session_user(session, snap)
    assert list(out) == ["user", "auth_session"]
    user = out["user"]
    assert (user.id, user.email, user.full_name, user.password_hash) == (restored.id, "old@x.org", "old", "restored")
    assert user.is_active is True and user.auth_version == 1
    assert decode_token(out["auth_session"]["access_token"]) == "sara"
    check = make_session()
    perms = lambda name: sorted(p.permission for p in check.exec(gk.select(RolePermission).join(
        Role, Role.id == RolePermission.role_id).where(Role.name == name)).all())
    assert perms("desk") == ["a.edit", "b.view", "keep.me"]
    assert perms("fresh") == ["c"]
    fresh = check.exec(gk.select(Role).where(Role.name == "fresh")).one()
    links = sorted(l.role_id for l in check.exec(gk.select(UserRole).where(UserRole.user_id == user.id)).all())
    assert links == sorted([other.id, desk.id, fresh.id])


def test_preserve_found_by_email_takes_back_username(gk, session):
    u = mk_user(session, username="renamed", email="s@x.org")
    out = gk.preserve_auth_session_user(session, {"username": "sara", "email": "s@x.org"})
    assert out["user"].id == u.id and out["user"].username == "sara"
    mk_user(session, username="sara2", email="z@x.org")
    out = gk.preserve_auth_session_user(session, {"username": "sara2x", "email": "s@x.org"})
    assert out["user"].username == "sara2x"


def test_preserve_keeps_username_held_by_other(gk, session):
    u = mk_user(session, username="a", email="s@x.org")
    mk_user(session, username="sara", email="b@x.org")
    out = gk.preserve_auth_session_user(session, {"username": "sara", "email": "s@x.org"})
    # usernames are looked up first: the account named sara is the one kept
    assert out["user"].username == "sara" and out["user"].email == "b@x.org"
    assert session.get(User, u.id).email == "s@x.org"


def test_preserve_creates_missing_user(gk, session, monkeypatch):
    from datetime import datetime

    monkeypatch.setattr(gk, "utc_now_naive", lambda: datetime(2024, 1, 2, 3, 4, 5))
    out = gk.preserve_auth_session_user(session, {"email": "new@x.org", "auth_version": 4})
    user = out["user"]
    assert user.username == f"admin-restored-{int(datetime(2024, 1, 2, 3, 4, 5).timestamp())}"
    assert (user.email, user.auth_version, user.is_active, user.full_name) == ("new@x.org", 4, True, "")
    assert user.password_hash.startswith("$pbkdf2-sha256$")
    mk_user(session, username="x", email="dr-sara@restored.local")
    out = gk.preserve_auth_session_user(session, {"username": "Dr Sara", "password_hash": "kept"})
    assert out["user"].email == "dr-sara-2@restored.local" and out["user"].password_hash == "kept"


def test_preserve_without_commit_is_undone_by_rollback(gk, session, make_session):
    commits = []
    session.commit = lambda: commits.append(1)
    out = gk.preserve_auth_session_user(session, {"username": "n", "roles": [{"name": "r", "permissions": ["p"]}]},
                                        commit=False)
    assert out["user"].id and commits == []
    session.rollback()
    check = make_session()
    assert check.exec(gk.select(User)).all() == [] and check.exec(gk.select(Role)).all() == []


def test_snapshot_preserve_round_trip_after_tables_emptied(gk, session, staff):
    snap = gk.snapshot_auth_session_user(session, staff)
    for model in (UserRole, RolePermission, Role, User):
        session.exec(gk.delete(model))
    session.commit()
    out = gk.preserve_auth_session_user(session, snap)
    again = gk.snapshot_auth_session_user(session, out["user"])
    assert again == dict(snap, auth_version=1)
    assert verify_password("anything", again["password_hash"]) is False
