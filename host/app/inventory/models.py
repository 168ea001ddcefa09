"""Inventory table models (defined with the other tables in app.models)."""

from app.models._inventory import *  # noqa: F401,F403
from app.models._inventory import __all__  # noqa: F401
from app.models._inventory_counts import *  # noqa: F401,F403,E402
from app.models import _inventory_counts as _counts  # noqa: E402

__all__ = [*__all__, *_counts.__all__]
