"""Filesystem locations used at run time (uploads, generated documents, ...)."""

from __future__ import annotations

from pathlib import Path

from app.settings import settings

STORAGE_ROOT_PATH: str = settings.STORAGE_ROOT_PATH
STORAGE_ROOT: Path = Path(STORAGE_ROOT_PATH)
BRANDING_ROOT: Path = STORAGE_ROOT / "branding"
