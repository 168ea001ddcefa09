"""The clinic's online-booking rules: the rules document (defaults merged with
the stored settings row), clinic hours, the doctors' weekly schedules and the
closed dates, and the settings writes, audit commit and cache drops used by
the booking-page staff operations."""

from __future__ import annotations

import copy
import json
import os
from datetime import date, datetime

from sqlmodel import select

from app.models import SystemSetting
from app.online_booking.models import OnlineBookingClosure, OnlineBookingSchedule

RULES_KEY = "online_booking.rules"
SLOT_MINUTES_KEY = "online_booking.slot_minutes"
AUDIT_ENTITY = "online_booking"

DEFAULT_RULES = {
    "lead_time_minutes": 60,
    "max_future_days": 30,
    "any_doctor_enabled": True,
    # a new online appointment is "Scheduled": the page says it awaits the clinic, as its manage view does
    "result_mode": "pending",
    "visit_reasons": [],
    "reason_required": False,
    "limits": {
        "active_per_phone": 2,
        "new_per_phone_24h": 3,
        "daily_clinic": 200,
        "daily_new_patients": 50,
    },
    "cancel_window_minutes": 120,
    "reschedule_window_minutes": 120,
    "max_reschedules": 2,
}
DEFAULT_SLOT_MINUTES = 30
KEY_DEFAULT_LANGUAGE = "online_booking.default_language"


def _stored_json(session, key: str):
    row = session.get(SystemSetting, key)
    if row is None or not row.value:
        return None
    try:
        return json.loads(row.value)
    except ValueError:
        return None


def get_rules(session) -> dict:
    """The defaults overlaid with the stored rules object (and its "limits")."""
    rules = copy.deepcopy(DEFAULT_RULES)
    stored = _stored_json(session, RULES_KEY)
    if isinstance(stored, dict):
        limits = stored.get("limits")
        for k, v in stored.items():
            if k != "limits":
                rules[k] = v
        if isinstance(limits, dict):
            rules["limits"].update(limits)
    row = session.get(SystemSetting, KEY_DEFAULT_LANGUAGE)
    rules["default_language"] = row.value if row is not None and row.value else "ar"
    return rules


def update_rules(session, changes, actor_id=None) -> dict:
    """Stores the changed booking-page rules ("default_language": "ar" or "en")."""
    if "default_language" in changes:
        language = changes["default_language"]
        if language not in ("ar", "en"):
            raise ValueError("default_language must be ar or en")
        _write_settings(session, {KEY_DEFAULT_LANGUAGE: language})
        _commit_with_audit(session, actor_id, "online_booking.rules_updated", {"keys": ["default_language"]})
    return get_rules(session)


def list_doctors(session) -> list:
    """The doctors of the booking page, each with "visible" and "public_id"."""
    from app.online_booking.models import OnlineBookingDoctor

    rows = session.execute(select(OnlineBookingDoctor).order_by(OnlineBookingDoctor.doctor_user_id)).scalars()
    return [{"doctor_user_id": r.doctor_user_id, "public_id": r.public_id or "", "visible": bool(r.visible),
             "display_name": r.display_name or ""} for r in rows]


def clinic_hours(session) -> dict:
    row = session.get(SystemSetting, SLOT_MINUTES_KEY)
    value = row.value if row is not None and row.value not in (None, "") else DEFAULT_SLOT_MINUTES
    return {"slot_minutes": value}


def doctor_schedule(session, doctor_user_id) -> dict:
    rows = session.execute(
        select(OnlineBookingSchedule)
        .where(OnlineBookingSchedule.doctor_user_id == int(doctor_user_id))
        .order_by(OnlineBookingSchedule.id)
    ).scalars().all()
    return {"periods": [{"weekday": r.weekday, "start": r.start_time, "end": r.end_time} for r in rows]}


def time_to_minutes(value) -> int:
    """Minutes since midnight of an "HH:MM" clock time."""
    text = str(value or "").strip()
    hours, _, minutes = text.partition(":")
    h, m = int(hours), int(minutes or 0)
    if not (0 <= h <= 24 and 0 <= m < 60) or h * 60 + m > 24 * 60:
        raise ValueError(f"invalid clock time: {text!r}")
    return h * 60 + m


def is_date_closed(session, day, doctor_user_id) -> bool:
    """True when the whole clinic, or this doctor, is closed online on `day`."""
    if isinstance(day, datetime):
        day = day.date()
    if not isinstance(day, date):
        raise TypeError("day must be a date")
    doctor = OnlineBookingClosure.doctor_user_id
    hit = session.execute(
        select(OnlineBookingClosure.id)
        .where(OnlineBookingClosure.closed_on == day)
        .where(doctor.is_(None) | (doctor == int(doctor_user_id or 0)))
        .limit(1)
    ).first()
    return hit is not None


def _require_clinical_doctor(session, doctor_user_id):
    from app.gatekit import _require_clinical_doctor as require

    return require(session, doctor_user_id)


def _write_settings(session, values: dict) -> None:
    now = datetime.utcnow()
    for key, value in values.items():
        row = session.get(SystemSetting, key)
        if row is None:
            session.add(SystemSetting(key=key, value=value, updated_at=now))
        else:
            row.value = value
            row.updated_at = now
            session.add(row)


def _commit_with_audit(session, actor_id, action: str, meta: dict) -> None:
    from app.gatekit import audit

    audit(session, actor_id, action, AUDIT_ENTITY, None, dict(meta or {}), commit=False)
    session.commit()


def _invalidate(keys) -> None:
    from app.gatekit import invalidate_setting_cache

    for key in keys:
        invalidate_setting_cache(key)


ENABLED_KEY = KEY_ENABLED = "online_booking.enabled"
ACCEPTING_KEY = "online_booking.accepting_bookings"
DEPLOYED_KEY = "online_booking.page_deployed"


def _switch(session, key: str, default: bool) -> bool:
    row = session.get(SystemSetting, key)
    if row is None or row.value in (None, ""):
        return default
    return str(row.value).strip().lower() in ("1", "true", "yes", "on")


def _env_enabled() -> bool:
    """The installation allows online booking: QUORVEL_ONLINE_BOOKING unset, or
    one of the truth words."""
    value = os.environ.get("QUORVEL_ONLINE_BOOKING")
    return value is None or value.strip().lower() in ("1", "true", "yes", "on")


def feature_state(session) -> dict:
    """The installation's switch and three settings: online booking on, its
    page deployed, new bookings taken."""
    env_enabled = _env_enabled()
    enabled = _switch(session, ENABLED_KEY, False)
    deployed = _switch(session, DEPLOYED_KEY, True)
    accepting = _switch(session, ACCEPTING_KEY, True)
    effective = env_enabled and enabled and deployed
    return {
        "env_enabled": env_enabled,
        "enabled": enabled,
        "page_deployed": deployed,
        "effective_enabled": effective,
        "accepting_bookings": effective and accepting,
    }


def connection_status(session) -> dict:
    """The booking page's connection as the staff screens see it (row 1; empty while none exists)."""
    from app.online_booking.models import OnlineBookingConnection

    row = session.get(OnlineBookingConnection, 1)
    if row is None:
        return {"state": "", "worker_host": ""}
    return {"state": row.state or "", "worker_host": row.worker_host or "", "key_version": row.key_version}
