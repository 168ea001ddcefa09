"""Tables of the online booking page: doctors offered online, their schedules
and closures, bookings and their replayable operations, the phone blocklist,
and the single rows of the Workers connection and the Cloudflare authorisation."""

from datetime import date, datetime
from typing import Optional

from sqlmodel import Field, SQLModel

__all__ = [
    "OnlineBookingDoctor",
    "OnlineBookingSchedule",
    "OnlineBookingClosure",
    "OnlineBooking",
    "OnlineBookingOp",
    "OnlineBookingBlocklist",
    "OnlineBookingConnection",
    "OnlineBookingCfAuth",
    "OnlineBookingOAuthPending",
]


def _now() -> datetime:
    return datetime.utcnow()


class OnlineBookingDoctor(SQLModel, table=True):
    __tablename__ = "online_booking_doctor"
    # keyed by the doctor's user id
    doctor_user_id: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    visible: bool = Field(default=True)
    duration_override: Optional[int] = Field(default=None)
    sort_order: Optional[int] = Field(default=None)
    public_id: str = Field(default="", index=True, sa_column_kwargs={"unique": True})
    display_name: Optional[str] = Field(default=None)
    updated_at: datetime = Field(default_factory=_now)


class OnlineBookingSchedule(SQLModel, table=True):
    __tablename__ = "online_booking_schedule"
    id: Optional[int] = Field(default=None, primary_key=True)
    doctor_user_id: int = Field(index=True)
    weekday: int = Field(default=0)
    start_time: str = Field(default="09:00")
    end_time: str = Field(default="17:00")
    slot_minutes: int = Field(default=30)


class OnlineBookingClosure(SQLModel, table=True):
    __tablename__ = "online_booking_closure"
    id: Optional[int] = Field(default=None, primary_key=True)
    # null: the whole clinic is closed
    doctor_user_id: Optional[int] = Field(default=None, index=True)
    closed_on: Optional[date] = Field(default=None)
    reason: str = Field(default="")


class OnlineBooking(SQLModel, table=True):
    __tablename__ = "online_booking"
    id: Optional[int] = Field(default=None, primary_key=True)
    appointment_id: int = Field(index=True, sa_column_kwargs={"unique": True})
    booking_code: str = Field(index=True, sa_column_kwargs={"unique": True})
    manage_token_hash: str = Field(index=True, sa_column_kwargs={"unique": True})
    token_expires_at: Optional[datetime] = Field(default=None)
    phone_key: str = Field(default="", index=True)
    branch_code: str = Field(default="")
    review_required: bool = Field(default=False)
    review_reason: str = Field(default="")
    reschedule_count: Optional[int] = Field(default=0)
    created_at: datetime = Field(default_factory=_now)
    updated_at: datetime = Field(default_factory=_now)


class OnlineBookingOp(SQLModel, table=True):
    __tablename__ = "online_booking_op"
    id: Optional[int] = Field(default=None, primary_key=True)
    op_key: str = Field(index=True, sa_column_kwargs={"unique": True})
    booking_id: Optional[int] = Field(default=None, index=True)
    op_type: str = Field(default="create")
    result_json: str = Field(default="{}")
    created_at: datetime = Field(default_factory=_now)


class OnlineBookingBlocklist(SQLModel, table=True):
    __tablename__ = "online_booking_blocklist"
    id: Optional[int] = Field(default=None, primary_key=True)
    phone_key: str = Field(index=True)
    created_by: Optional[int] = Field(default=None)
    created_at: datetime = Field(default_factory=_now)


class OnlineBookingConnection(SQLModel, table=True):
    __tablename__ = "online_booking_connection"
    id: Optional[int] = Field(default=None, primary_key=True)
    worker_host: Optional[str] = Field(default=None)
    subdomain: str = Field(default="")
    key_version: int = Field(default=1)
    account_id: str = Field(default="")
    worker_version: str = Field(default="")
    encrypted_secret: str = Field(default="")
    state: str = Field(default="")
    last_error_code: str = Field(default="")
    last_seen_at: Optional[datetime] = Field(default=None)
    updated_at: datetime = Field(default_factory=_now)


class OnlineBookingCfAuth(SQLModel, table=True):
    __tablename__ = "online_booking_cf_auth"
    id: Optional[int] = Field(default=None, primary_key=True)
    access_token_sealed: str = Field(default="")
    refresh_token_sealed: str = Field(default="")
    access_expires_at: Optional[datetime] = Field(default=None)
    granted_scopes: str = Field(default="")
    granted_account_ids: str = Field(default="[]")
    obtained_at: Optional[datetime] = Field(default=None)
    last_refresh_at: Optional[datetime] = Field(default=None)
    last_error_code: str = Field(default="")


class OnlineBookingOAuthPending(SQLModel, table=True):
    """One started Cloudflare authorization: the hashed single-use state and
    the sealed PKCE verifier, until it is used or expires."""

    __tablename__ = "online_booking_oauth_pending"
    id: Optional[int] = Field(default=None, primary_key=True)
    state_hash: str = Field(index=True, sa_column_kwargs={"unique": True})
    verifier_sealed: str = Field(default="")
    actor_id: Optional[int] = Field(default=None)
    return_origin: str = Field(default="")
    created_at: datetime = Field(default_factory=_now)
    expires_at: Optional[datetime] = Field(default=None)
    used_at: Optional[datetime] = Field(default=None)
