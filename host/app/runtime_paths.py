"""Filesystem locations used at run time (uploads, generated documents, ...)."""

from __future__ import annotations

from pathlib import Path

from app.settings import settings

STORAGE_ROOT_PATH: str = settings.STORAGE_ROOT_PATH
STORAGE_ROOT: Path = Path(STORAGE_ROOT_PATH)
BRANDING_ROOT: Path = STORAGE_ROOT / "branding"
# Uploaded files and the imaging inbox live beside the storage folder; backups inside it.
UPLOADS_ROOT: Path = Path(settings.UPLOADS_ROOT_PATH) if settings.UPLOADS_ROOT_PATH else STORAGE_ROOT.parent / "uploads"
# Older attachments may still lie here; attachment sync adopts them into its store.
UPLOADS_ROOT_PATH: str = str(UPLOADS_ROOT)
IMAGING_INBOX_ROOT: Path = STORAGE_ROOT.parent / "imaging_inbox"
BACKUPS_ROOT: Path = STORAGE_ROOT / "backups"
