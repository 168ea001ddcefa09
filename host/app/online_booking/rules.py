"""Switches of online booking: the installation's environment switch and the
in-app switch stored in the settings."""

from __future__ import annotations

import os

KEY_ENABLED = "online_booking.enabled"

_TRUE_WORDS = ("1", "true", "yes", "on")


def _env_enabled() -> bool:
    """The installation allows online booking (QUORVEL_ONLINE_BOOKING)."""
    return os.environ.get("QUORVEL_ONLINE_BOOKING", "").strip().lower() in _TRUE_WORDS


def feature_state(session) -> dict:
    from app.models import SystemSetting

    env_enabled = _env_enabled()
    row = session.get(SystemSetting, KEY_ENABLED)
    in_app = str(getattr(row, "value", "") or "").strip().lower() in _TRUE_WORDS
    effective = env_enabled and in_app
    return {"env_enabled": env_enabled, "effective_enabled": effective, "accepting_bookings": effective}


AUDIT_ENTITY = "online_booking"


def _write_settings(session, values) -> None:
    """Adds or updates one settings row per key, in the mapping's order; no commit."""
    from app.clockkit import utc_now_naive
    from app.models import SystemSetting

    for key, value in values.items():
        row = session.get(SystemSetting, key) or SystemSetting(key=key)
        row.value = value
        row.updated_at = utc_now_naive()
        session.add(row)


def _invalidate(keys) -> None:
    """Drops the cached reads of the given settings keys (a list, or a mapping's keys)."""
    from app.gatekit import invalidate_setting_cache

    for key in list(keys):
        invalidate_setting_cache(key)


def _commit_with_audit(session, actor_id, action, detail) -> None:
    """One audit record of the online-booking entity, committed with everything pending."""
    import json

    from app.models import AuditLog

    session.add(AuditLog(actor_user_id=actor_id, action=action, entity=AUDIT_ENTITY,
                         meta=json.dumps(detail or {}, ensure_ascii=False)))
    session.commit()


KEY_DEFAULT_LANGUAGE = "online_booking.default_language"


def list_doctors(session) -> list:
    """The doctors of the booking page, each with "visible" and "public_id"."""
    from sqlalchemy import select

    from app.online_booking.models import OnlineBookingDoctor

    rows = session.execute(select(OnlineBookingDoctor).order_by(OnlineBookingDoctor.doctor_user_id)).scalars()
    return [{"doctor_user_id": r.doctor_user_id, "public_id": r.public_id or "", "visible": bool(r.visible),
             "display_name": r.display_name or ""} for r in rows]


def get_rules(session) -> dict:
    from app.models import SystemSetting

    row = session.get(SystemSetting, KEY_DEFAULT_LANGUAGE)
    return {"default_language": (row.value if row is not None and row.value else "ar")}


def update_rules(session, changes, actor_id=None) -> dict:
    """Stores the changed booking rules ("default_language": "ar" or "en")."""
    if "default_language" in changes:
        language = changes["default_language"]
        if language not in ("ar", "en"):
            raise ValueError("default_language must be ar or en")
        _write_settings(session, {KEY_DEFAULT_LANGUAGE: language})
        _commit_with_audit(session, actor_id, "online_booking.rules_updated", {"keys": ["default_language"]})
    return get_rules(session)
