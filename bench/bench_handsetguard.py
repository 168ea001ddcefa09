"""Mobile request checks: one request through the whole chain of
handsetguard's three dependencies on PostgreSQL (token decode, single-device
policy, device lookup, key digest, touch and commit, permissions), against a
plain Python rendition of the same three dependencies and against the same
request's SQL statements alone, replayed on a raw connection.

    PYTHONPATH=build/python:host /usr/bin/python3 bench/bench_handsetguard.py
"""

import hashlib
import hmac
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
for extra in (ROOT / "build" / "python", ROOT / "host"):
    if str(extra) not in sys.path:
        sys.path.append(str(extra))
from benchlib import scratch_folder  # noqa: E402
os.environ.setdefault("QUORVEL_MOBILE_INSTANCE_ID_PATH",
                      str(scratch_folder("bench-guard-") / "mobile_connector_instance_id"))

from benchlib import paired_per_call, per_call, postgres_url, report  # noqa: E402

KEY = "k" * 43
UID = "bench-phone-000001"
PERMISSION = "patients.read"


class Plain:
    """The three dependencies written out in Python, on the same host calls."""

    def __init__(self):
        from fastapi import HTTPException
        from sqlmodel import select

        from app.clockkit import utc_now_naive
        from app.deps import get_user_permissions
        from app.models import MobileDevice, SystemSetting, User
        from app.permissions import has_permission
        from app.security import decode_access_token_payload

        self.__dict__.update(locals())
        del self.__dict__["self"]

    def current_user(self, creds, session):
        if not creds:
            raise self.HTTPException(status_code=401, detail="Not authenticated")
        claims = self.decode_access_token_payload(str(creds.credentials), verify_auth_version=False)
        scope = str(claims.get("scope") or "desktop").strip().lower() or "desktop"
        if scope != "mobile":
            raise self.HTTPException(status_code=401, detail="mobile_token_scope_required")
        username = str(claims.get("sub") or "")
        user = session.exec(self.select(self.User).where(self.User.username == username)).first()
        if user is None or not user.is_active or getattr(user, "is_deleted", False):
            raise self.HTTPException(status_code=401, detail="Invalid user")
        if max(1, int(claims.get("ver", 1) or 1)) != max(1, int(getattr(user, "auth_version", 1) or 1)):
            raise self.HTTPException(status_code=401, detail="Session expired — please log in again")
        return user

    def policy(self, session, user_id):
        D = self.MobileDevice
        rows = session.exec(self.select(D).where(D.revoked_at.is_(None)).where(D.user_id == int(user_id))).all()
        groups = {}
        for row in rows:
            groups.setdefault(int(row.user_id), []).append(row)
        now, revoked = self.utc_now_naive(), 0
        for devices in groups.values():
            if len(devices) > 1:
                keep = max(devices, key=lambda r: ("" if r.last_seen_at is None else str(r.last_seen_at),
                                                   "" if r.paired_at is None else str(r.paired_at), int(r.id or 0)))
                for row in devices:
                    if row is not keep:
                        row.revoked_at = now
                        session.add(row)
                        revoked += 1
        changed = False
        setting = session.get(self.SystemSetting, "mobile.devices_per_user")
        if setting is None:
            session.add(self.SystemSetting(key="mobile.devices_per_user", value="1"))
            changed = True
        elif str(setting.value if setting.value is not None else "").strip() != "1":
            setting.value, setting.updated_at, changed = "1", now, True
            session.add(setting)
        if revoked or changed:
            session.commit()

    def device(self, request, user, session):
        raw_uid = str(request.headers.get("X-Quorvel-Mobile-Device-ID") or "").strip()
        if not raw_uid:
            raise self.HTTPException(status_code=403, detail="mobile_device_required")
        key = str(request.headers.get("X-Quorvel-Mobile-Device-Key") or "").strip()
        uid = raw_uid.strip()
        user_id = int(user.id or 0)
        self.policy(session, user_id)
        if len(key) < 32:
            raise self.HTTPException(status_code=403, detail="mobile_device_key_required")
        D = self.MobileDevice
        row = session.exec(self.select(D).where(D.device_uid == uid).where(D.user_id == user_id)
                           .where(D.revoked_at.is_(None))).first()
        if row is None:
            raise self.HTTPException(status_code=403, detail="mobile_device_not_paired")
        if not hmac.compare_digest(str(row.device_secret_hash or ""), hashlib.sha256(key.encode()).hexdigest()):
            raise self.HTTPException(status_code=403, detail="mobile_device_key_invalid")
        row.last_seen_at = self.utc_now_naive()
        session.add(row)
        session.commit()
        request.state.quorvel_mobile_device_id = int(row.id or 0)
        request.state.quorvel_mobile_device_uid = str(row.device_uid or "")
        return user

    def permission(self, user, session):
        if not self.has_permission(self.get_user_permissions(user, session), PERMISSION):
            raise self.HTTPException(status_code=403, detail="mobile_forbidden")
        return user


