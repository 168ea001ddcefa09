"""Paired mobile devices."""

from datetime import datetime
from typing import Optional

from sqlmodel import Field, SQLModel

__all__ = ["MobileDevice"]


class MobileDevice(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    user_id: Optional[int] = Field(default=None, index=True)
    device_uid: str = Field(default="", index=True)
    device_secret_hash: str = Field(default="")
    device_number: int = Field(default=1)
    device_name: str = Field(default="")
    platform: str = Field(default="")
    paired_at: Optional[datetime] = Field(default=None)
    last_seen_at: Optional[datetime] = Field(default=None)
    revoked_at: Optional[datetime] = Field(default=None)
