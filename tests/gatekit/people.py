"""Users and roles as the gatekit tests make them, each committed and refreshed.

    u = mk_user(session, "sara", email="s@x.org")
    r = mk_role(session, "Doctor", ["patients.read"])
"""

from app.models import Role, RolePermission, User


def mk_user(session, username, **kw):
    """A committed User of `username` with the given columns."""
    u = User(username=username, **kw)
    session.add(u)
    session.commit()
    session.refresh(u)
    return u


def mk_role(session, name, perms=()):
    """A committed Role of `name` with one RolePermission row per permission."""
    r = Role(name=name)
    session.add(r)
    session.commit()
    session.refresh(r)
    for p in perms:
        session.add(RolePermission(role_id=r.id, permission=p))
    session.commit()
    return r