def main():
    from sqlalchemy import event
    from sqlmodel import Session, SQLModel
    from starlette.requests import Request

    import app.db
    import app.handsetguard as mg
    from app.models import MobileDevice, Role, User, UserRole
    from app.security import create_mobile_access_token
    from app.settings import settings

    settings.JWT_SECRET = "bench-secret"
    with postgres_url() as url:
        engine = app.db.create_engine_for_url(url)
        app.db.engine = engine
        SQLModel.metadata.create_all(engine)
        with Session(engine) as s:
            user = User(username="amal")
            role = Role(name="reader", permissions=PERMISSION)
            s.add(user)
            s.add(role)
            s.commit()
            s.add(UserRole(user_id=user.id, role_id=role.id))
            s.add(MobileDevice(user_id=user.id, device_uid=UID, device_secret_hash=hashlib.sha256(KEY.encode()).hexdigest()))
            s.commit()

        class Creds:
            credentials = create_mobile_access_token("amal")

        def request():
            return Request({"type": "http", "headers": [(b"x-quorvel-mobile-device-id", UID.encode()),
                                                        (b"x-quorvel-mobile-device-key", KEY.encode())]})

        dependency = mg.require_mobile_perm(PERMISSION)

        def ours():
            with Session(engine) as s:
                u = mg.get_current_mobile_user(Creds, s)
                u = mg.require_mobile_device(request(), u, s)
                return dependency(u, s)

        plain = Plain()

        def theirs():
            with Session(engine) as s:
                u = plain.current_user(Creds, s)
                u = plain.device(request(), u, s)
                return plain.permission(u, s)

        ours()
        theirs()
        # The statements of one request, with their parameters and commits.
        trace = []
        on_sql = lambda conn, cursor, sql, params, context, many: trace.append(("sql", sql, params))  # noqa: E731
        on_commit = lambda conn: trace.append(("commit",))  # noqa: E731
        event.listen(engine, "before_cursor_execute", on_sql)
        event.listen(engine, "commit", on_commit)
        ours()
        event.remove(engine, "before_cursor_execute", on_sql)
        event.remove(engine, "commit", on_commit)
        raw = engine.raw_connection()

        def statements_alone():
            cursor = raw.cursor()
            for step in trace:
                if step[0] == "sql":
                    cursor.execute(step[1], step[2])
                    if cursor.description is not None:
                        cursor.fetchall()
                else:
                    raw.commit()
            raw.commit()
            cursor.close()

        number = 200
        module_s, python_s = paired_per_call(ours, theirs, number)
        report("mobile request chain (PostgreSQL)", module_s, python_s, goal=1.0)
        report("mobile request chain vs its SQL alone (PostgreSQL)", module_s, per_call(statements_alone, number),
               baseline="sql alone", note=f"{sum(1 for t in trace if t[0] == 'sql')} statements")
        raw.close()
        engine.dispose()


if __name__ == "__main__":
    main()
