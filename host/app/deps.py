"""Request dependencies of the host: the signed-in user and permission checks."""

from __future__ import annotations

from fastapi import Depends, Header, HTTPException
from fastapi.security import HTTPBearer
from sqlmodel import Session, select

from app.db import get_session
from app.models import Role, RolePermission, User, UserRole
from app.permissions import expand_permissions, has_permission
from app.security import TokenError, decode_token

# Bearer credentials of a request, or None when it carries none.
bearer = HTTPBearer(auto_error=False)


def get_current_user(authorization: str = Header(default=""),
                     session: Session = Depends(get_session)) -> User:
    scheme, _, token = (authorization or "").partition(" ")
    if scheme.lower() != "bearer" or not token:
        raise HTTPException(401, "غير مصرح")
    try:
        username = decode_token(token)
    except TokenError:
        raise HTTPException(401, "غير مصرح") from None
    user = session.exec(select(User).where(User.username == username)).first()
    if user is None or not user.is_active or getattr(user, "is_deleted", False):
        raise HTTPException(401, "غير مصرح")
    return user


def get_user_permissions(user: User, session: Session) -> set[str]:
    """Permission names granted by the user's roles (stored rows and the
    role's own comma-separated list)."""
    if user is None or not getattr(user, "id", None):
        return set()
    role_ids = {r for r in session.exec(select(UserRole.role_id).where(UserRole.user_id == user.id)).all() if r}
    if getattr(user, "role_id", None):
        role_ids.add(user.role_id)
    if not role_ids:
        return set()
    perms = {str(p).strip() for p in session.exec(
        select(RolePermission.permission).where(RolePermission.role_id.in_(role_ids))).all() if p}
    for role in session.exec(select(Role).where(Role.id.in_(role_ids))).all():
        perms.update(p.strip() for p in (role.permissions or "").split(",") if p.strip())
    return perms


def require_perm(permission: str):
    def dependency(user: User = Depends(get_current_user), session: Session = Depends(get_session)) -> User:
        if not has_permission(expand_permissions(get_user_permissions(user, session)), permission):
            raise HTTPException(403, "ليس لديك صلاحية")
        return user

    return dependency
