"""Inventory table models (defined with the other tables in app.models)."""

from app.models._inventory import *  # noqa: F401,F403
from app.models._inventory import __all__  # noqa: F401
