"""Paired mobile devices and their pairing offers."""

from datetime import datetime
from typing import Optional

from sqlalchemy import Index, text
from sqlmodel import Field, SQLModel

__all__ = ["MobileDevice", "MobilePairingToken", "MobileRelayEnvelopeSeen"]


def _now() -> datetime:
    return datetime.utcnow()


class MobileDevice(SQLModel, table=True):
    # A device uid names one row; rows without a uid (imported or restored
    # placeholders) are exempt.
    __table_args__ = (
        Index("uq_mobiledevice_device_uid_set", "device_uid", unique=True,
              postgresql_where=text("device_uid <> ''"), sqlite_where=text("device_uid <> ''")),
    )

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


class MobilePairingToken(SQLModel, table=True):
    """A single-use pairing offer; only digests of its token and code are kept."""

    __tablename__ = "mobile_pairing_tokens"
    id: Optional[int] = Field(default=None, primary_key=True)
    user_id: Optional[int] = Field(default=None, foreign_key="user.id")
    created_by_user_id: Optional[int] = Field(default=None)
    clinic_id: str = Field(default="")
    token_hash: str = Field(default="", index=True)
    code_hash: str = Field(default="", index=True)
    created_at: datetime = Field(default_factory=_now)
    expires_at: Optional[datetime] = Field(default=None)
    used_at: Optional[datetime] = Field(default=None)
    revoked_at: Optional[datetime] = Field(default=None)


class MobileRelayEnvelopeSeen(SQLModel, table=True):
    """A request envelope the relay functions have opened, named by the
    server key id and the client's one-time (ephemeral) public key it was
    sealed with. The primary key makes a second opening of the same envelope
    fail in every process on this database; rows older than the access-token
    lifetime and a clock allowance are deleted as new ones arrive."""

    __tablename__ = "mobile_relay_envelopes_seen"
    key_id: str = Field(primary_key=True)
    ephemeral_public_key: str = Field(primary_key=True)
    seen_at: datetime = Field(index=True)
