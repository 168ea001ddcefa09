"""Default treatment price list, written into an empty catalogue at start-up."""

from __future__ import annotations

from sqlalchemy import func, select

from app.models import PriceItem

DEFAULT_TREATMENTS: tuple[tuple[str, float], ...] = (
    ("كشف", 100.0),
    ("حشو عادي", 300.0),
    ("علاج عصب", 1200.0),
    ("خلع", 250.0),
    ("تنظيف جير", 400.0),
)


def ensure_default_treatment_catalog(session, *, commit: bool = True) -> int:
    """Adds the defaults when the catalogue is empty; returns how many were added."""
    if session.execute(select(func.count()).select_from(PriceItem)).scalar_one():
        return 0
    for name, price in DEFAULT_TREATMENTS:
        session.add(PriceItem(name=name, price=price))
    if commit:
        session.commit()
    else:
        session.flush()
    return len(DEFAULT_TREATMENTS)
