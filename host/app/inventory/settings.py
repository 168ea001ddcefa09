"""Inventory switches, held as settings rows."""

from __future__ import annotations

from app.models import SystemSetting

ENABLED_KEY = "inventory.enabled"
SMART_CONSUMPTION_KEY = "inventory.smart_consumption.enabled"

_TRUE = {"1", "true", "yes", "on"}


def _flag(session, key: str) -> bool:
    row = session.get(SystemSetting, key)
    return row is not None and str(row.value or "").strip().lower() in _TRUE


def inventory_status(session) -> dict:
    enabled = _flag(session, ENABLED_KEY)
    return {
        "enabled": enabled,
        "smart_consumption_enabled": enabled and _flag(session, SMART_CONSUMPTION_KEY),
    }


def set_inventory_switches(session, *, enabled: bool, smart_consumption: bool = False) -> None:
    """Stores both switches and commits."""
    for key, on in ((ENABLED_KEY, enabled), (SMART_CONSUMPTION_KEY, smart_consumption)):
        row = session.get(SystemSetting, key) or SystemSetting(key=key)
        row.value = "true" if on else "false"
        session.add(row)
    session.commit()
