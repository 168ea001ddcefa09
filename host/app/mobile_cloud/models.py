"""The mobile cloud link (single row, id 1) and push subscriptions of paired devices."""

from datetime import datetime
from typing import Optional

from sqlmodel import Field, SQLModel

__all__ = ["MobileCloudConnection", "MobilePushSubscription"]


def _now() -> datetime:
    return datetime.utcnow()


class MobileCloudConnection(SQLModel, table=True):
    __tablename__ = "mobile_cloud_connection"
    id: Optional[int] = Field(default=None, primary_key=True)
    worker_host: Optional[str] = Field(default=None)
    # Pairing offers are made only while the link is switched on.
    enabled: bool = Field(default=False)
    encrypted_secret: str = Field(default="")
    state: str = Field(default="")
    last_error_code: str = Field(default="")
    updated_at: datetime = Field(default_factory=_now)


class MobilePushSubscription(SQLModel, table=True):
    __tablename__ = "mobile_push_subscription"
    id: Optional[int] = Field(default=None, primary_key=True)
    device_id: int = Field(index=True)
    user_id: int = Field(index=True)
    endpoint: str = Field(default="")
    p256dh: str = Field(default="")
    auth: str = Field(default="")
    created_at: datetime = Field(default_factory=_now)
