"""Neighbours that may not be built in this checkout yet.

`ensure_handsetbond()` leaves a built `app.services.handsetbond` alone;
without one it installs a module with `get_or_create_clinic_id` as the
pairing service keeps it (the "mobile.clinic_id" settings row, created once
and committed).
"""

from __future__ import annotations

import sys
import types
import uuid
from datetime import datetime, timezone


def _get_or_create_clinic_id(session):
    from app.models import SystemSetting

    row = session.get(SystemSetting, "mobile.clinic_id")
    if row is not None and str(row.value or "").strip():
        return str(row.value).strip()
    value = str(uuid.uuid4())
    if row is None:
        row = SystemSetting(key="mobile.clinic_id", value=value)
    else:
        row.value = value
    row.updated_at = datetime.now(timezone.utc).replace(tzinfo=None)
    session.add(row)
    try:
        session.commit()
    except Exception:
        session.rollback()
        again = session.get(SystemSetting, "mobile.clinic_id")
        if again is not None and str(again.value or "").strip():
            return str(again.value).strip()
        raise
    return value


def ensure_handsetbond() -> None:
    try:
        import app.services.handsetbond  # noqa: F401

        return
    except ImportError:
        pass
    module = types.ModuleType("app.services.handsetbond")
    module.get_or_create_clinic_id = _get_or_create_clinic_id
    sys.modules["app.services.handsetbond"] = module
