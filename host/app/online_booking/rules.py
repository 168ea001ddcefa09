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
